import { ChakraProvider, Spinner } from "@chakra-ui/react";
import { Profiler, type ReactNode, useLayoutEffect } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { StepPanel } from "../components/StepPanel";
import { untilNextTick } from "../poll";
import { PERSIST_KEY, hydrate } from "../store";
import { WHOLE_SECOND } from "../test/clock";
import { core } from "../test/fakeIpc";
import { progressOf } from "../test/progress";
import type { DragDropEvent } from "../ipc";
import { toaster } from "../toast";
import { system } from "../theme";
import type { ApiKeyStatus, DaemonProgress } from "../types";
import { NO_ACTIVE_PROJECT } from "./destination";
import { AUTO_SYNC_STOPPED } from "./LocalDataSourceStep";

vi.mock("../ipc", () => import("../test/fakeIpc"));

const NO_KEY: ApiKeyStatus = { has_key: false, hint: null, persisted: false, warning: null };
const SAVED_KEY: ApiKeyStatus = { has_key: true, hint: "tk_…abcd", persisted: true, warning: null };

let progress: DaemonProgress;
function setProgress(change: Partial<DaemonProgress>) {
  progress = progressOf(change);
}

// Lets time pass, then one animation frame more: the toolkit hides a closed dialog in the frame
// after the change was drawn.
async function settle(ms = 0) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  await act(() => vi.advanceTimersByTimeAsync(20));
}
// Lets time pass to the polls' next beat (they tick on the clock's whole seconds), and settles.
const nextPoll = () => settle(untilNextTick(Date.now()));
const step = (title: string) => screen.getByRole("button", { name: new RegExp(title) });
const toastTexts = () => toaster.getVisibleToasts().map((t) => t.description);

function storeLicencePath(path: string) {
  localStorage.setItem(PERSIST_KEY, JSON.stringify({ licensePath: path, destination: null }));
  hydrate();
}

async function start() {
  render(<App view="main" />);
  await settle();
}

/** Starts with a stored licence and a saved key, so that step 2 opens by itself, then chooses it. */
async function reachSourceStep() {
  storeLicencePath("/lab/sync.lic");
  core.answer("get_api_key_status", SAVED_KEY);
  await start();
  fireEvent.click(screen.getByRole("button", { name: "Validate" }));
  await settle();
  expect(step("Local Data Source")).toHaveAttribute("aria-expanded", "true");
}

/** Reaches step 3 and starts a sync of a folder chosen with Browse…, answering the seeding dialog. */
async function syncAFolder(answer: "No, only new files" | "Yes, include existing files") {
  core.answer("plugin:dialog|open", "/data/instrument");
  await reachSourceStep();
  fireEvent.click(screen.getByRole("button", { name: "Browse…" }));
  await settle();
  fireEvent.click(screen.getByRole("button", { name: answer }));
  await settle();
}

function stubZone() {
  const zone = screen.getByTestId("drop-zone");
  zone.getBoundingClientRect = () =>
    ({ left: 0, top: 100, right: 400, bottom: 400, width: 400, height: 300, x: 0, y: 100, toJSON() {} }) as DOMRect;
}

async function drop(paths: string[], position = { x: 200, y: 200 }) {
  act(() => core.drag({ type: "enter", paths, position }));
  act(() => core.drag({ type: "over", position }));
  act(() => core.drag({ type: "drop", paths, position }));
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers({
    // Set here rather than after, so that animation frames keep their phase too.
    now: WHOLE_SECOND,
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "requestAnimationFrame", "cancelAnimationFrame"],
  });
  toaster.remove();
  core.reset();
  setProgress({});
  core.answer("agent_state", { enabled: false, needs_attention: false, sign_in_expired: false, call_in_flight: false });
  core.answer("get_api_key_status", NO_KEY);
  core.on("get_daemon_progress", () => progress);
  core.answer("set_license_path", null);
  core.on("set_api_key", ({ key }) => ({ ...SAVED_KEY, hint: `tk_…${String(key).slice(-4)}` }));
  core.answer("get_active_experiment", "E-42");
  core.on("get_experiment_details", ({ id }) => ({ id, title: "Stability study", laboratoryCode: "LAB-9" }));
  core.answer("init_daemon", progress);
  core.answer("stop_sync", { running: false, message: "Stopped" });
  core.answer("start_sync", { running: true, message: "Started" });
  core.answer("start_sync_with_seed", { running: true, message: "Started" });
  // Like the core, count dropped files as pending before answering.
  core.on("copy_to_daemon", ({ paths }) => {
    const added = (paths as string[]).length;
    setProgress({ ...progress, manual_pending: progress.manual_pending + added });
    return added;
  });
});

