import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { WEB_APP_URL } from "../links";
import { snapshotOf } from "../test/agentSnapshot";
import { core, invoke } from "../test/fakeIpc";
import { toaster } from "../toast";
import type { AgentSnapshot, PendingConfirmation } from "../types";
import { modeNote, setupPromptText } from "./texts";

vi.mock("../ipc", () => import("../test/fakeIpc"));

const NOW = Date.UTC(2026, 2, 4, 9, 30, 0);

let state: AgentSnapshot;
const clipboard = { writeText: vi.fn(async (_text: string) => {}) };

async function settle(ms = 0) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  await act(() => vi.advanceTimersByTimeAsync(20));
}

async function start(initial: Partial<AgentSnapshot> = {}) {
  state = snapshotOf(initial);
  render(<App view="agent" />);
  await settle();
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const toastTexts = () => toaster.getVisibleToasts().map((t) => t.description);
const accessSwitch = () => screen.queryByRole("checkbox", { name: "Agent access" });

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "requestAnimationFrame", "cancelAnimationFrame"],
  });
  vi.setSystemTime(NOW);
  toaster.remove();
  core.reset();
  clipboard.writeText.mockReset();
  clipboard.writeText.mockResolvedValue(undefined);
  Object.defineProperty(navigator, "clipboard", { value: clipboard, configurable: true });
  // Like the core: every command answers the state it left behind.
  core.on("agent_state", () => state);
  core.on("agent_set_enabled", ({ enabled }) => {
    state = { ...state, enabled: Boolean(enabled), ever_enabled: state.ever_enabled || Boolean(enabled) };
    return state;
  });
  core.on("agent_set_mode", ({ readWrite }) => {
    state = { ...state, mode: readWrite ? "read_write" : "read_only" };
    return state;
  });
  core.on("agent_decide", () => {
    state = { ...state, pending: null, needs_attention: false };
    return { ...state, endpoint_path: null, shim_path: null };
  });
  core.answer("agent_run_preflight", null);
  core.answer("open_agent_log", null);
});

describe("before the first answer", () => {
  it("reads the state and shows neither a switch nor a status", async () => {
    let answer!: (s: AgentSnapshot) => void;
    core.on("agent_state", () => new Promise<AgentSnapshot>((resolve) => (answer = resolve)));
    render(<App view="agent" />);
    await settle();
    expect(screen.getByText("Reading agent state…")).toBeInTheDocument();
    expect(screen.queryByTestId("agent-status")).not.toBeInTheDocument();
    expect(accessSwitch()).not.toBeInTheDocument();
    await act(async () => answer(snapshotOf({ enabled: false, ever_enabled: false })));
    expect(screen.queryByText("Reading agent state…")).not.toBeInTheDocument();
    expect(screen.getByTestId("agent-status")).toHaveTextContent("Off");
  });
});

