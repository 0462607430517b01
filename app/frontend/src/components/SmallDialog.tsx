// A small centred modal with a title, a text and its buttons.
import { Dialog, Portal, Text } from "@chakra-ui/react";
import type { ReactNode } from "react";

export interface SmallDialogProps {
  open: boolean;
  title: string;
  text: string;
  onClose(): void;
  closable?: boolean;
  children: ReactNode;
}

export function SmallDialog({ open, title, text, onClose, closable = true, children }: SmallDialogProps) {
  return (
    <Dialog.Root
      open={open}
      placement="center"
      size="sm"
      onOpenChange={(details) => {
        if (!details.open && closable) onClose();
      }}
    >
      <Portal>
        <Dialog.Backdrop />
        <Dialog.Positioner>
          <Dialog.Content>
            <Dialog.Header>
              <Dialog.Title>{title}</Dialog.Title>
            </Dialog.Header>
            <Dialog.Body>
              <Text fontSize="sm">{text}</Text>
            </Dialog.Body>
            <Dialog.Footer>{children}</Dialog.Footer>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
