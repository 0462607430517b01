// The bar along the window's bottom edge: the running upload, and whether an agent is at work.
import { Box, Flex, Text } from "@chakra-ui/react";
import { formatRate, truncateStart } from "../format";
import { useAppStore } from "../store";

export const STATUS_BAR_HEIGHT = "26px";

export function StatusBar() {
  const uploadActive = useAppStore((s) => s.uploadActive);
  const currentFile = useAppStore((s) => s.currentFile);
  const done = useAppStore((s) => s.uploadFilesDone);
  const total = useAppStore((s) => s.uploadFilesTotal);
  const rate = useAppStore((s) => s.uploadRateBps);
  const rateUnavailable = useAppStore((s) => s.uploadRateUnavailable);
  const agentState = useAppStore((s) => s.agentState);

  const rateText = rate !== null ? formatRate(rate) : rateUnavailable ? "rate unavailable" : "measuring…";

  return (
    <Flex
      role="status"
      position="fixed"
      bottom="0"
      left="0"
      right="0"
      h={STATUS_BAR_HEIGHT}
      px="3"
      gap="2"
      align="center"
      bg="velquin.toolbarBg"
      borderTopWidth="1px"
      borderColor="velquin.border"
      fontSize="xs"
    >
      {uploadActive ? (
        <>
          <Text flex="1" minW="0" truncate>
            {currentFile ? truncateStart(currentFile, 40) : "Uploading…"}
          </Text>
          {total > 0 && (
            <Text color="velquin.muted" fontVariantNumeric="tabular-nums">{`${done}/${total}`}</Text>
          )}
          <Text fontWeight="bold" color="brand.300">
            {rateText}
          </Text>
        </>
      ) : (
        <Text flex="1" color="velquin.muted">
          Idle
        </Text>
      )}
      {agentState === "working" && (
        <>
          <Box w="1px" h="12px" bg="velquin.border" />
          <Box boxSize="5px" borderRadius="full" bg="velquin.success" />
          <Text>Agent working</Text>
        </>
      )}
    </Flex>
  );
}
