// The header's chip: the state of agent access at a glance; it opens the agent window.
import { Box, Flex, Text } from "@chakra-ui/react";
import { onActivationKey } from "../components/keys";
import { invoke } from "../ipc";
import { useAppStore } from "../store";
import type { AgentState } from "../types";

const LOOKS: Record<AgentState, { label: string; dot: string; text: string; bg: string; border: string }> = {
  off: {
    label: "Agent access is switched off",
    dot: "velquin.muted",
    text: "velquin.muted",
    bg: "velquin.surface500",
    border: "velquin.border",
  },
  idle: {
    label: "Agent access is on, nothing running",
    dot: "brand.300",
    text: "brand.100",
    bg: "velquin.surface500",
    border: "velquin.border",
  },
  working: {
    label: "Agent working",
    dot: "velquin.success",
    text: "brand.100",
    bg: "velquin.surface500",
    border: "velquin.border",
  },
  attention: {
    label: "Agent access needs you",
    dot: "velquin.attentionFg",
    text: "velquin.attentionFg",
    bg: "velquin.attentionBg",
    border: "velquin.attentionBorder",
  },
};

export function AgentChip() {
  const state = useAppStore((s) => s.agentState);
  const look = LOOKS[state];
  const open = () => {
    invoke("open_agent_window").catch(() => {});
  };
  return (
    <Flex
      role="button"
      tabIndex={0}
      aria-label={look.label}
      data-state={state}
      align="center"
      gap="1.5"
      px="2"
      py="0.5"
      borderRadius="full"
      borderWidth="1px"
      borderColor={look.border}
      bg={look.bg}
      cursor="pointer"
      focusVisibleRing="outside"
      onClick={open}
      onKeyDown={onActivationKey(open)}
    >
      <Box boxSize="5px" borderRadius="full" bg={look.dot} />
      <Text fontSize="9px" fontWeight="bold" letterSpacing="0.08em" color={look.text}>
        MCP
      </Text>
    </Flex>
  );
}
