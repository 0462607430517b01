import { Alert } from "@chakra-ui/react";

export interface InlineAlertProps {
  message: string | null | undefined;
  status: "error" | "warning" | "info" | "success";
}

export function InlineAlert({ message, status }: InlineAlertProps) {
  if (!message) return null;
  return (
    <Alert.Root status={status} size="sm" borderRadius="md" py="2">
      <Alert.Indicator />
      <Alert.Content>
        <Alert.Description fontSize="sm" overflowWrap="anywhere">
          {message}
        </Alert.Description>
      </Alert.Content>
    </Alert.Root>
  );
}
