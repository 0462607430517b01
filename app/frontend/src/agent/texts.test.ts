import { describe, expect, it } from "vitest";
import type { AgentSnapshot, PreflightSummary } from "../types";
import {
  bodyPage,
  copyText,
  countdownText,
  hasSwitch,
  headerStatus,
  modeNote,
  preflightBanner,
  secondsLeft,
} from "./texts";
import { snapshotOf } from "../test/agentSnapshot";

const client = (name: string) => ({ name, session: `s-${name}`, since_ms: 1 });

describe("header status", () => {
  it.each<[string, Partial<AgentSnapshot>, string, string, string]>([
    ["off, whatever else holds", { enabled: false, needs_attention: true, call_in_flight: true }, "Off", "velquin.muted", "velquin.muted"],
    ["a confirmation waits, also with clients", { needs_attention: true, call_in_flight: true, clients: [client("a")] }, "Needs you", "velquin.attentionFg", "velquin.attentionFg"],
    ["a call runs", { call_in_flight: true, clients: [client("a")] }, "Working", "velquin.success", "brand.100"],
    ["one client", { clients: [client("a")] }, "On · 1 client", "brand.300", "brand.100"],
    ["three clients", { clients: [client("a"), client("b"), client("c")] }, "On · 3 clients", "brand.300", "brand.100"],
    ["no client", {}, "On · no clients", "brand.300", "brand.100"],
    ["an expired sign-in alone changes nothing", { sign_in_expired: true }, "On · no clients", "brand.300", "brand.100"],
  ])("%s", (_, change, label, dot, text) => {
    expect(headerStatus(snapshotOf({ enabled: true, ...change }))).toEqual({ label, dot, text });
  });
});

describe("body page and switch", () => {
  it.each<[Partial<AgentSnapshot> | null, string, boolean]>([
    [null, "reading", false],
    [{ enabled: false, ever_enabled: false }, "consent", false],
    [{ enabled: true, ever_enabled: true }, "enabled", true],
    [{ enabled: false, ever_enabled: true }, "off", true],
    // Settings edited by hand: on, but never switched on here. The page follows `enabled`, the
    // switch `ever_enabled`.
    [{ enabled: true, ever_enabled: false }, "enabled", false],
  ])("%o shows the %s page (switch: %s)", (change, page, withSwitch) => {
    const snapshot = change && snapshotOf(change);
    expect(bodyPage(snapshot)).toBe(page);
    expect(hasSwitch(snapshot)).toBe(withSwitch);
  });
});

describe("mode notes", () => {
  it.each([
    [
      "read_only",
      "Agents can only read. Nothing that hands out access is given, whatever an agent asks for.\n\nTakes effect on the next call. You can change this while an agent is working.",
    ],
    [
      "read_write",
      "Also allows reads that hand out access — download links, share links, laboratory tokens. Each one asks you first. This version cannot change anything in Tessara.\n\nTakes effect on the next call. You can change this while an agent is working.",
    ],
  ] as const)("%s", (mode, note) => {
    expect(modeNote(mode)).toBe(note);
  });
});

describe("preflight banner", () => {
  const summary = (change: Partial<PreflightSummary>): PreflightSummary => ({
    results: [],
    degraded: [],
    core_failed: false,
    inconclusive: false,
    ...change,
  });
  it.each<[string, PreflightSummary | null, ReturnType<typeof preflightBanner>]>([
    ["no preflight yet", null, null],
    ["inconclusive, even with a failed core", summary({ inconclusive: true, core_failed: true, degraded: ["jobs"] }), null],
    ["all well", summary({}), null],
    ["a failed core, whatever is degraded", summary({ core_failed: true, degraded: ["jobs"] }), { kind: "update" }],
    [
      "every capability by its name, an unknown one as it is",
      summary({ degraded: ["orientation", "projects", "files", "environments", "templates", "jobs", "sessions", "other", "quantum"] }),
      {
        kind: "degraded",
        affected:
          "who you are signed in as, finding and reading projects, browsing and reading project data, analysis environments, job templates, running and following jobs, interactive sessions, some Tessara features, quantum",
      },
    ],
    ["a key that names an object's own property is not looked up", summary({ degraded: ["constructor"] }), { kind: "degraded", affected: "constructor" }],
  ])("%s", (_, preflight, banner) => {
    expect(preflightBanner(preflight)).toEqual(banner);
  });
});

