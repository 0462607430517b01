// Agent access switched on: who agents act as, how a client connects, and what was called.
import { Box, Button, Flex, HStack, Stack, Text } from "@chakra-ui/react";
import { type ReactNode, useState } from "react";
import { EditAction } from "../components/EditAction";
import { InfoIcon } from "../components/InfoIcon";
import { StepPanel } from "../components/StepPanel";
import { formatClock } from "../format";
import type { AgentSnapshot, AuditDecision } from "../types";
import type { AgentActions } from "./AgentView";
import { AttentionBox, NOT_SIGNED_IN_TEXT } from "./pages";
import { countCalls, isSignedIn } from "./texts";
import { CAPS } from "../components/caps";

const SIGNING_IN_TEXT =
  "Signing in lets an agent read Tessara as you, with your own permissions. Without it, only lab status and project lookups work, and only with a laboratory key.";
const CLIENT_NAME_TEXT = "The name a client reports about itself. Treat it as a label, not proof of who is calling.";

const DECISION_DOTS: Record<AuditDecision, string> = {
  approved: "velquin.success",
  auto_approved: "brand.300",
  denied: "velquin.muted",
  timed_out: "velquin.muted",
  refused: "velquin.muted",
};

type Step = 0 | 1 | 2;

interface PageProps {
  snapshot: AgentSnapshot;
  actions: AgentActions;
}

const Dot = ({ color }: { color: string }) => <Box boxSize="5px" borderRadius="full" bg={color} flexShrink={0} />;

function Label({ children }: { children: ReactNode }) {
  return (
    <Text fontSize="xs" color="velquin.muted" flexShrink={0} {...CAPS}>
      {children}
    </Text>
  );
}

function Heading({ text, info }: { text: string; info: string }) {
  return (
    <HStack gap="1.5">
      <Text fontSize="sm" color="velquin.muted" fontWeight="bold">
        {text}
      </Text>
      <InfoIcon text={info} />
    </HStack>
  );
}

function ActingAs({ snapshot }: { snapshot: AgentSnapshot }) {
  return (
    <Flex align="center" gap="1.5" fontSize="sm" minW="0">
      <Label>Acting as:</Label>
      {isSignedIn(snapshot) ? (
        <Text truncate>{snapshot.identity.user_email}</Text>
      ) : (
        <Text color="velquin.muted">nobody — signed out</Text>
      )}
    </Flex>
  );
}

function ExpiryBanner({ snapshot, actions }: PageProps) {
  const expires = snapshot.identity.user_expires_ms;
  return (
    <AttentionBox>
      <Stack gap="2">
        <Text fontWeight="bold" color="velquin.attentionFg">
          {expires !== null ? `Your Tessara sign-in expired at ${formatClock(expires)}` : "Your Tessara sign-in has expired"}
        </Text>
        <Text>
          Agents cannot read your data, environments, job templates or job history until you sign in again. Lab status
          and project lookups still work if a laboratory key is stored.
        </Text>
        <Box>
          <Button size="xs" variant="outline" loading={actions.busy} onClick={actions.signIn}>
            Sign in again
          </Button>
        </Box>
        <Text fontSize="xs" color="velquin.muted">
          Opens the Tessara sign-in window. Nothing happens until you do this — the app will not open it while you are
          away.
        </Text>
      </Stack>
    </AttentionBox>
  );
}

function IdentityStep({ snapshot, actions }: PageProps) {
  const signedIn = isSignedIn(snapshot);
  const { lab_key_hint: hint, lab_code: lab } = snapshot.identity;
  return (
    <Stack gap="2" fontSize="sm">
      <Flex align="center" gap="1.5" wrap="wrap">
        <ActingAs snapshot={snapshot} />
        {!signedIn && <InfoIcon text={`${NOT_SIGNED_IN_TEXT}\n\n${SIGNING_IN_TEXT}`} />}
      </Flex>
      <Box>
        {signedIn ? (
          <Button size="xs" variant="outline" loading={actions.busy} onClick={actions.signOut}>
            Sign out
          </Button>
        ) : (
          <Button size="xs" variant="solid" loading={actions.busy} onClick={actions.signIn}>
            Sign in to Tessara
          </Button>
        )}
      </Box>
      <Flex align="center" gap="1.5" wrap="wrap">
        <Label>Uploading with:</Label>
        {hint !== null ? <Text fontFamily="mono">{hint}</Text> : <Text color="velquin.muted">no laboratory key stored</Text>}
        {lab !== null && <Text>· lab {lab}</Text>}
      </Flex>
    </Stack>
  );
}

