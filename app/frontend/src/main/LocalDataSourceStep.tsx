// Step 3: auto-sync of a folder, or one-off uploads dropped on the zone. Everything it shows of the
// engine comes from the progress poll, which runs from the first draw whether the step is open or not.
import { Box, Button, Checkbox, Flex, IconButton, Separator, Spinner, Stack, Text, Tooltip } from "@chakra-ui/react";
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { messageOf } from "../format";
import { invoke, onDragDrop, pickPath, type DragDropEvent } from "../ipc";
import { sameAnswer, usePoll } from "../poll";
import { PathText } from "../components/PathText";
import { SmallDialog } from "../components/SmallDialog";
import { useAppStore } from "../store";
import { useErrorToast } from "../toast";
import type { DaemonProgress } from "../types";
import { FieldLabel } from "./ConfigurationStep";
import { draggedNames, hitTest, queueOf, seedProgress } from "./dropZone";

export const UPLOAD_COMPLETE_MS = 3000;
export const AUTO_SYNC_STOPPED =
  "Auto Sync has stopped, and the folder is no longer watched. Press ▶ beside the folder to start it again.";
const NOT_CONNECTED_PREFIX = "The upload engine has not connected";

function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** What the start button says about itself; nothing while auto-sync runs, which the step shows. */
function startTooltip(progress: DaemonProgress | null): string | null {
  if (progress?.is_seeding) return "Seeding existing files – please wait for auto-sync to activate.";
  if (progress?.auto_sync_running) return null;
  const queue = progress ? queueOf(progress) : 0;
  if (queue > 0) return `${plural(queue, "file", "files")} still uploading. Wait before starting Auto Sync.`;
  return "Select a folder and choose whether to include existing files on first sync.";
}

export interface LocalDataSourceStepProps {
  /** Set while a stop the user asked for, here or elsewhere in the view, is on its way. */
  stopAsked: RefObject<boolean>;
}

