// A known engine failure, above the status bar until the user closes it; the same failure shows
// again once it has cleared and comes back.
import { CloseButton, Flex, Text } from "@chakra-ui/react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { AlertIcon } from "../components/icons";
import { useAppStore } from "../store";
import { STATUS_BAR_HEIGHT } from "./StatusBar";

/** `onHeight` hears the banner's height in pixels, 0 while it is not shown, so that the page can end above it. */
export function EngineErrorBanner({ onHeight }: { onHeight?: (px: number) => void }) {
  const engineError = useAppStore((s) => s.engineError);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const banner = useRef<HTMLDivElement>(null);
  const shown = Boolean(engineError) && engineError !== dismissed;

  useEffect(() => {
    if (!engineError) setDismissed(null);
  }, [engineError]);

  useLayoutEffect(() => {
    const element = banner.current;
    if (!shown || !element) {
      onHeight?.(0);
      return;
    }
    const measure = () => onHeight?.(Math.ceil(element.getBoundingClientRect().height));
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(element);
    return () => observer?.disconnect();
  }, [shown, onHeight]);

  if (!shown) return null;
  return (
    <Flex
      ref={banner}
      role="alert"
      position="fixed"
      bottom={STATUS_BAR_HEIGHT}
      left="0"
      right="0"
      gap="2"
      align="flex-start"
      px="3"
      py="2"
      pe="10"
      bg="velquin.bannerBg"
      borderTopWidth="1px"
      borderColor="velquin.bannerBorder"
      borderRadius="0"
      color="velquin.error"
    >
      <AlertIcon flexShrink={0} mt="0.5" />
      <Text fontSize="xs" lineHeight="1.35" overflowWrap="anywhere" color="velquin.text">
        {engineError}
      </Text>
      <CloseButton
        size="2xs"
        position="absolute"
        top="1"
        insetEnd="1"
        aria-label="Dismiss"
        onClick={() => setDismissed(engineError)}
      />
    </Flex>
  );
}