describe("switching", () => {
  it("is only possible from the consent page until agent access was first switched on", async () => {
    await start({ enabled: false, ever_enabled: false, address: null });
    expect(screen.getByText("Let an agent work in Tessara as you")).toBeInTheDocument();
    expect(screen.getByText("Never enabled here")).toBeInTheDocument();
    expect(accessSwitch()).not.toBeInTheDocument();
    expect(screen.queryByText("Agent may")).not.toBeInTheDocument();

    fireEvent.click(button("Enable agent access"));
    await settle();
    expect(core.calls("agent_set_enabled")).toEqual([{ enabled: true }]);
    expect(screen.getByText("Identity")).toBeInTheDocument();
    expect(screen.getByText("Agent may")).toBeInTheDocument();
    expect(accessSwitch()).toBeChecked();
    expect(
      screen.getByText("Closing this window changes nothing · use the switch above to turn access off"),
    ).toBeInTheDocument();

    fireEvent.click(accessSwitch()!);
    await settle();
    expect(core.calls("agent_set_enabled")).toEqual([{ enabled: true }, { enabled: false }]);
    expect(screen.getByText("Agent access is off")).toBeInTheDocument();
    expect(accessSwitch()).not.toBeChecked();
    expect(screen.queryByText("Agent may")).not.toBeInTheDocument();
    expect(screen.queryByText(/Closing this window changes nothing/)).not.toBeInTheDocument();

    fireEvent.click(button("Enable agent access"));
    await settle();
    expect(core.calls("agent_set_enabled")).toHaveLength(3);
    expect(screen.getByText("Identity")).toBeInTheDocument();
  });

  it("waits for the command before a second press, and shows a failure", async () => {
    let finish!: (value: unknown) => void;
    core.on("agent_set_enabled", () => new Promise((_, reject) => (finish = reject)));
    await start({ enabled: false, ever_enabled: true });
    fireEvent.click(accessSwitch()!);
    await settle();
    expect(accessSwitch()).toBeDisabled();
    expect(screen.getByText("Enable agent access").closest("button")).toBeDisabled();
    await act(async () => finish("could not resolve the application data directory: no home"));
    await settle();
    expect(accessSwitch()).toBeEnabled();
    expect(toastTexts()).toEqual(["could not resolve the application data directory: no home"]);
  });
});

describe("header status", () => {
  it.each<[Partial<AgentSnapshot>, string]>([
    [{ enabled: false }, "Off"],
    [{ needs_attention: true, clients: [{ name: "claude-code", session: "a1", since_ms: 1 }] }, "Needs you"],
    [{ clients: [{ name: "claude-code", session: "a1", since_ms: 1 }] }, "On · 1 client"],
    [{}, "On · no clients"],
  ])("%o reads %s", async (change, label) => {
    await start(change);
    expect(screen.getByTestId("agent-status")).toHaveTextContent(label);
  });
});

describe("mode bar", () => {
  it("shows the current mode pressed, sets either mode and explains both", async () => {
    await start({ mode: "read_only" });
    const readOnly = button("Read only");
    const readWrite = button("Read and write");
    expect(readOnly).toHaveAttribute("aria-pressed", "true");
    expect(readWrite).toHaveAttribute("aria-pressed", "false");
    const note = () => screen.getByRole("img", { name: /^Agents can only read|^Also allows reads/ });
    expect(note()).toHaveAttribute("aria-label", modeNote("read_only"));

    fireEvent.click(readWrite);
    await settle();
    expect(button("Read and write")).toHaveAttribute("aria-pressed", "true");
    expect(note()).toHaveAttribute("aria-label", modeNote("read_write"));
    // Pressing the mode already set asks again.
    fireEvent.click(button("Read and write"));
    await settle();
    fireEvent.click(button("Read only"));
    await settle();
    expect(core.calls("agent_set_mode")).toEqual([{ readWrite: true }, { readWrite: true }, { readWrite: false }]);
    expect(button("Read only")).toHaveAttribute("aria-pressed", "true");
  });
});

describe("preflight banner", () => {
  const summary = { results: [], degraded: [] as string[], core_failed: false, inconclusive: false };
  it.each<[string, Partial<AgentSnapshot>, string | null]>([
    ["no preflight", { preflight: null }, null],
    ["inconclusive", { preflight: { ...summary, inconclusive: true, core_failed: true } }, null],
    ["nothing degraded", { preflight: summary }, null],
    [
      "a failed core",
      { preflight: { ...summary, core_failed: true, degraded: ["jobs"] } },
      "Update requiredThis uploader can no longer talk to Tessara. Agent tools are switched off until it is updated.Check again",
    ],
    [
      "degraded capabilities",
      { preflight: { ...summary, degraded: ["files", "jobs"] } },
      "Some Tessara features are unavailable — this uploader may be out of date.Affected: browsing and reading project data, running and following jobsCheck again",
    ],
    ["switched off", { enabled: false, preflight: { ...summary, core_failed: true } }, null],
  ])("%s", async (_, change, text) => {
    await start(change);
    const banner = screen.queryByTestId("preflight-banner");
    if (text === null) expect(banner).not.toBeInTheDocument();
    else expect(banner).toHaveTextContent(text, { normalizeWhitespace: false });
  });

  it("checks again", async () => {
    await start({ preflight: { ...summary, degraded: ["jobs"] } });
    fireEvent.click(button("Check again"));
    await settle();
    expect(core.calls("agent_run_preflight")).toEqual([{}]);
    expect(toastTexts()).toEqual([]);
  });
});

