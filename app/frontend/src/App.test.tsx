import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { App, viewFor } from "./App";
import { core } from "./test/fakeIpc";

vi.mock("./ipc", () => import("./test/fakeIpc"));

describe("viewFor", () => {
  it.each([
    ["#agent", "agent"],
    ["", "main"],
    ["#", "main"],
    ["#agents", "main"],
    ["#Agent", "main"],
    ["#main", "main"],
  ])("the hash %j gives the %s view", (hash, view) => {
    expect(viewFor(hash)).toBe(view);
  });
});

describe("App", () => {
  beforeEach(() => core.reset());

  it("shows nothing of the main view and calls nothing of it in the agent window", async () => {
    render(<App view="agent" />);
    await act(async () => {});
    expect(screen.queryByText("Configuration")).not.toBeInTheDocument();
    expect(core.calls("get_daemon_progress")).toHaveLength(0);
    expect(core.calls("get_api_key_status")).toHaveLength(0);
  });

  it("shows the main view with its three steps in the main window", async () => {
    render(<App view="main" />);
    await act(async () => {});
    expect(screen.getByText("Configuration")).toBeInTheDocument();
    expect(screen.getByText("Tessara Destination")).toBeInTheDocument();
    expect(screen.getByText("Local Data Source")).toBeInTheDocument();
    expect(screen.getByAltText("Velquin Tessara")).toHaveAttribute("src", "/logo.svg");
  });
});
