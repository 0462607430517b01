// Step 1: the licence file and the laboratory key, validated against Tessara.
import { Box, Button, Flex, Input, Link, Stack, Text } from "@chakra-ui/react";
import { useEffect, useRef, useState } from "react";
import { InlineAlert } from "../components/InlineAlert";
import { PathText } from "../components/PathText";
import { ExternalLinkIcon } from "../components/icons";
import { messageOf } from "../format";
import { invoke, openPage, pickPath } from "../ipc";
import { API_KEY_HELP_URL, LICENCE_HELP_URL } from "../links";
import { useAppStore } from "../store";
import { useErrorToast } from "../toast";
import type { ApiKeyStatus, Destination } from "../types";
import { NO_ACTIVE_PROJECT, readDestination } from "./destination";
import { CAPS } from "../components/caps";

export function FieldLabel({ children }: { children: React.ReactNode }) {
  return (
    <Text fontSize="xs" color="velquin.muted" fontWeight="semibold" {...CAPS}>
      {children}
    </Text>
  );
}

export function HelpLink({ text, address }: { text: string; address: string }) {
  return (
    <Link
      as="button"
      fontSize="xs"
      color="brand.300"
      onClick={() => {
        openPage(address).catch(() => {});
      }}
    >
      {text}
      <ExternalLinkIcon />
    </Link>
  );
}

export function ConfigurationStep({ onValidated }: { onValidated(destination: Destination): void }) {
  const storedPath = useAppStore((s) => s.licensePath);
  const setLicensePath = useAppStore((s) => s.setLicensePath);
  const [path, setPath] = useState(storedPath ?? "");
  const [key, setKey] = useState("");
  const [status, setStatus] = useState<ApiKeyStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useErrorToast(error, "config-error");

  const mounted = useRef(true);
  const report = useRef(onValidated);
  report.current = onValidated;
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Once at mount: learn whether a key is saved, and with a stored licence path validate at once.
  useEffect(() => {
    let live = true;
    const run = async () => {
      const keyStatus = await invoke<ApiKeyStatus>("get_api_key_status").catch(() => null);
      if (!live) return;
      setStatus(keyStatus);
      const stored = useAppStore.getState().licensePath;
      if (!keyStatus?.has_key || !stored) return;
      setBusy(true);
      try {
        await invoke("set_license_path", { path: stored });
        if (!live) return;
        const destination = await readDestination();
        if (live && destination) report.current(destination);
      } catch (e) {
        if (live) setError(messageOf(e));
      } finally {
        if (live) setBusy(false);
      }
    };
    void run();
    return () => {
      live = false;
    };
  }, []);

  const typedKey = key.trim();
  const canValidate = path !== "" && (typedKey !== "" || !!status?.has_key) && !busy;

  const browse = async () => {
    const chosen = await pickPath({ multiple: false, directory: false, title: "Select license file" }).catch(() => null);
    if (chosen === null || !mounted.current) return;
    setPath(chosen);
    setError(null);
  };

  const validate = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke("set_license_path", { path });
      if (typedKey !== "") {
        const saved = await invoke<ApiKeyStatus>("set_api_key", { key: typedKey });
        if (mounted.current) {
          setStatus(saved);
          setKey("");
        }
      }
      setLicensePath(path);
      const destination = await readDestination();
      if (!mounted.current) return;
      if (!destination) {
        setError(NO_ACTIVE_PROJECT);
        return;
      }
      report.current(destination);
    } catch (e) {
      if (mounted.current) setError(messageOf(e));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const placeholder = status?.has_key ? `Saved: ${status.hint ?? "••••••••"}` : "Paste API key";

  return (
    <Stack gap="2">
      <Flex justify="space-between" align="center">
        <FieldLabel>Select License</FieldLabel>
        <HelpLink text="Need a license? " address={LICENCE_HELP_URL} />
      </Flex>
      <Flex align="center" gap="2" minW="0">
        <Button size="sm" onClick={browse} flexShrink={0}>
          Browse…
        </Button>
        {/* Its tooltip opens upwards, away from the key field below. */}
        <PathText path={path} none="No file selected" tooltipPlacement="top" />
      </Flex>
      <Flex justify="space-between" align="center" mt="1">
        <FieldLabel>API key</FieldLabel>
        <HelpLink text="How to get an API key " address={API_KEY_HELP_URL} />
      </Flex>
      <Input
        type="password"
        size="sm"
        autoComplete="off"
        aria-label="API key"
        placeholder={placeholder}
        value={key}
        onChange={(event) => {
          setKey(event.target.value);
          setError(null);
        }}
        onKeyDown={(event) => {
          if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
          event.preventDefault();
          if (canValidate) void validate();
        }}
      />
      {status?.has_key && (
        <Text fontSize="xs" color="velquin.muted">
          A key is saved. Leave this blank to keep it, or paste a new one to replace it.
        </Text>
      )}
      {status?.has_key && !status.persisted && <InlineAlert status="warning" message={status.warning} />}
      <Box alignSelf="flex-end">
        <Button size="sm" disabled={!canValidate} onClick={validate}>
          {busy ? "Validating…" : "Validate"}
        </Button>
      </Box>
    </Stack>
  );
}
