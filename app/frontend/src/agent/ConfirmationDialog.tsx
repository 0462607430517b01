// The call that waits for the person's answer. Doing nothing is safe: the core refuses it by itself
// when its time is up, and the dialog goes with the next snapshot.
import { Badge, Box, Button, Dialog, Flex, HStack, Portal, Stack, Text } from "@chakra-ui/react";
import { useEffect, useState } from "react";
import { InfoIcon } from "../components/InfoIcon";
import type { PendingConfirmation } from "../types";
import type { AgentActions } from "./AgentView";
import { AttentionBox } from "./pages";
import { countdownText, secondsLeft } from "./texts";
import { CAPS } from "../components/caps";

export const COUNTDOWN_TICK_MS = 250;
const REDIRECTING_TOOL = "tessara_set_active_project";

function useSecondsLeft(expiresAtMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), COUNTDOWN_TICK_MS);
    return () => clearInterval(timer);
  }, []);
  return secondsLeft(expiresAtMs, now);
}

export function ConfirmationDialog({ pending, actions }: { pending: PendingConfirmation; actions: AgentActions }) {
  const seconds = useSecondsLeft(pending.expires_at_ms);
  const redirects = pending.tool === REDIRECTING_TOOL;
  const refuse = () => {
    if (!actions.busy) actions.decide(pending.id, false);
  };
  return (
    <Dialog.Root
      open
      placement="center"
      size="sm"
      closeOnInteractOutside={false}
      onOpenChange={(details) => {
        // Escape is the only other way to close it, and counts as Refuse.
        if (!details.open) refuse();
      }}
    >
      <Portal>
        <Dialog.Backdrop />
        <Dialog.Positioner>
          <Dialog.Content mx="3">
            <Dialog.Header pb="2">
              <Dialog.Title fontSize="md">An agent is asking for access</Dialog.Title>
            </Dialog.Header>
            <Dialog.Body>
              <Stack gap="3" fontSize="sm">
                <Flex align="center" gap="2" minW="0">
                  <Text fontFamily="mono" wordBreak="break-all" minW="0">
                    {pending.tool}
                  </Text>
                  <Badge colorPalette={redirects ? "orange" : "gray"} flexShrink={0}>
                    {pending.class === "always_confirm" ? "EVERY TIME" : "CHANGE"}
                  </Badge>
                </Flex>
                {redirects && (
                  <AttentionBox>
                    This redirects live instrument uploads for the whole laboratory. Data your colleagues' instruments
                    write next will go to the new project, not the old one.
                  </AttentionBox>
                )}
                <Text color="velquin.muted">
                  If you allow it, the agent receives it as you, and can use it outside this app.
                </Text>
                {pending.args !== null && (
                  <Stack gap="1">
                    <HStack gap="1.5">
                      <Text fontSize="xs" color="velquin.muted" {...CAPS}>
                        Details
                      </Text>
                      <InfoIcon text="Values the app does not record are shown only by shape, never by content." />
                    </HStack>
                    <Box
                      as="pre"
                      data-testid="confirmation-args"
                      fontFamily="mono"
                      fontSize="xs"
                      whiteSpace="pre-wrap"
                      wordBreak="break-all"
                      maxH="120px"
                      overflowY="auto"
                      borderWidth="1px"
                      borderColor="velquin.border"
                      borderRadius="md"
                      px="2"
                      py="1.5"
                    >
                      {JSON.stringify(pending.args, null, 2)}
                    </Box>
                  </Stack>
                )}
                {pending.client !== null && (
                  <HStack gap="1.5">
                    <Text color="velquin.muted" wordBreak="break-all">
                      Asked by {pending.client}
                    </Text>
                    <InfoIcon text="The name a client reports about itself. Treat it as a label, not proof." />
                  </HStack>
                )}
              </Stack>
            </Dialog.Body>
            <Dialog.Footer flexDirection="column" alignItems="stretch" gap="2">
              <Flex align="center" gap="2">
                <Text fontSize="xs" color="velquin.muted" flex="1" data-testid="countdown">
                  {countdownText(seconds)}
                </Text>
                <Button size="sm" variant="outline" disabled={actions.busy} onClick={refuse}>
                  Refuse
                </Button>
                <Button
                  size="sm"
                  variant="solid"
                  loading={actions.busy}
                  onClick={() => actions.decide(pending.id, true)}
                >
                  Allow once
                </Button>
              </Flex>
              <Text fontSize="xs" color="velquin.muted">
                If nobody answers, this is refused. Doing nothing is safe.
              </Text>
            </Dialog.Footer>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
