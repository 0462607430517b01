import { describe, expect, it } from "vitest";
import { PERSIST_KEY, hydrate, useAppStore } from "./store";
import { progressOf } from "./test/progress";

describe("hydrate", () => {
  it.each([
    ["a missing key", undefined, null, null],
    ["unreadable JSON", "{licensePath:", null, null],
    ["a JSON null", "null", null, null],
    ["a path without destination", JSON.stringify({ licensePath: "/lab/sync.lic", destination: null }), "/lab/sync.lic", null],
    [
      "a path and a destination",
      JSON.stringify({ licensePath: "/lab/sync.lic", destination: { expId: "E-7" } }),
      "/lab/sync.lic",
      { expId: "E-7" },
    ],
    ["an object without the keys", "{}", null, null],
  ])("with %s", (_case, stored, licensePath, destination) => {
    if (stored !== undefined) localStorage.setItem(PERSIST_KEY, stored);
    hydrate();
    expect(useAppStore.getState().licensePath).toEqual(licensePath);
    expect(useAppStore.getState().destination).toEqual(destination);
  });

  it("leaves values already in the store when there is nothing to read", () => {
    useAppStore.setState({ licensePath: "/kept" });
    localStorage.setItem(PERSIST_KEY, "not json");
    hydrate();
    expect(useAppStore.getState().licensePath).toBe("/kept");
  });
});

describe("persisted setters", () => {
  it("write the whole object with the other field's current value", () => {
    useAppStore.getState().setDestination({ expId: "E-1" });
    useAppStore.getState().setLicensePath("/a.lic");
    expect(JSON.parse(localStorage.getItem(PERSIST_KEY)!)).toEqual({ licensePath: "/a.lic", destination: { expId: "E-1" } });
    useAppStore.getState().setDestination(null);
    expect(JSON.parse(localStorage.getItem(PERSIST_KEY)!)).toEqual({ licensePath: "/a.lic", destination: null });
  });
});

describe("progress in the store", () => {
  it.each([
    ["idle", {}, { syncActive: false, uploadActive: false, uploadFilesDone: 0, uploadFilesTotal: 0 }],
    ["auto-sync", { auto_sync_running: true }, { syncActive: true, uploadActive: true }],
    ["seeding", { is_seeding: true }, { syncActive: true, uploadActive: true }],
    ["files queued", { queued: 2 }, { syncActive: false, uploadActive: true }],
    ["files pending", { manual_pending: 1 }, { syncActive: false, uploadActive: true }],
    [
      "a running batch",
      { queued: 1, files_done: 3, files_total: 5, current_file: "a.raw", upload_rate_bps: 0, engine_error: "disk full" },
      { uploadFilesDone: 3, uploadFilesTotal: 5, currentFile: "a.raw", uploadRateBps: 0, engineError: "disk full" },
    ],
  ])("%s", (_case, change, expected) => {
    useAppStore.getState().applyProgress(progressOf(change));
    expect(useAppStore.getState()).toMatchObject(expected);
  });
});

describe("polls that change nothing", () => {
  it("leave the store as it was, with no word to its watchers", () => {
    const store = useAppStore.getState();
    store.applyProgress(progressOf({ queued: 1, files_done: 3, files_total: 5, current_file: "a.raw" }));
    store.setAgentState("idle");
    let told = 0;
    const stop = useAppStore.subscribe(() => (told += 1));
    const before = useAppStore.getState();
    useAppStore.getState().applyProgress(progressOf({ queued: 1, files_done: 3, files_total: 5, current_file: "a.raw" }));
    useAppStore.getState().setAgentState("idle");
    expect(told).toBe(0);
    expect(useAppStore.getState()).toBe(before);

    useAppStore.getState().applyProgress(progressOf({ queued: 1, files_done: 4, files_total: 5, current_file: "b.raw" }));
    useAppStore.getState().setAgentState("working");
    expect(told).toBe(2);
    expect(useAppStore.getState()).toMatchObject({ uploadFilesDone: 4, currentFile: "b.raw", agentState: "working" });
    stop();
  });
});