describe("copy actions", () => {
  const openConnection = () => fireEvent.click(screen.getByRole("button", { name: /Connection/ }));

  it.each<[string, string, Partial<AgentSnapshot>, (s: AgentSnapshot) => string]>([
    ["Copy Claude Code setup", "setup prompt", {}, (s) => setupPromptText(s.shim_path!, s.endpoint_path, WEB_APP_URL)],
    ["Copy MCP config", "MCP config", {}, (s) => JSON.stringify({ mcpServers: { "velquin-tessara": { command: s.shim_path, args: [] } } }, null, 2)],
    ["Copy expected path", "endpoint path", {}, (s) => s.endpoint_path!],
  ])("%s copies the %s", async (name, _, change, expected) => {
    await start(change);
    openConnection();
    fireEvent.click(button(name));
    await settle();
    expect(clipboard.writeText).toHaveBeenCalledWith(expected(state));
    expect(toastTexts()).toEqual([]);
  });

  it.each<[string, Partial<AgentSnapshot>, string]>([
    ["Copy Claude Code setup", { shim_path: null }, "The setup prompt is not available yet."],
    ["Copy MCP config", { shim_path: null }, "The MCP config is not available yet."],
    ["Copy expected path", { endpoint_path: null }, "The endpoint path is not available yet."],
  ])("%s without its path says so and copies nothing", async (name, change, text) => {
    await start(change);
    openConnection();
    fireEvent.click(button(name));
    await settle();
    expect(clipboard.writeText).not.toHaveBeenCalled();
    expect(toastTexts()).toEqual([text]);
  });

  it.each([
    ["Copy Claude Code setup", "Could not copy the setup prompt to the clipboard."],
    ["Copy MCP config", "Could not copy the MCP config to the clipboard."],
    ["Copy expected path", "Could not copy the endpoint path to the clipboard."],
  ])("%s says when the clipboard refuses", async (name, text) => {
    clipboard.writeText.mockRejectedValue(new DOMException("denied", "NotAllowedError"));
    await start();
    openConnection();
    fireEvent.click(button(name));
    await settle();
    expect(toastTexts()).toEqual([text]);
  });
});

