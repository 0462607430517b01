// A path on one line with the whole path in a tooltip, or a muted text when there is none.
import { Text, Tooltip } from "@chakra-ui/react";

export interface PathTextProps {
  path: string | null;
  none: string;
  /** Right-to-left with plain-text bidirectional handling, so the end of a long path stays visible. */
  keepEnd?: boolean;
}

export function PathText({ path, none, keepEnd }: PathTextProps) {
  if (!path) {
    return (
      <Text fontSize="sm" color="velquin.muted">
        {none}
      </Text>
    );
  }
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <Text fontSize="sm" truncate minW="0" {...(keepEnd ? { dir: "rtl", unicodeBidi: "plaintext", textAlign: "left" } : {})}>
          {path}
        </Text>
      </Tooltip.Trigger>
      <Tooltip.Positioner>
        <Tooltip.Content>{path}</Tooltip.Content>
      </Tooltip.Positioner>
    </Tooltip.Root>
  );
}
