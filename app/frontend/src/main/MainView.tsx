// What the main window shows: configuration, destination and local data source as three steps,
// with the engine-error banner and the status bar along the bottom.
import { Badge, Box, Button, Flex, HStack, Image, Spacer, Spinner, Text } from "@chakra-ui/react";
import { useDeferredValue, useRef, useState } from "react";
import { useAgentStatePoll } from "../agentState";
import { EditAction } from "../components/EditAction";
import { SmallDialog } from "../components/SmallDialog";
import { StepPanel } from "../components/StepPanel";
import { WindowCard } from "../components/WindowCard";
import { messageOf } from "../format";
import { invoke } from "../ipc";
import { useAppStore } from "../store";
import { useErrorToast, useToastsBelow } from "../toast";
import type { Destination } from "../types";
import { AgentChip } from "./AgentChip";
import { ConfigurationStep } from "./ConfigurationStep";
import { DestinationStep } from "./DestinationStep";
import { EngineErrorBanner } from "./EngineErrorBanner";
import { LocalDataSourceStep } from "./LocalDataSourceStep";
import { STATUS_BAR_HEIGHT, StatusBar } from "./StatusBar";
import { CAPS } from "../components/caps";

type Step = 0 | 1 | 2;

function Summary({ label, value }: { label: string; value: string | null | undefined }) {
  return (
    <HStack gap="1.5" fontSize="sm" minW="0">
      <Text fontSize="xs" color="velquin.muted" flexShrink={0} {...CAPS}>
        {label}
      </Text>
      <Text truncate>{value || "—"}</Text>
    </HStack>
  );
}

export function MainView() {
  useAgentStatePoll();
  const header = useRef<HTMLDivElement>(null);
  useToastsBelow(header);
  const [bannerHeight, setBannerHeight] = useState(0);
  const syncActive = useAppStore((s) => s.syncActive);
  const [openStep, setOpenStep] = useState<Step>(0);
  const [destination, setDestination] = useState<Destination | null>(null);
  const [sourceEnabled, setSourceEnabled] = useState(false);
  const [daemonError, setDaemonError] = useState<string | null>(null);
  const [stopDialogOpen, setStopDialogOpen] = useState(false);
  const [stopping, setStopping] = useState(false);
  const stopAsked = useRef(false);
  // What the first frame does not show (the third step's content, closed at start, and the stop
  // dialog, shut at start) is rendered in the background once that frame is drawn: false in the
  // first render, true from the next one on. Mounted once, they stay mounted.
  const pastFirstFrame = useDeferredValue(true, false);

  useErrorToast(daemonError ? `Daemon error: ${daemonError}` : null, "daemon-error");

  const toggle = (step: Step) => {
    if (step === 1 && syncActive) setStopDialogOpen(true);
    else setOpenStep(step);
  };

  const onConfigured = (found: Destination) => {
    setDestination(found);
    setOpenStep(1);
  };

  const onDestinationChosen = (found: Destination) => {
    setDestination(found);
    setSourceEnabled(true);
    setOpenStep(2);
    invoke("init_daemon").catch((e) => setDaemonError(messageOf(e)));
  };

  const stopAndChange = async () => {
    setDaemonError(null);
    setStopping(true);
    stopAsked.current = true;
    try {
      await invoke("stop_sync");
      setStopDialogOpen(false);
      setOpenStep(1);
    } catch (e) {
      stopAsked.current = false;
      setDaemonError(messageOf(e));
    } finally {
      setStopping(false);
    }
  };

  return (
    // The card ends above the status bar and the engine-error banner, which are fixed over the
    // page's bottom edge: nothing of the steps lies under them.
    <Box h="100%" w="100%" p="3" pb={`calc(${STATUS_BAR_HEIGHT} + ${bannerHeight}px + {spacing.3})`}>
      <WindowCard>
        <Flex
          ref={header}
          align="center"
          gap="2"
          px="3"
          py="2"
          flexShrink={0}
          borderBottomWidth="1px"
          borderColor="velquin.border"
        >
          <Image src="/logo.svg" alt="Velquin Tessara" h="12px" />
          <Text fontSize="xs" fontWeight="bold" letterSpacing="0.15em" color="velquin.muted" textTransform="uppercase">
            Uploader
          </Text>
          <Badge colorPalette="orange" fontSize="9px" letterSpacing="0.08em">
            BETA
          </Badge>
          <Spacer />
          <AgentChip />
        </Flex>

        <Flex direction="column" gap="2" flex="1" minH="0" p="3">
          <StepPanel
            number={1}
            title="Configuration"
            open={openStep === 0}
            enabled
            done={destination !== null}
            summary={destination && <Summary label="Lab:" value={destination.details.laboratoryCode} />}
            action={destination && <EditAction />}
            onToggle={() => toggle(0)}
          >
            <ConfigurationStep onValidated={onConfigured} />
          </StepPanel>
          <StepPanel
            number={2}
            title="Tessara Destination"
            open={openStep === 1}
            enabled={destination !== null}
            done={sourceEnabled}
            summary={destination && <Summary label="Active Project:" value={destination.details.title} />}
            action={sourceEnabled && <EditAction />}
            onToggle={() => toggle(1)}
          >
            {destination ? (
              <DestinationStep destination={destination} onValidated={onDestinationChosen} />
            ) : (
              <HStack gap="2" color="velquin.muted" fontSize="sm">
                <Spinner size="sm" />
                <Text>Loading…</Text>
              </HStack>
            )}
          </StepPanel>
          <StepPanel
            number={3}
            title="Local Data Source"
            open={openStep === 2}
            enabled={sourceEnabled}
            grow
            onToggle={() => toggle(2)}
          >
            {(pastFirstFrame || openStep === 2) && <LocalDataSourceStep stopAsked={stopAsked} />}
          </StepPanel>
        </Flex>
      </WindowCard>

      <EngineErrorBanner onHeight={setBannerHeight} />
      <StatusBar />

      {(pastFirstFrame || stopDialogOpen) && (
        <SmallDialog
          open={stopDialogOpen}
          title="Stop the running sync?"
          text="Changing the destination restarts the upload service, which stops the sync that is running now. Files already uploaded stay uploaded; anything still in the queue will not be sent."
          closable={!stopping}
          onClose={() => setStopDialogOpen(false)}
        >
          <Button size="sm" disabled={stopping} onClick={() => setStopDialogOpen(false)}>
            Keep syncing
          </Button>
          <Button size="sm" variant="solid" onClick={stopAndChange}>
            {stopping ? "Stopping…" : "Stop and change"}
          </Button>
        </SmallDialog>
      )}
    </Box>
  );
}