describe("confirmation dialog", () => {
  const pending = (change: Partial<PendingConfirmation> = {}): PendingConfirmation => ({
    id: 7,
    tool: "tessara_request",
    class: "always_confirm",
    args: { method: "GET", path: "/share-links" },
    client: null,
    expires_at_ms: NOW + 3_000,
    ...change,
  });
  const dialog = () => screen.queryByRole("dialog");

  it("counts down every quarter second to Refusing… and stays until a snapshot drops it", async () => {
    await start({ mode: "read_write", needs_attention: true, pending: pending() });
    const countdown = () => within(dialog()!).getByTestId("countdown").textContent;
    expect(countdown()).toBe("Refuses itself in 3s");
    await settle(230);
    expect(countdown()).toBe("Refuses itself in 3s");
    await settle(750);
    expect(countdown()).toBe("Refuses itself in 2s");
    await settle(1_000);
    expect(countdown()).toBe("Refuses itself in 1s");
    await settle(1_000);
    expect(countdown()).toBe("Refusing…");
    // The poll still shows it: the core has not let it go yet.
    await settle(1_000);
    expect(countdown()).toBe("Refusing…");
    state = { ...state, pending: null, needs_attention: false };
    await settle(1_000);
    expect(dialog()).not.toBeInTheDocument();
    expect(core.calls("agent_decide")).toEqual([]);
  });

  it("Escape refuses", async () => {
    await start({ needs_attention: true, pending: pending({ id: 41 }) });
    fireEvent.keyDown(dialog()!, { key: "Escape" });
    await settle();
    expect(core.calls("agent_decide")).toEqual([{ id: 41, approved: false }]);
    expect(dialog()).not.toBeInTheDocument();
  });

  it.each([
    ["Allow once", true],
    ["Refuse", false],
  ])("%s answers the pending id", async (name, approved) => {
    await start({ needs_attention: true, pending: pending({ id: 12 }) });
    fireEvent.click(within(dialog()!).getByRole("button", { name }));
    await settle();
    expect(core.calls("agent_decide")).toEqual([{ id: 12, approved }]);
    expect(dialog()).not.toBeInTheDocument();
  });

  it("a click beside it does not close it", async () => {
    await start({ needs_attention: true, pending: pending() });
    fireEvent.pointerDown(document.body);
    fireEvent.click(document.body);
    await settle();
    expect(dialog()).toBeInTheDocument();
    expect(core.calls("agent_decide")).toEqual([]);
  });

  it.each<[string, Partial<PendingConfirmation>, string, string, boolean]>([
    ["a grant that asks every time", {}, "EVERY TIME", "gray", false],
    ["a change", { class: "write_reversible" }, "CHANGE", "gray", false],
    ["the upload redirection", { tool: "tessara_set_active_project", class: "write_reversible" }, "CHANGE", "orange", true],
  ])("%s", async (_, change, badge, palette, warns) => {
    await start({ needs_attention: true, pending: pending(change) });
    const box = within(dialog()!);
    expect(box.getByText("An agent is asking for access")).toBeInTheDocument();
    const label = box.getByText(badge);
    expect(getComputedStyle(label).getPropertyValue("--chakra-colors-color-palette-fg")).toBe(
      `var(--chakra-colors-${palette}-fg)`,
    );
    expect(box.queryByText(/redirects live instrument uploads/) !== null).toBe(warns);
  });

  // The core keeps a method that the passthrough takes readable and describes anything else by its
  // shape: the dialog shows either exactly as it came, so a read can be told from a change.
  it.each<[string, Record<string, unknown>, string]>([
    ["a read", { method: "GET", path: "/share-links" }, '"method": "GET"'],
    ["a change", { method: "delete", path: "/share-links/7" }, '"method": "delete"'],
    ["an unknown method, by its shape", { method: "<redacted: 5 chars>", path: "/x" }, '"method": "<redacted: 5 chars>"'],
  ])("names the method of %s as the core gave it", async (_, args, shown) => {
    await start({ mode: "read_write", needs_attention: true, pending: pending({ args }) });
    const details = screen.getByTestId("confirmation-args").textContent!;
    expect(details).toContain(shown);
    expect(JSON.parse(details)).toEqual(args);
  });

  it("shows the arguments as indented JSON and the client's name; neither when absent", async () => {
    await start({ needs_attention: true, pending: pending({ client: "claude-code" }) });
    expect(screen.getByTestId("confirmation-args").textContent).toBe(
      '{\n  "method": "GET",\n  "path": "/share-links"\n}',
    );
    expect(within(dialog()!).getByText("Asked by claude-code")).toBeInTheDocument();

    state = { ...state, pending: pending({ id: 8, args: null, client: null }) };
    await settle(1_000);
    expect(screen.queryByTestId("confirmation-args")).not.toBeInTheDocument();
    expect(within(dialog()!).queryByText(/Asked by/)).not.toBeInTheDocument();
  });
});

