// What the agent view derives from the snapshot: the header's status, the page of the body, the
// preflight banner, the mode notes, the clipboard texts and the confirmation's countdown.
import type { AccessMode, AgentSnapshot, PreflightSummary } from "../types";

export interface HeaderStatus {
  label: string;
  dot: string;
  text: string;
}

export function headerStatus(snapshot: AgentSnapshot): HeaderStatus {
  if (!snapshot.enabled) return { label: "Off", dot: "velquin.muted", text: "velquin.muted" };
  if (snapshot.needs_attention) return { label: "Needs you", dot: "velquin.attentionFg", text: "velquin.attentionFg" };
  if (snapshot.call_in_flight) return { label: "Working", dot: "velquin.success", text: "brand.100" };
  const n = snapshot.clients.length;
  const label = n === 0 ? "On · no clients" : `On · ${n} ${n === 1 ? "client" : "clients"}`;
  return { label, dot: "brand.300", text: "brand.100" };
}

export type BodyPage = "reading" | "enabled" | "off" | "consent";

export function bodyPage(snapshot: AgentSnapshot | null): BodyPage {
  if (!snapshot) return "reading";
  if (snapshot.enabled) return "enabled";
  if (snapshot.ever_enabled) return "off";
  return "consent";
}

/** The switch exists only once agent access has been switched on here. */
export function hasSwitch(snapshot: AgentSnapshot | null): boolean {
  return snapshot?.ever_enabled === true;
}

export const isSignedIn = (snapshot: AgentSnapshot): boolean => snapshot.identity.user_email !== null;

export const MODE_NOTES: Record<AccessMode, string> = {
  read_only: "Agents can only read. Nothing that hands out access is given, whatever an agent asks for.",
  read_write:
    "Also allows reads that hand out access — download links, share links, laboratory tokens. Each one asks you first. This version cannot change anything in Tessara.",
};
export const LIVE_NOTE = "Takes effect on the next call. You can change this while an agent is working.";

export function modeNote(mode: AccessMode): string {
  return `${MODE_NOTES[mode]}\n\n${LIVE_NOTE}`;
}

const CAPABILITY_NAMES: Record<string, string> = {
  orientation: "who you are signed in as",
  projects: "finding and reading projects",
  files: "browsing and reading project data",
  environments: "analysis environments",
  templates: "job templates",
  jobs: "running and following jobs",
  sessions: "interactive sessions",
  other: "some Tessara features",
};

export const capabilityName = (key: string): string =>
  Object.hasOwn(CAPABILITY_NAMES, key) ? CAPABILITY_NAMES[key] : key;

export type PreflightBanner = { kind: "update" } | { kind: "degraded"; affected: string };

export function preflightBanner(preflight: PreflightSummary | null): PreflightBanner | null {
  if (!preflight || preflight.inconclusive) return null;
  if (preflight.core_failed) return { kind: "update" };
  if (preflight.degraded.length === 0) return null;
  return { kind: "degraded", affected: preflight.degraded.map(capabilityName).join(", ") };
}

export const countCalls = (n: number): string => `${n} ${n === 1 ? "call" : "calls"} today`;

/** The MCP client configuration that starts the bridge. */
export function mcpConfigText(shimPath: string): string {
  return JSON.stringify({ mcpServers: { "velquin-tessara": { command: shimPath, args: [] } } }, null, 2);
}

/** The prompt that has Claude Code register the bridge; the endpoint lines only with a path. */
export function setupPromptText(shimPath: string, endpointPath: string | null, webAppUrl: string): string {
  return [
    "Set up the Velquin Tessara Uploader's MCP server in Claude Code for me.",
    "",
    "1. If a server named velquin-tessara is already registered, remove it (an error",
    "   saying it does not exist is fine):",
    "     claude mcp remove velquin-tessara",
    "2. Register it for my user. The path is exact; keep the quotes:",
    `     claude mcp add --scope user velquin-tessara -- "${shimPath}"`,
    "3. Check that it connects:",
    "     claude mcp get velquin-tessara",
    "   If it does not, stop and tell me what it printed.",
    "4. Tell me to restart Claude Code (type /exit, then start claude again) so it",
    '   loads the server, and then to ask you: "Give me an overview of my Tessara projects".',
    "",
    "If anything is not ready when I ask, call local_get_uploader_status and tell me",
    "in plain words what I still need to do. It lists the exact steps.",
    "",
    "Good to know:",
    "- Velquin Tessara Uploader must be open, with Agent access switched on, or the",
    "  server cannot connect. If /mcp shows velquin-tessara as failed, that is the",
    "  cause, not Claude Code's settings.",
    ...(endpointPath !== null ? ["- The app writes its connection details to:", `    ${endpointPath}`] : []),
    "- This version only reads Tessara: projects, environments, job templates, jobs",
    "  and sessions. It cannot create or change anything yet; that is done in the",
    `  Tessara web app, ${webAppUrl}.`,
  ].join("\n");
}

export type CopyWhat = "setup prompt" | "MCP config" | "endpoint path";

/** The text a copy action puts on the clipboard, or null while it is not available. */
export function copyText(what: CopyWhat, snapshot: AgentSnapshot, webAppUrl: string): string | null {
  switch (what) {
    case "setup prompt":
      return snapshot.shim_path === null ? null : setupPromptText(snapshot.shim_path, snapshot.endpoint_path, webAppUrl);
    case "MCP config":
      return snapshot.shim_path === null ? null : mcpConfigText(snapshot.shim_path);
    case "endpoint path":
      return snapshot.endpoint_path;
  }
}

export const notAvailableText = (what: CopyWhat): string => `The ${what} is not available yet.`;
export const copyFailedText = (what: CopyWhat): string => `Could not copy the ${what} to the clipboard.`;

/** Whole seconds left before a confirmation refuses itself, never below 0. */
export function secondsLeft(expiresAtMs: number, nowMs: number): number {
  return Math.max(0, Math.ceil((expiresAtMs - nowMs) / 1000));
}

export function countdownText(seconds: number): string {
  return seconds > 0 ? `Refuses itself in ${seconds}s` : "Refusing…";
}
