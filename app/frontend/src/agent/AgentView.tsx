// What the agent window shows: agent access switched on and off, the mode, the sign-in for agents,
// the connection details, the calls, and the confirmations that calls in read-and-write mode wait for.
import { Badge, Box, Button, Flex, Spacer, Switch, Text } from "@chakra-ui/react";
import { useRef, useState } from "react";
import { InfoIcon } from "../components/InfoIcon";
import { WindowCard } from "../components/WindowCard";
import { messageOf } from "../format";
import { invoke } from "../ipc";
import { WEB_APP_URL } from "../links";
import { usePoll } from "../poll";
import { useErrorToast, useToastsBelow } from "../toast";
import type { AgentSnapshot } from "../types";
import { ConfirmationDialog } from "./ConfirmationDialog";
import { EnabledPage } from "./EnabledPage";
import { ConsentPage, OffPage } from "./pages";
import {
  type CopyWhat,
  bodyPage,
  copyFailedText,
  copyText,
  hasSwitch,
  headerStatus,
  modeNote,
  notAvailableText,
  preflightBanner,
} from "./texts";
import { CAPS } from "../components/caps";

export const AGENT_ERROR_TOAST = "agent-error";

/** What the pages and the dialog may ask of the view. */
export interface AgentActions {
  busy: boolean;
  switchTo(enabled: boolean): void;
  setMode(readWrite: boolean): void;
  decide(id: number, approved: boolean): void;
  signIn(): void;
  signOut(): void;
  checkAgain(): void;
  openLog(): void;
  copy(what: CopyWhat): void;
}

async function writeClipboard(text: string): Promise<void> {
  if (!navigator.clipboard) throw new Error("no clipboard");
  await navigator.clipboard.writeText(text);
}

function useAgentView() {
  const [snapshot, setSnapshot] = useState<AgentSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useErrorToast(error, AGENT_ERROR_TOAST);

  const apply = (answer: AgentSnapshot) => {
    setSnapshot(answer);
    setError(null);
  };
  usePoll<AgentSnapshot>("agent_state", apply, null, (e) => setError(messageOf(e)));

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const answerOf = (command: string, args: Record<string, unknown> = {}) =>
    run(async () => apply(await invoke<AgentSnapshot>(command, args)));

  const actions: AgentActions = {
    busy,
    switchTo: (enabled) => void answerOf("agent_set_enabled", { enabled }),
    setMode: (readWrite) => void answerOf("agent_set_mode", { readWrite }),
    decide: (id, approved) => void answerOf("agent_decide", { id, approved }),
    signOut: () => void answerOf("agent_sign_out"),
    signIn: () =>
      void run(async () => {
        await invoke("agent_sign_in");
        try {
          apply(await invoke<AgentSnapshot>("agent_refresh_session"));
        } catch {
          // Expected while the person has not finished signing in: the core completes the sign-in
          // later, and the poll shows it.
          setError(null);
        }
      }),
    checkAgain: () =>
      void run(async () => {
        await invoke("agent_run_preflight");
        setError(null);
      }),
    openLog: () => {
      invoke("open_agent_log").catch((e: unknown) => setError(messageOf(e)));
    },
    copy: (what) => {
      const text = snapshot ? copyText(what, snapshot, WEB_APP_URL) : null;
      if (text === null) {
        setError(notAvailableText(what));
        return;
      }
      writeClipboard(text).catch(() => setError(copyFailedText(what)));
    },
  };
  return { snapshot, actions };
}

function StatusLabel({ snapshot }: { snapshot: AgentSnapshot }) {
  const status = headerStatus(snapshot);
  return (
    <Flex align="center" gap="1.5" data-testid="agent-status">
      <Box boxSize="5px" borderRadius="full" bg={status.dot} />
      <Text fontSize="xs" color={status.text}>
        {status.label}
      </Text>
    </Flex>
  );
}

function Header({ snapshot, actions }: { snapshot: AgentSnapshot | null; actions: AgentActions }) {
  return (
    <Flex align="center" gap="2" px="3" py="2" borderBottomWidth="1px" borderColor="velquin.border" flexShrink={0}>
      <Text fontSize="sm" fontWeight="bold">
        Agent access
      </Text>
      <Badge colorPalette="orange" fontSize="9px" letterSpacing="0.08em">
        BETA
      </Badge>
      <Spacer />
      {snapshot && <StatusLabel snapshot={snapshot} />}
      {snapshot && hasSwitch(snapshot) && (
        <Switch.Root
          size="sm"
          checked={snapshot.enabled}
          disabled={actions.busy}
          onCheckedChange={(details) => actions.switchTo(details.checked)}
        >
          <Switch.HiddenInput aria-label="Agent access" />
          <Switch.Control>
            <Switch.Thumb />
          </Switch.Control>
        </Switch.Root>
      )}
    </Flex>
  );
}