describe("sign-in", () => {
  const signedIn = { user_email: "user_2abc", user_expires_ms: NOW + 3_600_000, lab_key_hint: null, lab_code: null };

  it("opens the sign-in window, then asks for the session at once and shows who signed in", async () => {
    core.answer("agent_sign_in", null);
    core.on("agent_refresh_session", () => {
      state = { ...state, identity: signedIn };
      return state;
    });
    await start();
    fireEvent.click(button("Sign in to Tessara"));
    await settle();
    expect(invoke.mock.calls.map(([name]) => name).filter((n) => n !== "agent_state")).toEqual([
      "agent_sign_in",
      "agent_refresh_session",
    ]);
    expect(screen.getAllByText("user_2abc").length).toBeGreaterThan(0);
    expect(button("Sign out")).toBeInTheDocument();
  });

  it("shows nothing when the session is not there yet right after the window opened", async () => {
    core.answer("agent_sign_in", null);
    core.reject("agent_refresh_session", "Nobody is signed in to Tessara.");
    await start();
    fireEvent.click(button("Sign in to Tessara"));
    await settle();
    expect(core.calls("agent_refresh_session")).toHaveLength(1);
    expect(toastTexts()).toEqual([]);
    // The core completes the sign-in later; the poll shows it.
    state = { ...state, identity: signedIn };
    await settle(1_000);
    expect(button("Sign out")).toBeInTheDocument();
    expect(toastTexts()).toEqual([]);
  });

  it("shows why the sign-in window could not open, and asks for no session", async () => {
    core.reject("agent_sign_in", "could not open the sign-in window: no display");
    await start();
    fireEvent.click(button("Sign in to Tessara"));
    await settle();
    expect(core.calls("agent_refresh_session")).toEqual([]);
    expect(toastTexts()).toEqual(["could not open the sign-in window: no display"]);
  });

  it("signs out", async () => {
    core.on("agent_sign_out", () => {
      state = { ...state, identity: { ...signedIn, user_email: null, user_expires_ms: null } };
      return state;
    });
    await start({ identity: signedIn });
    fireEvent.click(button("Sign out"));
    await settle();
    expect(core.calls("agent_sign_out")).toEqual([{}]);
    expect(button("Sign in to Tessara")).toBeInTheDocument();
  });

  it("offers to sign in again when the sign-in expired", async () => {
    core.answer("agent_sign_in", null);
    core.reject("agent_refresh_session", "Nobody is signed in to Tessara.");
    await start({ sign_in_expired: true, identity: signedIn });
    expect(screen.getByText(/^Your Tessara sign-in expired at \d\d:\d\d/)).toBeInTheDocument();
    fireEvent.click(button("Sign in again"));
    await settle();
    expect(core.calls("agent_sign_in")).toEqual([{}]);
  });

  // The core marks a sign-in expired only when one of this run was lost; before any sign-in, and
  // after Sign out, nothing expired and the page does not say so.
  it.each<[string, Partial<AgentSnapshot>]>([
    ["before any sign-in", {}],
    ["with a laboratory key only", { identity: { user_email: null, user_expires_ms: null, lab_key_hint: "••••••••4f9c", lab_code: null } }],
  ])("says nothing of an expiry %s", async (_, change) => {
    await start(change);
    expect(screen.queryByText(/^Your Tessara sign-in/)).not.toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Sign in again" })).not.toBeInTheDocument();
    expect(button("Sign in to Tessara")).toBeInTheDocument();
  });

  it("drops the expiry once the person signs out of the lost sign-in", async () => {
    core.on("agent_sign_out", () => {
      state = { ...state, sign_in_expired: false, identity: { ...state.identity, user_email: null, user_expires_ms: null } };
      return state;
    });
    await start({ sign_in_expired: true, identity: signedIn });
    expect(screen.getByText(/^Your Tessara sign-in expired at/)).toBeInTheDocument();
    fireEvent.click(button("Sign out"));
    await settle(1_000);
    expect(screen.queryByText(/^Your Tessara sign-in/)).not.toBeInTheDocument();
    expect(button("Sign in to Tessara")).toBeInTheDocument();
  });

  it("says the sign-in has expired when its time is unknown", async () => {
    await start({ sign_in_expired: true });
    expect(screen.getByText("Your Tessara sign-in has expired")).toBeInTheDocument();
  });
});