const SHIM = "/opt/velquin/velquin-mcp";
const ENDPOINT = "/home/ana/.local/share/com.velquin.uploader/mcp/endpoint.json";
const WEB_APP = "https://cloud.example";

const PROMPT_HEAD = `Set up the Velquin Tessara Uploader's MCP server in Claude Code for me.

1. If a server named velquin-tessara is already registered, remove it (an error
   saying it does not exist is fine):
     claude mcp remove velquin-tessara
2. Register it for my user. The path is exact; keep the quotes:
     claude mcp add --scope user velquin-tessara -- "/opt/velquin/velquin-mcp"
3. Check that it connects:
     claude mcp get velquin-tessara
   If it does not, stop and tell me what it printed.
4. Tell me to restart Claude Code (type /exit, then start claude again) so it
   loads the server, and then to ask you: "Give me an overview of my Tessara projects".

If anything is not ready when I ask, call local_get_uploader_status and tell me
in plain words what I still need to do. It lists the exact steps.

Good to know:
- Velquin Tessara Uploader must be open, with Agent access switched on, or the
  server cannot connect. If /mcp shows velquin-tessara as failed, that is the
  cause, not Claude Code's settings.
`;
const PROMPT_ENDPOINT = `- The app writes its connection details to:
    /home/ana/.local/share/com.velquin.uploader/mcp/endpoint.json
`;
const PROMPT_TAIL = `- This version only reads Tessara: projects, environments, job templates, jobs
  and sessions. It cannot create or change anything yet; that is done in the
  Tessara web app, https://cloud.example.`;

const MCP_CONFIG = `{
  "mcpServers": {
    "velquin-tessara": {
      "command": "/opt/velquin/velquin-mcp",
      "args": []
    }
  }
}`;

describe("clipboard texts", () => {
  it.each<[string, Partial<AgentSnapshot>, string | null, string | null, string | null]>([
    ["with both paths", { shim_path: SHIM, endpoint_path: ENDPOINT }, PROMPT_HEAD + PROMPT_ENDPOINT + PROMPT_TAIL, MCP_CONFIG, ENDPOINT],
    ["without the endpoint path", { shim_path: SHIM, endpoint_path: null }, PROMPT_HEAD + PROMPT_TAIL, MCP_CONFIG, null],
    ["without the bridge", { shim_path: null, endpoint_path: ENDPOINT }, null, null, ENDPOINT],
  ])("%s", (_, change, prompt, config, endpoint) => {
    const snapshot = snapshotOf(change);
    expect(copyText("setup prompt", snapshot, WEB_APP)).toBe(prompt);
    expect(copyText("MCP config", snapshot, WEB_APP)).toBe(config);
    expect(copyText("endpoint path", snapshot, WEB_APP)).toBe(endpoint);
  });

  it("quote a bridge path with blanks and keep it exact in the configuration", () => {
    const snapshot = snapshotOf({ shim_path: '/home/a b/"x"/velquin-mcp', endpoint_path: null });
    expect(copyText("setup prompt", snapshot, WEB_APP)).toContain(
      '\n     claude mcp add --scope user velquin-tessara -- "/home/a b/"x"/velquin-mcp"\n',
    );
    expect(JSON.parse(copyText("MCP config", snapshot, WEB_APP)!)).toEqual({
      mcpServers: { "velquin-tessara": { command: '/home/a b/"x"/velquin-mcp', args: [] } },
    });
  });
});

describe("countdown", () => {
  it.each([
    [60_000, 0, 60, "Refuses itself in 60s"],
    [60_000, 1, 60, "Refuses itself in 60s"],
    [60_000, 999, 60, "Refuses itself in 60s"],
    [60_000, 1_000, 59, "Refuses itself in 59s"],
    [60_000, 59_001, 1, "Refuses itself in 1s"],
    [60_000, 60_000, 0, "Refusing…"],
    [60_000, 90_000, 0, "Refusing…"],
  ])("expiring at %i, at %i: %i s", (expires, now, seconds, text) => {
    expect(secondsLeft(expires, now)).toBe(seconds);
    expect(countdownText(seconds)).toBe(text);
  });
});
