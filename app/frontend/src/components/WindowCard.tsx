// The card that holds a window's whole view, the same in every window of the program.
import { Flex } from "@chakra-ui/react";
import type { ReactNode } from "react";

export function WindowCard({ children }: { children: ReactNode }) {
  return (
    <Flex
      direction="column"
      h="100%"
      borderWidth="1px"
      borderColor="velquin.border"
      borderRadius="lg"
      bg="velquin.surface500"
      overflow="hidden"
    >
      {children}
    </Flex>
  );
}
