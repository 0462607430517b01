// A path on one line with the whole path in a tooltip, or a muted text when there is none. A path
// too long for its line is cut at its start, so that its end (the file or folder name) stays in
// view. Right-to-left tricks do not do this in WebKit: the web view cuts such a line at its end.
import { Box, Portal, Text, Tooltip } from "@chakra-ui/react";
import { useLayoutEffect, useRef, useState } from "react";
import { truncateStart } from "../format";

export interface PathTextProps {
  path: string | null;
  none: string;
  /** Side of the path where its tooltip opens, so that it leaves the next field uncovered. */
  tooltipPlacement?: "top" | "bottom";
}

/** The whole text when it fits, else the longest end of it that fits behind "…". */
export function fitEnd(text: string, fits: (candidate: string) => boolean): string {
  if (fits(text)) return text;
  let low = 1;
  let high = Array.from(text).length - 1;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (fits(truncateStart(text, middle))) low = middle;
    else high = middle - 1;
  }
  return truncateStart(text, low);
}

// Measures candidates in a hidden copy of the line's font; fits again when the line's width
// changes and when the page's own font has loaded (a fallback font measures differently).
function useEndInView(path: string) {
  const line = useRef<HTMLParagraphElement>(null);
  const ruler = useRef<HTMLSpanElement>(null);
  const [shown, setShown] = useState(path);
  useLayoutEffect(() => {
    const element = line.current;
    const measure = ruler.current;
    if (!element || !measure) return;
    const fit = () => {
      const width = element.clientWidth;
      const fitted = fitEnd(path, (candidate) => {
        measure.textContent = candidate;
        return measure.offsetWidth <= width;
      });
      measure.textContent = "";
      setShown(fitted);
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(element);
    document.fonts?.addEventListener("loadingdone", fit);
    return () => {
      observer.disconnect();
      document.fonts?.removeEventListener("loadingdone", fit);
    };
  }, [path]);
  return { line, ruler, shown };
}

function FittedPath({ path, placement }: { path: string; placement: "top" | "bottom" }) {
  const { line, ruler, shown } = useEndInView(path);
  return (
    <Box position="relative" flex="1" minW="0">
      <Tooltip.Root positioning={{ placement }}>
        <Tooltip.Trigger asChild>
          <Text ref={line} fontSize="sm" truncate>
            {shown}
          </Text>
        </Tooltip.Trigger>
        {/* Out of the step's clipping frame, which would also make it flip to the other side. */}
        <Portal>
          <Tooltip.Positioner>
            <Tooltip.Content>{path}</Tooltip.Content>
          </Tooltip.Positioner>
        </Portal>
      </Tooltip.Root>
      <Box as="span" ref={ruler} aria-hidden position="absolute" top="0" left="0" fontSize="sm" whiteSpace="pre" visibility="hidden" />
    </Box>
  );
}

export function PathText({ path, none, tooltipPlacement = "bottom" }: PathTextProps) {
  if (!path) {
    return (
      <Text fontSize="sm" color="velquin.muted" flex="1" minW="0">
        {none}
      </Text>
    );
  }
  return <FittedPath path={path} placement={tooltipPlacement} />;
}
