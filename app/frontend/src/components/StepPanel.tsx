// A collapsible numbered step. Its content stays mounted while closed, so work it started (polls,
// listeners) goes on.
import { Box, Flex, Text } from "@chakra-ui/react";
import { type ReactNode, useEffect, useRef } from "react";
import { TickIcon } from "./icons";
import { onActivationKey } from "./keys";

export interface StepPanelProps {
  number: number;
  title: string;
  open: boolean;
  enabled: boolean;
  done?: boolean;
  grow?: boolean;
  summary?: ReactNode;
  action?: ReactNode;
  onToggle(): void;
  children: ReactNode;
}

export function StepPanel({ number, title, open, enabled, done, grow, summary, action, onToggle, children }: StepPanelProps) {
  const activate = () => {
    if (enabled) onToggle();
  };

  // A step opened below the fold of a scrolling page (the agent view with its banners) is brought
  // into view whole, as far as it fits, once it has grown: else only its first row would show.
  const frame = useRef<HTMLDivElement>(null);
  const wasOpen = useRef(open);
  useEffect(() => {
    const opened = open && !wasOpen.current;
    wasOpen.current = open;
    const element = frame.current;
    if (!opened || !element) return;
    const reveal = () => element.scrollIntoView?.({ block: "nearest" });
    const grown = (event: TransitionEvent) => {
      if (event.propertyName !== "grid-template-rows") return;
      element.removeEventListener("transitionend", grown);
      reveal();
    };
    reveal();
    element.addEventListener("transitionend", grown);
    return () => element.removeEventListener("transitionend", grown);
  }, [open]);

  return (
    <Flex
      ref={frame}
      direction="column"
      borderWidth="1px"
      borderColor="velquin.border"
      borderRadius="lg"
      // A step not yet reachable is told by its muted title, which still reads: a panel faded whole
      // would take its title below readable contrast.
      data-disabled={enabled ? undefined : ""}
      flex={grow && open ? "1 1 0" : "0 0 auto"}
      minH="0"
      overflow="hidden"
    >
      <Flex
        role="button"
        tabIndex={enabled ? 0 : -1}
        aria-expanded={open}
        aria-disabled={!enabled}
        align="center"
        gap="2"
        px="3"
        py="2"
        cursor={enabled ? "pointer" : "default"}
        // The frame clips what lies outside it, so the ring is drawn inside the header, with the
        // frame's inner radius.
        borderRadius="calc({radii.lg} - 1px)"
        focusVisibleRing="outside"
        focusRingOffset="-2px"
        transition="background 150ms"
        _hover={enabled ? { bg: "velquin.surface300" } : undefined}
        onClick={activate}
        onKeyDown={onActivationKey(activate)}
      >
        <Flex
          align="center"
          justify="center"
          boxSize="20px"
          borderRadius="full"
          borderWidth="1px"
          borderColor={open ? "brand.300" : "velquin.muted"}
          color={open ? "brand.300" : "velquin.muted"}
          fontSize="xs"
          fontWeight="bold"
          flexShrink={0}
        >
          {number}
        </Flex>
        <Text fontSize="sm" fontWeight="bold" color={enabled ? undefined : "velquin.muted"}>
          {title}
        </Text>
        {done && <TickIcon color="velquin.success" />}
        {!open && action && (
          <Box ms="auto" color="velquin.muted" fontSize="xs">
            {action}
          </Box>
        )}
      </Flex>
      {!open && summary && (
        <Box px="3" pb="2">
          {summary}
        </Box>
      )}
      {grow ? (
        <Flex direction="column" flex="1" minH="0" px="3" pb="3" display={open ? "flex" : "none"}>
          {children}
        </Flex>
      ) : (
        // Rows of 0fr and 1fr let the height animate without measuring the content. Spinners
        // inside a closed panel are paused: unseen, they would still repaint the page at every
        // frame.
        <Box
          display="grid"
          gridTemplateRows={open ? "1fr" : "0fr"}
          opacity={open ? 1 : 0}
          transition="grid-template-rows 200ms ease, opacity 200ms ease"
          aria-hidden={open ? undefined : true}
          inert={!open}
          css={open ? undefined : { "& .chakra-spinner": { animationPlayState: "paused" } }}
        >
          <Box minH="0" overflow="hidden">
            {/* Room above the first row for the focus rings that the clipping would cut. */}
            <Box px="3" pt="1" pb="3">
              {children}
            </Box>
          </Box>
        </Box>
      )}
    </Flex>
  );
}