export function LocalDataSourceStep({ stopAsked }: LocalDataSourceStepProps) {
  const applyProgress = useAppStore((s) => s.applyProgress);
  const [folder, setFolder] = useState<string | null>(null);
  const [progress, setProgress] = useState<DaemonProgress | null>(null);
  const [hovering, setHovering] = useState(false);
  const [names, setNames] = useState<string[]>([]);
  const [filesAdded, setFilesAdded] = useState(0);
  const [uploadComplete, setUploadComplete] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [seedDialogOpen, setSeedDialogOpen] = useState(false);
  const [autoSyncStopped, setAutoSyncStopped] = useState<string | null>(null);
  const zone = useRef<HTMLDivElement>(null);
  const lastAnswer = useRef<DaemonProgress | null>(null);
  const wasAutoSyncRunning = useRef(false);
  // What the poll's handler reads: the notice's end clears it at once, so that an answer that
  // arrives before the view is drawn again cannot show the notice a second time.
  const filesAddedNow = useRef(filesAdded);
  filesAddedNow.current = filesAdded;

  useErrorToast(error || progress?.staging_error, "source-error");
  // A laboratory relies on its watched folder: when auto-sync ends without the user's Stop (the
  // engine exited), say so. The notice stays set until the user starts a sync again, so a late poll
  // answer that still says "running" cannot show it twice.
  useErrorToast(autoSyncStopped, "auto-sync-stopped", "warning");

  // The poll starts again, with an immediate call, whenever drops add files.
  usePoll<DaemonProgress>(
    "get_daemon_progress",
    (p) => {
      // An unchanged answer changes nothing: the step is not drawn again every second.
      if (!sameAnswer(lastAnswer.current, p)) {
        lastAnswer.current = p;
        setProgress(p);
      }
      applyProgress(p);
      if (wasAutoSyncRunning.current && !p.auto_sync_running && !stopAsked.current) {
        setAutoSyncStopped(AUTO_SYNC_STOPPED);
      }
      wasAutoSyncRunning.current = p.auto_sync_running;
      if (filesAddedNow.current > 0 && p.queued === 0 && p.manual_pending === 0 && !p.auto_sync_running && !p.is_seeding) {
        setUploadComplete(true);
      }
    },
    filesAdded,
  );

  useEffect(() => {
    if (!uploadComplete) return;
    const timer = setTimeout(() => {
      filesAddedNow.current = 0;
      setUploadComplete(false);
      setFilesAdded(0);
    }, UPLOAD_COMPLETE_MS);
    return () => clearTimeout(timer);
  }, [uploadComplete]);

  const syncing = !!progress && (progress.auto_sync_running || progress.is_seeding);
  const queue = progress ? queueOf(progress) : 0;

  const progressRef = useRef(progress);
  progressRef.current = progress;

  const uploadDropped = useCallback(async (paths: string[]) => {
    const p = progressRef.current;
    if (paths.length === 0 || !p || !p.ready || p.auto_sync_running || p.is_seeding) return;
    setError(null);
    setUploadComplete(false);
    try {
      const added = await invoke<number>("copy_to_daemon", { paths });
      if (added > 0) setFilesAdded((n) => n + added);
    } catch (e) {
      setError(messageOf(e));
    }
  }, []);

  useEffect(() => {
    const hits = (position: { x: number; y: number }) =>
      hitTest(zone.current?.getBoundingClientRect() ?? null, position, window.devicePixelRatio);
    const onEvent = (event: DragDropEvent) => {
      switch (event.type) {
        // A drag enters the window at its edge, away from the zone: its names are kept from there
        // and shown whenever the pointer is over the zone.
        case "enter":
          setNames(draggedNames(event.paths));
          setHovering(hits(event.position));
          break;
        case "over":
          setHovering(hits(event.position));
          break;
        case "drop":
          setHovering(false);
          setNames([]);
          if (hits(event.position)) void uploadDropped(event.paths);
          break;
        case "leave":
          setHovering(false);
          setNames([]);
          break;
      }
    };
    let stop: (() => void) | null = null;
    let live = true;
    onDragDrop(onEvent)
      .then((unlisten) => {
        if (live) stop = unlisten;
        else unlisten();
      })
      .catch(() => {});
    return () => {
      live = false;
      stop?.();
    };
  }, [uploadDropped]);

  const browse = async () => {
    const chosen = await pickPath({ directory: true, multiple: false, title: "Select local root path" }).catch(() => null);
    if (chosen === null) return;
    setFolder(chosen);
    setSeedDialogOpen(true);
  };

  const startSync = (command: "start_sync" | "start_sync_with_seed") => {
    setSeedDialogOpen(false);
    setError(null);
    if (!folder) return;
    stopAsked.current = false;
    setAutoSyncStopped(null);
    invoke(command, { folder }).catch((e) => setError(messageOf(e)));
  };

  const stopSync = () => {
    setError(null);
    stopAsked.current = true;
    invoke("stop_sync").catch((e) => {
      stopAsked.current = false;
      setError(messageOf(e));
    });
  };

  const startDisabled = !folder || syncing || !progress?.ready || queue > 0;
  const startHint = startTooltip(progress);
  const highlighted = hovering && !!progress?.ready && !syncing;

  return (
    <Flex direction="column" gap="2" flex="1" minH="0">
      <Flex align="center" gap="2">
        <FieldLabel>Auto Sync Folder</FieldLabel>
        {syncing && <Spinner size="xs" color="velquin.success" aria-label="Auto sync running" />}
        <Checkbox.Root checked disabled size="sm" ms="auto">
          <Checkbox.HiddenInput />
          <Checkbox.Control />
          <Checkbox.Label fontSize="xs">Do NOT delete files on upload</Checkbox.Label>
        </Checkbox.Root>
      </Flex>
      <Flex align="center" gap="2" minW="0">
        <Button size="sm" onClick={browse} disabled={syncing} flexShrink={0}>
          Browse…
        </Button>
        <PathText path={folder} none="No folder selected" />
        <Tooltip.Root disabled={startHint === null}>
          <Tooltip.Trigger asChild>
            <Box as="span" display="inline-flex">
              <IconButton
                size="sm"
                variant="solid"
                aria-label="Start sync"
                disabled={startDisabled}
                onClick={() => {
                  if (folder) setSeedDialogOpen(true);
                }}
              >
                ▶
              </IconButton>
            </Box>
          </Tooltip.Trigger>
          <Tooltip.Positioner>
            <Tooltip.Content>{startHint}</Tooltip.Content>
          </Tooltip.Positioner>
        </Tooltip.Root>
        <IconButton size="sm" aria-label="Stop sync" disabled={!syncing} onClick={stopSync}>
          ■
        </IconButton>
      </Flex>

      <Separator borderColor="velquin.border" my="1" />
      <FieldLabel>Manual Upload</FieldLabel>
      <Flex
        ref={zone}
        data-testid="drop-zone"
        flex="1"
        minH="24"
        direction="column"
        align="center"
        justify="center"
        textAlign="center"
        gap="1"
        p="3"
        borderWidth="1px"
        borderStyle="dashed"
        borderRadius="xl"
        borderColor={highlighted ? "brand.300" : "brand.700"}
        bg={highlighted ? "velquin.surface" : "velquin.surface300"}
        transition="border-color 150ms, background 150ms"
        pointerEvents={syncing ? "none" : "auto"}
      >
        <DropZoneContent
          progress={progress}
          hovering={hovering}
          names={names}
          uploadComplete={uploadComplete}
          queue={queue}
        />
      </Flex>

      <SmallDialog
        open={seedDialogOpen}
        title="Sync existing files?"
        text="Do you want to also upload files already in this folder? This may take a few minutes depending on the data volume."
        onClose={() => setSeedDialogOpen(false)}
      >
        <Button size="sm" variant="solid" onClick={() => startSync("start_sync")}>
          No, only new files
        </Button>
        <Button size="sm" onClick={() => startSync("start_sync_with_seed")}>
          Yes, include existing files
        </Button>
      </SmallDialog>
    </Flex>
  );
}