function ConnectionStep({ snapshot, actions }: PageProps) {
  const { address, clients, endpoint_path: endpointPath } = snapshot;
  return (
    <Stack gap="3" fontSize="sm">
      <Flex align="center" gap="2" minW="0">
        <Dot color={address !== null ? "brand.300" : "velquin.muted"} />
        <Text flexShrink={0}>Agent access is on</Text>
        {address !== null && (
          <Text fontFamily="mono" fontSize="xs" truncate>
            {address}
          </Text>
        )}
        <Box ms="auto">
          <InfoIcon text="Clients launch the bundled velquin-mcp shim, which carries no credentials and knows nothing about Tessara." />
        </Box>
      </Flex>
      <HStack gap="1.5">
        <Button size="sm" variant="solid" onClick={() => actions.copy("setup prompt")}>
          Copy Claude Code setup
        </Button>
        <InfoIcon text="Paste it into Claude Code. It registers this app's server, then tells you to restart and ask it for an overview of your projects. For another client, use Copy MCP config." />
      </HStack>
      <HStack gap="2" wrap="wrap">
        <Button size="xs" variant="outline" onClick={() => actions.copy("MCP config")}>
          Copy MCP config
        </Button>
        <Button size="xs" variant="outline" onClick={() => actions.copy("endpoint path")}>
          Copy expected path
        </Button>
      </HStack>
      {address === null && (
        <Text color="velquin.muted">Agent access is on, but no server is listening yet. Nothing can connect until it is.</Text>
      )}
      {clients.length > 0 ? (
        <Stack gap="1">
          <Heading text="Connected clients" info={CLIENT_NAME_TEXT} />
          {clients.map((client) => (
            <Flex key={client.session} align="center" gap="2" minW="0">
              <Dot color="velquin.success" />
              <Text truncate>{client.name}</Text>
              <Text fontFamily="mono" fontSize="xs" color="velquin.muted" truncate>
                {client.session}
              </Text>
            </Flex>
          ))}
        </Stack>
      ) : (
        address !== null && (
          <HStack gap="1.5">
            <Text fontWeight="bold">No client has connected yet</Text>
            <InfoIcon text="The server is listening. If your client reports an error, it is failing before it reaches this app — most often because it is looking for the endpoint file somewhere else. Compare the path it prints with the one below." />
          </HStack>
        )
      )}
      {endpointPath !== null && (
        <Stack gap="1">
          <Heading
            text="Endpoint file this app writes"
            info="Readable only by you. Holds the address and a token minted for this launch of the app."
          />
          <Box
            fontFamily="mono"
            fontSize="xs"
            wordBreak="break-all"
            borderWidth="1px"
            borderColor="velquin.border"
            borderRadius="md"
            px="2"
            py="1.5"
          >
            {endpointPath}
          </Box>
        </Stack>
      )}
    </Stack>
  );
}

function ActivityStep({ snapshot, actions }: PageProps) {
  const { recent } = snapshot;
  return (
    <Flex direction="column" gap="2" fontSize="sm">
      <Heading
        text="Recent calls"
        info="Records what was asked and allowed, not what Tessara then did. A triggered job returns before it runs."
      />
      {recent.length === 0 ? (
        <Text color="velquin.muted">No calls yet.</Text>
      ) : (
        <>
          <Text>{countCalls(snapshot.calls_today)}</Text>
          <Box data-testid="recent-calls">
            {recent.map((call, i) => (
              <Flex
                key={`${i}-${call.ts}-${call.tool}`}
                align="center"
                gap="2"
                py="1"
                borderTopWidth={i === 0 ? 0 : "1px"}
                borderColor="velquin.border"
                data-decision={call.decision}
              >
                <Dot color={DECISION_DOTS[call.decision] ?? "velquin.muted"} />
                <Text fontFamily="mono" fontSize="xs" truncate flex="1" minW="0">
                  {call.tool}
                </Text>
                <Text fontSize="xs" color="velquin.muted" flexShrink={0}>
                  {formatClock(Date.parse(call.ts))}
                </Text>
              </Flex>
            ))}
          </Box>
        </>
      )}
      <Box>
        <Button size="xs" variant="outline" onClick={actions.openLog}>
          Open full log
        </Button>
      </Box>
    </Flex>
  );
}

function connectionSummary(snapshot: AgentSnapshot): string {
  if (snapshot.clients.length > 0) return snapshot.clients.map((c) => c.name).join(", ");
  return snapshot.address ?? "not listening";
}

export function EnabledPage({ snapshot, actions }: PageProps) {
  const [open, setOpen] = useState<Step>(0);
  const activityOpen = open === 2;
  return (
    <Flex direction="column" gap="2" flex="1 0 auto">
      {snapshot.sign_in_expired && <ExpiryBanner snapshot={snapshot} actions={actions} />}
      <StepPanel
        number={1}
        title="Identity"
        open={open === 0}
        enabled
        done={isSignedIn(snapshot) || snapshot.identity.lab_key_hint !== null}
        summary={<ActingAs snapshot={snapshot} />}
        action={<EditAction />}
        onToggle={() => setOpen(0)}
      >
        <IdentityStep snapshot={snapshot} actions={actions} />
      </StepPanel>
      <StepPanel
        number={2}
        title="Connection"
        open={open === 1}
        enabled
        done={snapshot.clients.length > 0}
        summary={
          <Text fontSize="sm" truncate>
            {connectionSummary(snapshot)}
          </Text>
        }
        onToggle={() => setOpen(1)}
      >
        <ConnectionStep snapshot={snapshot} actions={actions} />
      </StepPanel>
      {/* The open Activity step takes the height left and never less than its list: the body scrolls
          instead, so that the calls are not squeezed into a scroll area of their own. */}
      <Flex
        direction="column"
        flex={activityOpen ? "1 0 auto" : "0 0 auto"}
        css={activityOpen ? { "& > *": { flexGrow: 1 } } : undefined}
      >
        <StepPanel number={3} title="Activity" open={activityOpen} enabled onToggle={() => setOpen(2)}>
          <ActivityStep snapshot={snapshot} actions={actions} />
        </StepPanel>
      </Flex>
    </Flex>
  );
}