describe("configuration", () => {
  it("validates the chosen licence and a typed key, then shows the destination", async () => {
    core.answer("plugin:dialog|open", "/lab/instrument/sync.lic");
    await start();
    const validate = screen.getByRole("button", { name: "Validate" });
    const keyField = screen.getByLabelText("API key");
    expect(validate).toBeDisabled();
    expect(keyField).toHaveAttribute("placeholder", "Paste API key");

    fireEvent.click(screen.getByRole("button", { name: "Browse…" }));
    await settle();
    expect(core.calls("plugin:dialog|open")).toEqual([
      { options: { multiple: false, directory: false, title: "Select license file" } },
    ]);
    expect(screen.getByText("/lab/instrument/sync.lic")).toBeInTheDocument();
    expect(validate).toBeDisabled();

    fireEvent.change(keyField, { target: { value: "   " } });
    expect(validate).toBeDisabled();
    fireEvent.change(keyField, { target: { value: "  tk_live_abcd  " } });
    expect(validate).toBeEnabled();

    fireEvent.click(validate);
    await settle();
    expect(core.calls("set_license_path")).toEqual([{ path: "/lab/instrument/sync.lic" }]);
    expect(core.calls("set_api_key")).toEqual([{ key: "tk_live_abcd" }]);
    expect(core.calls("get_experiment_details")).toEqual([{ id: "E-42" }]);
    expect(keyField).toHaveValue("");
    expect(keyField).toHaveAttribute("placeholder", "Saved: tk_…abcd");
    expect(JSON.parse(localStorage.getItem(PERSIST_KEY)!)).toEqual({
      licensePath: "/lab/instrument/sync.lic",
      destination: null,
    });

    expect(step("Tessara Destination")).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByText("E-42")).toBeInTheDocument();
    expect(screen.getByText("Stability study")).toBeInTheDocument();
    expect(screen.getByText("LAB-9")).toBeInTheDocument();
    expect(core.calls("init_daemon")).toHaveLength(0);
  });

  it("validates by itself at start with a stored licence and a saved key", async () => {
    storeLicencePath("/lab/sync.lic");
    core.answer("get_api_key_status", SAVED_KEY);
    await start();
    expect(core.calls("set_license_path")).toEqual([{ path: "/lab/sync.lic" }]);
    expect(step("Tessara Destination")).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByText("Stability study")).toBeInTheDocument();
  });

  it("waits for Validate at start when no key is saved", async () => {
    storeLicencePath("/lab/sync.lic");
    await start();
    expect(core.calls("get_active_experiment")).toHaveLength(0);
    expect(step("Configuration")).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByRole("button", { name: "Validate" })).toBeDisabled();
  });

  it("says nothing when the automatic validation finds no active project, but tells it on Validate", async () => {
    storeLicencePath("/lab/sync.lic");
    core.answer("get_api_key_status", SAVED_KEY);
    core.answer("get_active_experiment", null);
    await start();
    expect(core.calls("get_active_experiment")).toHaveLength(1);
    expect(toastTexts()).toEqual([]);
    expect(step("Configuration")).toHaveAttribute("aria-expanded", "true");

    fireEvent.click(screen.getByRole("button", { name: "Validate" }));
    await settle();
    expect(toastTexts()).toEqual([NO_ACTIVE_PROJECT]);
  });

  it("warns when the saved key could not be kept in the key file", async () => {
    const warning = "The API key could not be saved: disk full. It will be used for this session but you will have to enter it again next time.";
    core.answer("get_api_key_status", { has_key: true, hint: null, persisted: false, warning });
    await start();
    expect(screen.getByLabelText("API key")).toHaveAttribute("placeholder", "Saved: ••••••••");
    expect(screen.getByText("A key is saved. Leave this blank to keep it, or paste a new one to replace it.")).toBeInTheDocument();
    expect(screen.getByText(warning)).toBeInTheDocument();
  });

  it.each([
    ["a typed key", "/lab/sync.lic", "  tk_live_abcd ", NO_KEY, true],
    ["a saved key and an empty field", "/lab/sync.lic", "", SAVED_KEY, true],
    ["no licence file", null, "tk_live_abcd", SAVED_KEY, false],
    ["no key typed or saved", "/lab/sync.lic", "", NO_KEY, false],
  ])("Enter in the key field with %s validates: %s", async (_case, licence, typed, keyStatus, validates) => {
    core.answer("get_api_key_status", keyStatus);
    core.answer("plugin:dialog|open", licence);
    await start();
    fireEvent.click(screen.getByRole("button", { name: "Browse…" }));
    await settle();
    const keyField = screen.getByLabelText("API key");
    fireEvent.change(keyField, { target: { value: typed } });
    fireEvent.keyDown(keyField, { key: "Enter" });
    await settle();
    expect(core.calls("set_license_path")).toEqual(validates ? [{ path: licence }] : []);
    expect(core.calls("set_api_key")).toEqual(validates && typed ? [{ key: typed.trim() }] : []);
    expect(step("Tessara Destination")).toHaveAttribute("aria-expanded", String(validates));
  });
});

