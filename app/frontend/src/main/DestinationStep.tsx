// Step 2: the laboratory's active project, where uploads go.
import { Badge, Button, Flex, Separator, Stack, Text } from "@chakra-ui/react";
import { useEffect, useRef, useState } from "react";
import { ExternalLinkIcon } from "../components/icons";
import { messageOf } from "../format";
import { openPage } from "../ipc";
import { LABORATORIES_URL } from "../links";
import { useErrorToast } from "../toast";
import type { Destination } from "../types";
import { FieldLabel } from "./ConfigurationStep";
import { NO_ACTIVE_PROJECT, readDestination } from "./destination";

export interface DestinationStepProps {
  destination: Destination;
  onValidated(destination: Destination): void;
}

export function DestinationStep({ destination, onValidated }: DestinationStepProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useErrorToast(error, "destination-error");

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const validate = async () => {
    setBusy(true);
    setError(null);
    try {
      const found = await readDestination();
      if (!mounted.current) return;
      if (!found) setError(NO_ACTIVE_PROJECT);
      else onValidated(found);
    } catch (e) {
      if (mounted.current) setError(messageOf(e));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  return (
    <Stack gap="2">
      <FieldLabel>Active Project</FieldLabel>
      <Badge colorPalette="blue" alignSelf="flex-start">
        {destination.expId}
      </Badge>
      <Text fontSize="sm" fontWeight="bold">
        {destination.details.title || "—"}
      </Text>
      <Separator borderColor="velquin.border" />
      <Flex gap="2">
        <Button
          size="sm"
          flex="1"
          onClick={() => {
            openPage(LABORATORIES_URL).catch(() => {});
          }}
        >
          Switch Project?
          <ExternalLinkIcon />
        </Button>
        <Button size="sm" flex="1" variant="solid" disabled={busy} onClick={validate}>
          {busy ? "Validating…" : "Validate"}
        </Button>
      </Flex>
    </Stack>
  );
}
