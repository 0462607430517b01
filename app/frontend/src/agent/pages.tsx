// The two pages of agent access while it is off: the consent page before it was ever switched on
// here, and the off page afterwards.
import { Box, Button, Flex, Stack, Text } from "@chakra-ui/react";
import type { ReactNode } from "react";
import type { AgentSnapshot } from "../types";
import type { AgentActions } from "./AgentView";
import { isSignedIn } from "./texts";

export const NOT_SIGNED_IN_TEXT =
  "You are not signed in to Tessara. Agents need you signed in to read your data, environments, job templates and jobs. A laboratory key adds only lab status and project lookups. You can enable access first and sign in later.";

const CONSENT_POINTS = [
  "The client never receives your Tessara password or sign-in, and gets your laboratory API key only if you allow it in read and write mode. Every request to Tessara is made by this app, from this computer.",
  "Reads happen without asking you. A read that hands out access — a download link, a share link, a laboratory token — asks you every time, in this window. This version cannot change anything in Tessara.",
  "Everything is done as you: an agent sees what your Tessara account can see, and anything you allow it is given to you.",
  "The agent reaches only the endpoints these tools declare, inside your laboratory. A project outside it is refused before the request leaves this computer.",
  "Every call is written to a log on this computer. Tessara keeps no record of its own.",
  "You can switch this off at any time. Agents get no further answers from the moment you do; a call already running finishes.",
];

/** A box in the attention look: warnings and the expired sign-in. */
export function AttentionBox({ children }: { children: ReactNode }) {
  return (
    <Box bg="velquin.attentionBg" borderWidth="1px" borderColor="velquin.attentionBorder" borderRadius="md" p="3" fontSize="sm">
      {children}
    </Box>
  );
}

export function FramedBox({ children }: { children: ReactNode }) {
  return (
    <Box borderWidth="1px" borderColor="velquin.border" borderRadius="md" p="3" fontSize="sm">
      {children}
    </Box>
  );
}

function EnableButton({ actions }: { actions: AgentActions }) {
  return (
    <Button size="sm" variant="solid" flexShrink={0} loading={actions.busy} onClick={() => actions.switchTo(true)}>
      Enable agent access
    </Button>
  );
}

interface PageProps {
  snapshot: AgentSnapshot;
  actions: AgentActions;
}

export function ConsentPage({ snapshot, actions }: PageProps) {
  return (
    <Stack gap="3" flexShrink={0}>
      <Box>
        <Text fontSize="sm" fontWeight="bold">
          Let an agent work in Tessara as you
        </Text>
        <Text fontSize="sm">An MCP client on this computer can ask this app to work in Tessara on your behalf.</Text>
      </Box>
      <AttentionBox>
        What an agent does in Tessara is real and cannot be undone from here. Agent access is beta — for internal and
        selected users, unstable and unsupported, and may change or be removed in any release.
      </AttentionBox>
      <Stack gap="2" as="ul" listStyleType="none" fontSize="sm">
        {CONSENT_POINTS.map((point) => (
          <Flex as="li" key={point} gap="2">
            <Text as="span" color="velquin.muted" flexShrink={0}>
              —
            </Text>
            <Text as="span">{point}</Text>
          </Flex>
        ))}
      </Stack>
      {!isSignedIn(snapshot) && <FramedBox>{NOT_SIGNED_IN_TEXT}</FramedBox>}
      {/* The page is taller than a small window, and its one action comes last: the row stays in
          view at the body's bottom edge while the points scroll behind it. */}
      <Flex
        align="center"
        gap="3"
        position="sticky"
        bottom="-3"
        mx="-3"
        mb="-3"
        px="3"
        py="2"
        bg="velquin.toolbarBg"
        borderTopWidth="1px"
        borderColor="velquin.border"
        data-testid="consent-action"
      >
        <Text fontSize="sm" color="velquin.muted" flex="1">
          Never enabled here
        </Text>
        <EnableButton actions={actions} />
      </Flex>
    </Stack>
  );
}

export function OffPage({ snapshot, actions }: PageProps) {
  const calls = snapshot.calls_today;
  return (
    <Stack gap="3" flexShrink={0}>
      <Flex align="center" gap="2">
        <Box boxSize="5px" borderRadius="full" bg="velquin.muted" />
        <Text fontSize="sm" fontWeight="bold">
          Agent access is off
        </Text>
      </Flex>
      <FramedBox>
        <Stack gap="1">
          <Text color="velquin.muted" fontWeight="bold">
            Clients now get
          </Text>
          <Text fontFamily="mono" fontSize="xs">
            No answer. A client that was connected waits until it gives up; one started now reports the server as failed.
          </Text>
          <Text color="velquin.muted">Nothing is broken: switch this back on, then restart your assistant.</Text>
        </Stack>
      </FramedBox>
      {calls > 0 && (
        <Text fontSize="sm">
          {calls} {calls === 1 ? "call" : "calls"} today. The log stays on this computer after switching off.
        </Text>
      )}
      {isSignedIn(snapshot) && (
        <Box fontSize="sm">
          <Text color="velquin.muted" fontWeight="bold">
            Still signed in
          </Text>
          <Text wordBreak="break-all">
            {snapshot.identity.user_email} · no agent can use it while access is off
          </Text>
        </Box>
      )}
      <Flex justify="flex-end">
        <EnableButton actions={actions} />
      </Flex>
    </Stack>
  );
}