describe("rejections", () => {
  it("shows an error record by its message and a string as it is", async () => {
    storeLicencePath("/lab/sync.lic");
    core.answer("get_api_key_status", SAVED_KEY);
    await start();

    core.reject("get_active_experiment", { kind: "OFFLINE", retryable: true, message: "Tessara cannot be reached.", hint: "Check the connection." });
    fireEvent.click(screen.getByRole("button", { name: "Validate" }));
    await settle();
    expect(toastTexts()).toEqual(["Tessara cannot be reached."]);

    core.answer("get_active_experiment", "E-42");
    core.reject("init_daemon", { kind: "ENGINE", retryable: false, message: "The upload engine could not be started." });
    fireEvent.click(screen.getByRole("button", { name: "Validate" }));
    await settle();
    expect(toastTexts()).toContain("Daemon error: The upload engine could not be started.");

    stubZone();
    core.reject("copy_to_daemon", "invalid args `paths` for command `copy_to_daemon`: expected a sequence");
    await drop(["/data/a.raw"]);
    expect(toastTexts()).toContain("invalid args `paths` for command `copy_to_daemon`: expected a sequence");
  });
});

describe("stop dialog", () => {
  it("asks before changing the destination while a sync runs", async () => {
    await reachSourceStep();
    setProgress({ auto_sync_running: true });
    await nextPoll();

    fireEvent.click(step("Tessara Destination"));
    await settle();
    expect(screen.getByText("Stop the running sync?")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Keep syncing" }));
    await settle();
    expect(screen.queryByText("Stop the running sync?")).not.toBeInTheDocument();
    expect(step("Local Data Source")).toHaveAttribute("aria-expanded", "true");
    expect(core.calls("stop_sync")).toHaveLength(0);

    fireEvent.click(step("Tessara Destination"));
    await settle();
    core.reject("stop_sync", { kind: "BUSY", retryable: true, message: "The upload service is restarting." });
    fireEvent.click(screen.getByRole("button", { name: "Stop and change" }));
    await settle();
    expect(toastTexts()).toContain("Daemon error: The upload service is restarting.");
    expect(screen.getByText("Stop the running sync?")).toBeInTheDocument();

    core.answer("stop_sync", { running: false, message: "Stopped" });
    fireEvent.click(screen.getByRole("button", { name: "Stop and change" }));
    await settle();
    expect(screen.queryByText("Stop the running sync?")).not.toBeInTheDocument();
    expect(step("Tessara Destination")).toHaveAttribute("aria-expanded", "true");
    expect(core.calls("stop_sync")).toHaveLength(2);
  });
});

describe("local data source", () => {
  it("shows Upload complete once two drops have left the queue, for three seconds", async () => {
    await reachSourceStep();
    stubZone();
    const zone = screen.getByTestId("drop-zone");

    await drop(["/data/run1/a.raw", "/data/run1/b.raw", "C:\\data\\c.raw"]);
    expect(core.calls("copy_to_daemon")).toEqual([{ paths: ["/data/run1/a.raw", "/data/run1/b.raw", "C:\\data\\c.raw"] }]);
    expect(within(zone).getByText("3 files in upload queue")).toBeInTheDocument();
    setProgress({ queued: 1, manual_pending: 0 });
    await nextPoll();
    expect(within(zone).getByText("1 file in upload queue")).toBeInTheDocument();

    await drop(["/data/d.raw", "/data/e.raw"]);
    expect(within(zone).getByText("3 files in upload queue")).toBeInTheDocument();
    setProgress({ queued: 1 });
    await nextPoll();
    expect(within(zone).getByText("1 file in upload queue")).toBeInTheDocument();
    expect(within(zone).queryByText("✓ Upload complete")).not.toBeInTheDocument();

    setProgress({});
    await nextPoll();
    expect(within(zone).getByText("✓ Upload complete")).toBeInTheDocument();
    await settle(2900);
    expect(within(zone).getByText("✓ Upload complete")).toBeInTheDocument();
    await settle(200);
    expect(within(zone).queryByText("✓ Upload complete")).not.toBeInTheDocument();
    expect(within(zone).getByText("Drop files & folders to upload to the project.")).toBeInTheDocument();
    await settle(2000);
    expect(within(zone).queryByText("✓ Upload complete")).not.toBeInTheDocument();
  });

  it("names what is dragged over the zone and ignores drops outside it or before the engine is ready", async () => {
    await reachSourceStep();
    stubZone();
    const zone = screen.getByTestId("drop-zone");
    const paths = ["/d/1.raw", "/d/2.raw", "/d/3.raw", "/d/4.raw", "/d/5.raw"];
    act(() => core.drag({ type: "enter", paths, position: { x: 10, y: 110 } }));
    await settle();
    expect(within(zone).getByText("Release to upload")).toBeInTheDocument();
    expect(within(zone).getByText("3.raw")).toBeInTheDocument();
    expect(within(zone).queryByText("4.raw")).not.toBeInTheDocument();
    expect(within(zone).getByText("+2 more")).toBeInTheDocument();
    act(() => core.drag({ type: "over", position: { x: 10, y: 99 } }));
    await settle();
    expect(within(zone).queryByText("Release to upload")).not.toBeInTheDocument();

    await drop(paths, { x: 500, y: 200 });
    setProgress({ ready: false, ready_note: "Starting the upload engine…" });
    await nextPoll();
    await drop(paths);
    expect(core.calls("copy_to_daemon")).toHaveLength(0);
    expect(toastTexts()).toEqual([]);
  });

  it("names the files of a drag that entered at the window's edge whenever the pointer is over the zone", async () => {
    await reachSourceStep();
    stubZone();
    const zone = screen.getByTestId("drop-zone");
    const shown = () => Array.from(zone.querySelectorAll("p"), (line) => line.textContent);
    const idle = ["Drop files & folders to upload to the project.", "You can find files in the /raw subfolder."];
    const dragged = ["Release to upload", "1.raw", "2.raw", "3.raw", "+2 more"];
    const paths = ["/d/1.raw", "/d/2.raw", "/d/3.raw", "/d/4.raw", "/d/5.raw"];
    const moves: [DragDropEvent, string[]][] = [
      [{ type: "enter", paths, position: { x: 499, y: 40 } }, idle],
      [{ type: "over", position: { x: 300, y: 60 } }, idle],
      [{ type: "over", position: { x: 200, y: 200 } }, dragged],
      [{ type: "over", position: { x: 450, y: 200 } }, idle],
      [{ type: "over", position: { x: 10, y: 390 } }, dragged],
      [{ type: "leave" }, idle],
    ];
    for (const [move, expected] of moves) {
      act(() => core.drag(move));
      await settle();
      expect(shown(), JSON.stringify(move)).toEqual(expected);
    }
  });

  it.each([
    ["the engine exits", true, async () => {}],
    [
      "the user presses Stop",
      false,
      async () => {
        fireEvent.click(screen.getByRole("button", { name: "Stop sync" }));
        await settle();
      },
    ],
    [
      "the user stops it to change the destination",
      false,
      async () => {
        fireEvent.click(step("Tessara Destination"));
        await settle();
        fireEvent.click(screen.getByRole("button", { name: "Stop and change" }));
        await settle();
      },
    ],
    [
      "the engine exits after a Stop that was refused",
      true,
      async () => {
        core.reject("stop_sync", { kind: "BUSY", retryable: true, message: "The upload service is restarting." });
        fireEvent.click(screen.getByRole("button", { name: "Stop sync" }));
        await settle();
      },
    ],
  ])("when auto-sync ends because %s, warns: %s", async (_case, warns, end) => {
    await syncAFolder("No, only new files");
    setProgress({ auto_sync_running: true });
    await nextPoll();
    expect(screen.getByTestId("drop-zone")).toHaveTextContent("Manual upload paused during Auto Sync.Stop ■ to re-enable.");
    await end();
    setProgress({});
    await nextPoll();
    const warnings = toaster.getVisibleToasts().filter((t) => t.type === "warning");
    expect(warnings.map((t) => t.description)).toEqual(warns ? [AUTO_SYNC_STOPPED] : []);
  });

  it("warns once for each run of auto-sync that ends by itself", async () => {
    const shown = vi.spyOn(toaster, "create");
    const warned = () => shown.mock.calls.filter(([t]) => t.description === AUTO_SYNC_STOPPED).length;
    await syncAFolder("No, only new files");
    // The poll does not wait for its answers, so a late one may still say that auto-sync runs.
    for (const running of [true, false, true, false]) {
      setProgress({ auto_sync_running: running });
      await nextPoll();
    }
    expect(warned()).toBe(1);
    act(() => toaster.remove());

    fireEvent.click(screen.getByRole("button", { name: "Start sync" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "No, only new files" }));
    await settle();
    for (const running of [true, false]) {
      setProgress({ auto_sync_running: running });
      await nextPoll();
    }
    expect(warned()).toBe(2);
    shown.mockRestore();
  });

  it.each([
    [{}, "Select a folder and choose whether to include existing files on first sync."],
    [{ auto_sync_running: true }, null],
    [{ is_seeding: true }, "Seeding existing files – please wait for auto-sync to activate."],
    [{ queued: 1, manual_pending: 1 }, "2 files still uploading. Wait before starting Auto Sync."],
  ])("with %o the start button's tooltip is %j", async (change, hint) => {
    await syncAFolder("Yes, include existing files");
    setProgress(change);
    await nextPoll();
    const trigger = screen.getByRole("button", { name: "Start sync" }).parentElement!;
    fireEvent.pointerMove(trigger, { pointerType: "mouse" });
    await settle(1000);
    const tooltip = screen.queryByRole("tooltip");
    if (hint === null) expect(tooltip).not.toBeInTheDocument();
    else expect(tooltip).toHaveTextContent(hint);
  });

  it("shows a seeding run of zero files as 0%", async () => {
    await reachSourceStep();
    setProgress({ is_seeding: true, seed_total: 0, seed_queued: 0 });
    await nextPoll();
    const zone = screen.getByTestId("drop-zone");
    expect(within(zone).getByText("Syncing existing files – auto-sync will be live once done.")).toBeInTheDocument();
    expect(within(zone).getByText("Progress 0%")).toBeInTheDocument();
    expect(within(zone).getByText("0 / 0 files")).toBeInTheDocument();
  });

  it("starts auto-sync on the chosen folder with or without the existing files", async () => {
    core.answer("plugin:dialog|open", "/data/instrument");
    await reachSourceStep();
    fireEvent.click(screen.getByRole("button", { name: "Browse…" }));
    await settle();
    expect(core.calls("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: false, title: "Select local root path" } },
    ]);
    expect(screen.getByText("Sync existing files?")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Yes, include existing files" }));
    await settle();
    expect(core.calls("start_sync_with_seed")).toEqual([{ folder: "/data/instrument" }]);

    fireEvent.click(screen.getByRole("button", { name: "Start sync" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "No, only new files" }));
    await settle();
    expect(core.calls("start_sync")).toEqual([{ folder: "/data/instrument" }]);
  });

  it.each([
    [{ ready: false, ready_note: "The upload engine has not connected. Check the licence file." }, false],
    [{ ready: false, ready_note: "Starting the upload engine…" }, true],
    [{ ready: false, ready_note: null }, true],
  ])("shows the ready note %o with a spinner: %s", async (change, spinner) => {
    setProgress(change);
    await reachSourceStep();
    const zone = screen.getByTestId("drop-zone");
    expect(within(zone).getByText(change.ready_note ?? "Preparing upload service…")).toBeInTheDocument();
    expect(zone.querySelector(".chakra-spinner") !== null).toBe(spinner);
  });
});

describe("status bar", () => {
  it.each([
    [{ queued: 1, upload_rate_bps: 0 }, "0 B/s"],
    [{ queued: 1, upload_rate_bps: 1234567, files_done: 2, files_total: 7 }, "1.2 MB/s"],
    [{ queued: 1, upload_rate_bps: null }, "measuring…"],
    [{ queued: 1, upload_rate_bps: null, upload_rate_unavailable: true }, "rate unavailable"],
    [{}, "Idle"],
  ])("with %o shows %s", async (change, text) => {
    setProgress(change);
    await start();
    const bar = screen.getByRole("status");
    expect(within(bar).getByText(text)).toBeInTheDocument();
    if ("files_total" in change) expect(within(bar).getByText("2/7")).toBeInTheDocument();
  });
});

describe("engine-error banner", () => {
  it("stays closed for the text it was closed on until the error has cleared", async () => {
    setProgress({ engine_error: "The licence file is not valid for this machine." });
    await start();
    const banner = () => screen.queryByRole("alert");
    expect(banner()).toHaveTextContent("The licence file is not valid for this machine.");

    fireEvent.click(within(banner()!).getByRole("button", { name: "Dismiss" }));
    await nextPoll();
    expect(banner()).not.toBeInTheDocument();

    setProgress({ engine_error: "The engine stopped: disk full." });
    await nextPoll();
    expect(banner()).toHaveTextContent("The engine stopped: disk full.");
    fireEvent.click(within(banner()!).getByRole("button", { name: "Dismiss" }));

    setProgress({});
    await nextPoll();
    setProgress({ engine_error: "The engine stopped: disk full." });
    await nextPoll();
    expect(banner()).toHaveTextContent("The engine stopped: disk full.");
  });
});

describe("long texts", () => {
  it("wrap between words, and break only what is too long for a line", async () => {
    const unbroken = `/${"instrument-run-".repeat(12)}7.raw`;
    const warning = `The API key is forgotten for this session, but the key file could not be rewritten: ${unbroken}`;
    core.answer("get_api_key_status", { has_key: true, hint: null, persisted: false, warning });
    core.reject("get_active_experiment", `Tessara cannot be reached from ${unbroken}.`);
    setProgress({ engine_error: `The engine stopped: ${unbroken} is not readable.` });
    storeLicencePath("/lab/sync.lic");
    await start();
    fireEvent.click(screen.getByRole("button", { name: "Validate" }));
    await settle();
    const texts = [warning, `Tessara cannot be reached from ${unbroken}.`, `The engine stopped: ${unbroken} is not readable.`];
    for (const text of texts) {
      const element = screen.getByText(text);
      const style = getComputedStyle(element);
      expect(style.overflowWrap, text).toBe("anywhere");
      expect(style.wordBreak, text).not.toBe("break-all");
    }
  });
});

describe("agent chip", () => {
  it.each([
    [{ enabled: false }, "Agent access is switched off"],
    [{ enabled: true }, "Agent access is on, nothing running"],
    [{ enabled: true, call_in_flight: true }, "Agent working"],
    [{ enabled: true, sign_in_expired: true, call_in_flight: true }, "Agent access needs you"],
  ])("for %o is labelled %s and opens the agent window", async (change, label) => {
    core.answer("agent_state", { needs_attention: false, sign_in_expired: false, call_in_flight: false, ...change });
    core.answer("open_agent_window", null);
    await start();
    const chip = screen.getByRole("button", { name: label });
    fireEvent.keyDown(chip, { key: "Enter" });
    fireEvent.click(chip);
    await settle();
    expect(core.calls("open_agent_window")).toEqual([{}, {}]);
  });
});

describe("at rest", () => {
  it("redraws nothing while the polls bring the same answers", async () => {
    // A fresh object per answer, as the page receives them.
    core.on("get_daemon_progress", () => ({ ...progress }));
    const commits = vi.fn();
    render(
      <Profiler id="main" onRender={commits}>
        <App view="main" />
      </Profiler>,
    );
    await settle(3000);
    const polls = core.calls("get_daemon_progress").length;
    const drawn = commits.mock.calls.length;
    await settle(5000);
    expect(core.calls("get_daemon_progress").length).toBeGreaterThanOrEqual(polls + 5);
    expect(commits.mock.calls.length).toBe(drawn);

    setProgress({ queued: 2 });
    await nextPoll();
    expect(commits.mock.calls.length).toBeGreaterThan(drawn);
  });
});

describe("first frame", () => {
  // The page is drawn as soon as its first render is: what that frame cannot show waits for the next.
  it("holds the open step, and the closed third step's content mounts just after it", async () => {
    const first: { validate?: boolean; dropZone?: boolean } = {};
    function FirstCommit({ children }: { children: ReactNode }) {
      useLayoutEffect(() => {
        first.validate = screen.queryByRole("button", { name: "Validate" }) !== null;
        first.dropZone = screen.queryByTestId("drop-zone") !== null;
      }, []);
      return children;
    }
    render(
      <FirstCommit>
        <App view="main" />
      </FirstCommit>,
    );
    expect(first).toEqual({ validate: true, dropZone: false });
    await settle();
    expect(screen.getByTestId("drop-zone")).toBeInTheDocument();
    expect(core.calls("get_daemon_progress")).toHaveLength(1);
  });
});

function panel(open: boolean) {
  return (
    <ChakraProvider value={system}>
      <StepPanel number={2} title="Step" open={open} enabled onToggle={() => {}}>
        <Spinner data-testid="inside" />
      </StepPanel>
    </ChakraProvider>
  );
}

describe("step panel", () => {
  // A spinner in a closed panel cannot be seen, but running it would repaint the page at every frame.
  it("pauses a spinner inside a closed panel and runs it in an open one", () => {
    const { rerender } = render(panel(false));
    expect(getComputedStyle(screen.getByTestId("inside")).animationPlayState).toBe("paused");
    rerender(panel(true));
    expect(getComputedStyle(screen.getByTestId("inside")).animationPlayState).not.toBe("paused");
  });
});