describe("the poll", () => {
  it("shows a failure once and clears it with the next answer, so the same failure shows again later", async () => {
    await start();
    core.reject("agent_state", "agent access is unavailable");
    await settle(1_000);
    await settle(1_000);
    expect(toastTexts()).toEqual(["agent access is unavailable"]);
    toaster.remove();
    core.on("agent_state", () => state);
    await settle(1_000);
    core.reject("agent_state", "agent access is unavailable");
    await settle(1_000);
    expect(toastTexts()).toEqual(["agent access is unavailable"]);
  });
});

describe("enabled page", () => {
  it("opens one step at a time, with the closed steps' summaries", async () => {
    await start({
      clients: [
        { name: "claude-code", session: "a1", since_ms: 1 },
        { name: "cursor", session: "b2", since_ms: 2 },
      ],
    });
    const step = (title: string) => screen.getByRole("button", { name: new RegExp(`^\\d\\s*${title}`) });
    expect(step("Identity")).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByText("claude-code, cursor")).toBeInTheDocument();
    fireEvent.click(step("Activity"));
    expect(step("Identity")).toHaveAttribute("aria-expanded", "false");
    expect(step("Activity")).toHaveAttribute("aria-expanded", "true");
    expect(screen.getAllByText("nobody — signed out").length).toBeGreaterThan(0);
  });

  it.each<[string, Partial<AgentSnapshot>, string]>([
    ["listening", {}, "127.0.0.1:41234"],
    ["not listening", { address: null }, "not listening"],
  ])("summarises the connection when %s", async (_, change, summary) => {
    await start(change);
    const connection = screen.getByRole("button", { name: /^2\s*Connection/ }).parentElement!;
    expect(within(connection).getAllByText(summary).length).toBeGreaterThan(0);
  });

  it("lists the recent calls newest first with their decisions, and opens the full log", async () => {
    await start({
      calls_today: 3,
      recent: [
        { ts: "2026-03-04T09:29:00Z", tool: "tessara_request", decision: "denied", duration_ms: 0 },
        { ts: "2026-03-04T09:28:00Z", tool: "tessara_request", decision: "approved", duration_ms: 80 },
        { ts: "not a time", tool: "local_get_uploader_status", decision: "auto_approved", duration_ms: 2 },
      ],
    });
    fireEvent.click(screen.getByRole("button", { name: /^3\s*Activity/ }));
    expect(screen.getByText("3 calls today")).toBeInTheDocument();
    const rows = screen.getByTestId("recent-calls").children;
    expect([...rows].map((row) => row.getAttribute("data-decision"))).toEqual(["denied", "approved", "auto_approved"]);
    expect(rows[0].textContent).toMatch(/^tessara_request\d\d:\d\d/);
    expect(rows[2].textContent).toBe("local_get_uploader_status");
    fireEvent.click(button("Open full log"));
    await settle();
    expect(core.calls("open_agent_log")).toEqual([{}]);
  });

  // The clients that the server lists from their initialize: one row each under Connection, and
  // their number in the header.
  it.each<[string, AgentSnapshot["clients"], string]>([
    ["one client", [{ name: "claude-code", session: "3f2a9c", since_ms: 1 }], "On · 1 client"],
    [
      "two clients",
      [
        { name: "claude-code", session: "3f2a9c", since_ms: 1 },
        { name: "cursor", session: "b71e04", since_ms: 2 },
      ],
      "On · 2 clients",
    ],
  ])("shows %s in the header and in the Connection step", async (_, clients, label) => {
    await start({ clients });
    expect(screen.getByTestId("agent-status")).toHaveTextContent(label);
    fireEvent.click(screen.getByRole("button", { name: /^2\s*Connection/ }));
    expect(screen.getByText("Connected clients")).toBeInTheDocument();
    expect(screen.queryByText("No client has connected yet")).not.toBeInTheDocument();
    for (const client of clients) {
      const row = screen.getByText(client.session).parentElement!;
      expect(row).toHaveTextContent(`${client.name}${client.session}`);
    }
    const connection = screen.getByRole("button", { name: /^2\s*Connection/ });
    fireEvent.click(screen.getByRole("button", { name: /^1\s*Identity/ }));
    // Closed, the step sums its clients up under its header.
    expect(connection.nextElementSibling).toHaveTextContent(clients.map((c) => c.name).join(", "));
  });

  it("brings an opened step into view, so that the calls are not cut below the body's edge", async () => {
    const reveal = vi.fn();
    const before = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = reveal;
    await start({ sign_in_expired: true, calls_today: 1, recent: [{ ts: "2026-03-04T09:29:00Z", tool: "tessara_whoami", decision: "auto_approved", duration_ms: 3 }] });
    expect(reveal).not.toHaveBeenCalled();
    const activity = screen.getByRole("button", { name: /^3\s*Activity/ });
    fireEvent.click(activity);
    expect(reveal).toHaveBeenCalledWith({ block: "nearest" });
    expect(reveal.mock.contexts[0]).toBe(activity.parentElement);
    // Once more when it has grown to its full height.
    const grown = new Event("transitionend", { bubbles: true }) as TransitionEvent;
    Object.defineProperty(grown, "propertyName", { value: "grid-template-rows" });
    activity.nextElementSibling!.dispatchEvent(grown);
    expect(reveal).toHaveBeenCalledTimes(2);
    Element.prototype.scrollIntoView = before;
  });

  it("shows no calls yet and the connected clients", async () => {
    await start({ clients: [{ name: "claude-code", session: "a1b2", since_ms: 1 }] });
    fireEvent.click(screen.getByRole("button", { name: /^2\s*Connection/ }));
    expect(screen.getByText("Connected clients")).toBeInTheDocument();
    expect(screen.queryByText("No client has connected yet")).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: /^3\s*Activity/ }));
    expect(screen.getByText("No calls yet.")).toBeInTheDocument();
  });
});