interface DropZoneContentProps {
  progress: DaemonProgress | null;
  hovering: boolean;
  names: string[];
  uploadComplete: boolean;
  queue: number;
}

function DropZoneContent({ progress, hovering, names, uploadComplete, queue }: DropZoneContentProps) {
  if (!progress || !progress.ready) {
    const note = progress?.ready_note || "Preparing upload service…";
    if (note.startsWith(NOT_CONNECTED_PREFIX)) {
      return (
        <Text fontSize="sm" color="orange.300" textAlign="center">
          {note}
        </Text>
      );
    }
    return (
      <Flex align="center" gap="2">
        <Spinner size="sm" color="velquin.muted" />
        <Text fontSize="sm" color="velquin.muted">
          {note}
        </Text>
      </Flex>
    );
  }
  if (progress.is_seeding) {
    const { done, percent } = seedProgress(progress);
    return (
      <Stack gap="2" width="100%">
        <Text fontSize="sm">Syncing existing files – auto-sync will be live once done.</Text>
        <Flex justify="space-between" fontSize="xs" color="velquin.muted">
          <Text>{`Progress ${percent}%`}</Text>
          <Text>{`${done} / ${progress.seed_total} files`}</Text>
        </Flex>
        <Box h="6px" bg="velquin.surface300" borderRadius="full" overflow="hidden">
          <Box
            role="progressbar"
            aria-valuenow={percent}
            aria-valuemin={0}
            aria-valuemax={100}
            h="100%"
            bg="brand.300"
            width={`${percent}%`}
            transition="width 0.5s"
          />
        </Box>
      </Stack>
    );
  }
  if (progress.auto_sync_running) {
    return (
      <>
        <Text fontSize="sm">Manual upload paused during Auto Sync.</Text>
        <Text fontSize="xs" color="velquin.muted">
          {/* The fallback font draws the square taller than the words around it. */}
          Stop{" "}
          <Box as="span" fontSize="0.75em" mx="0.5" verticalAlign="0.05em">
            ■
          </Box>{" "}
          to re-enable.
        </Text>
      </>
    );
  }
  if (hovering) {
    return (
      <>
        <Text fontSize="sm" fontWeight="semibold">
          Release to upload
        </Text>
        {names.slice(0, 3).map((name, index) => (
          <Text key={index} fontSize="xs" color="velquin.muted" truncate maxW="100%">
            {name}
          </Text>
        ))}
        {names.length > 3 && (
          <Text fontSize="xs" color="velquin.muted">
            {`+${names.length - 3} more`}
          </Text>
        )}
      </>
    );
  }
  if (uploadComplete) {
    return (
      <Text fontSize="sm" color="velquin.success">
        ✓ Upload complete
      </Text>
    );
  }
  if (queue > 0) {
    return <Text fontSize="sm">{plural(queue, "file", "files")} in upload queue</Text>;
  }
  return (
    <>
      <Text fontSize="sm">Drop files &amp; folders to upload to the project.</Text>
      <Text fontSize="xs" color="velquin.muted">
        You can find files in the /raw subfolder.
      </Text>
    </>
  );
}