function ModeBar({ snapshot, actions }: { snapshot: AgentSnapshot; actions: AgentActions }) {
  const readWrite = snapshot.mode === "read_write";
  const choice = (label: string, chosen: boolean, value: boolean) => (
    <Button
      size="xs"
      variant={chosen ? "solid" : "outline"}
      aria-pressed={chosen}
      disabled={actions.busy}
      onClick={() => actions.setMode(value)}
    >
      {label}
    </Button>
  );
  return (
    <Flex
      align="center"
      gap="2"
      px="3"
      py="1.5"
      flexShrink={0}
      bg={readWrite ? "velquin.attentionBg" : undefined}
      borderBottomWidth="1px"
      borderColor="velquin.border"
    >
      <Text fontSize="xs" color="velquin.muted" {...CAPS}>
        Agent may
      </Text>
      {choice("Read only", !readWrite, false)}
      {choice("Read and write", readWrite, true)}
      <Spacer />
      <InfoIcon text={modeNote(snapshot.mode)} />
    </Flex>
  );
}

function PreflightBanner({ snapshot, actions }: { snapshot: AgentSnapshot; actions: AgentActions }) {
  const banner = preflightBanner(snapshot.preflight);
  if (!banner) return null;
  const update = banner.kind === "update";
  return (
    <Flex
      align="center"
      gap="2"
      px="3"
      py="2"
      flexShrink={0}
      fontSize="xs"
      bg={update ? "velquin.attentionBg" : "velquin.betaBg"}
      borderBottomWidth="1px"
      borderColor={update ? "velquin.attentionBorder" : "velquin.border"}
      data-testid="preflight-banner"
    >
      <Box flex="1" minW="0">
        {update ? (
          <>
            <Text fontWeight="bold" color="velquin.attentionFg">
              Update required
            </Text>
            <Text>This uploader can no longer talk to Tessara. Agent tools are switched off until it is updated.</Text>
          </>
        ) : (
          <>
            <Text>Some Tessara features are unavailable — this uploader may be out of date.</Text>
            <Text color="velquin.muted">Affected: {banner.affected}</Text>
          </>
        )}
      </Box>
      <Button size="xs" variant="outline" flexShrink={0} loading={actions.busy} onClick={actions.checkAgain}>
        Check again
      </Button>
    </Flex>
  );
}

function Body({ snapshot, actions }: { snapshot: AgentSnapshot | null; actions: AgentActions }) {
  switch (bodyPage(snapshot)) {
    case "reading":
      return (
        <Text fontSize="sm" color="velquin.muted">
          Reading agent state…
        </Text>
      );
    case "enabled":
      return <EnabledPage snapshot={snapshot!} actions={actions} />;
    case "off":
      return <OffPage snapshot={snapshot!} actions={actions} />;
    case "consent":
      return <ConsentPage snapshot={snapshot!} actions={actions} />;
  }
}

export function AgentView() {
  const { snapshot, actions } = useAgentView();
  const enabled = snapshot?.enabled === true;
  const controls = useRef<HTMLDivElement>(null);
  useToastsBelow(controls);
  return (
    <Box h="100%" w="100%" p="3">
      <WindowCard>
        <Box ref={controls} flexShrink={0} data-testid="agent-controls">
          <Header snapshot={snapshot} actions={actions} />
          {enabled && <ModeBar snapshot={snapshot!} actions={actions} />}
          {enabled && <PreflightBanner snapshot={snapshot!} actions={actions} />}
        </Box>
        <Flex direction="column" flex="1" minH="0" overflowY="auto" p="3" data-testid="agent-body">
          <Body snapshot={snapshot} actions={actions} />
        </Flex>
        {enabled && (
          <Box px="3" py="1.5" flexShrink={0} bg="velquin.toolbarBg" borderTopWidth="1px" borderColor="velquin.border">
            <Text fontSize="xs" color="velquin.muted">
              Closing this window changes nothing · use the switch above to turn access off
            </Text>
          </Box>
        )}
      </WindowCard>
      {snapshot?.pending && <ConfirmationDialog key={snapshot.pending.id} pending={snapshot.pending} actions={actions} />}
    </Box>
  );
}