describe("the controls stay free", () => {
  it("keeps the consent page's button in view while the page scrolls", async () => {
    await start({ enabled: false, ever_enabled: false });
    const row = screen.getByTestId("consent-action");
    expect(row).toContainElement(button("Enable agent access"));
    expect(getComputedStyle(row).position).toBe("sticky");
  });

  it("places the toasts below the header, the mode bar and the preflight banner", async () => {
    const preflight = { inconclusive: false, core_failed: true, degraded: [], results: [] };
    await start({ preflight });
    const controls = screen.getByTestId("agent-controls");
    expect(controls).toContainElement(accessSwitch()!);
    expect(controls).toContainElement(screen.getByTestId("preflight-banner"));
    expect(controls).toContainElement(button("Read only"));
    // jsdom lays nothing out: the controls' bottom edge is 0, and the toasts begin 8 px below it.
    expect(document.documentElement.style.getPropertyValue("--velquin-toast-top")).toBe("8px");
  });
});

describe("off page", () => {
  it.each<[Partial<AgentSnapshot>, string | null, boolean]>([
    [{ calls_today: 0 }, null, false],
    [{ calls_today: 1 }, "1 call today. The log stays on this computer after switching off.", false],
    [
      { calls_today: 5, identity: { user_email: "user_2abc", user_expires_ms: null, lab_key_hint: null, lab_code: null } },
      "5 calls today. The log stays on this computer after switching off.",
      true,
    ],
  ])("%o", async (change, calls, stillSignedIn) => {
    await start({ enabled: false, ...change });
    expect(screen.getByText("Agent access is off")).toBeInTheDocument();
    if (calls) expect(screen.getByText(calls)).toBeInTheDocument();
    else expect(screen.queryByText(/today\. The log stays/)).not.toBeInTheDocument();
    expect(screen.queryByText("Still signed in") !== null).toBe(stillSignedIn);
  });
});
