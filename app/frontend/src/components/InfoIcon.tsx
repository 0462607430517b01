// A small outlined "i" that explains the thing beside it in a tooltip. Focusable, so that the
// explanation is reachable from the keyboard; its label is the tooltip's text.
import { Box, Tooltip } from "@chakra-ui/react";

export function InfoIcon({ text }: { text: string }) {
  return (
    <Tooltip.Root openDelay={200} closeOnClick={false} closeOnPointerDown={false} positioning={{ placement: "top" }}>
      <Tooltip.Trigger asChild>
        <Box
          as="span"
          role="img"
          aria-label={text}
          tabIndex={0}
          display="inline-flex"
          alignItems="center"
          justifyContent="center"
          flexShrink={0}
          boxSize="11px"
          borderRadius="full"
          borderWidth="1px"
          borderColor="currentColor"
          color="velquin.muted"
          fontSize="8px"
          fontWeight="bold"
          lineHeight="1"
          cursor="help"
          userSelect="none"
          _hover={{ color: "velquin.text" }}
          _focusVisible={{ color: "velquin.text", outline: "1px solid", outlineColor: "brand.300" }}
        >
          i
        </Box>
      </Tooltip.Trigger>
      <Tooltip.Positioner>
        <Tooltip.Content whiteSpace="pre-line">
          <Tooltip.Arrow>
            <Tooltip.ArrowTip />
          </Tooltip.Arrow>
          {text}
        </Tooltip.Content>
      </Tooltip.Positioner>
    </Tooltip.Root>
  );
}
