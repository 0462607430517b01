// The "Edit" action that a closed step shows at the right of its header.
import { HStack, Text } from "@chakra-ui/react";
import { PencilIcon } from "./icons";

export function EditAction() {
  return (
    <HStack gap="1">
      <PencilIcon />
      <Text>Edit</Text>
    </HStack>
  );
}
