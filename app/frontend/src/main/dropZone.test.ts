import { describe, expect, it } from "vitest";
import { draggedNames, hitTest, seedProgress } from "./dropZone";

describe("hitTest", () => {
  const box = { left: 10, top: 20, right: 110, bottom: 220, width: 100 };
  it.each([
    ["inside", box, { x: 50, y: 50 }, 1, true],
    ["on the top left corner", box, { x: 10, y: 20 }, 1, true],
    ["on the bottom right corner", box, { x: 110, y: 220 }, 1, true],
    ["just left", box, { x: 9.9, y: 50 }, 1, false],
    ["just below", box, { x: 50, y: 220.5 }, 1, false],
    ["physical pixels at ratio 2", box, { x: 220, y: 440 }, 2, true],
    ["physical pixels at ratio 2, outside", box, { x: 222, y: 440 }, 2, false],
    ["an unknown ratio counts as 1", box, { x: 110, y: 220 }, undefined, true],
    ["a box of width 0", { ...box, right: 10, width: 0 }, { x: 10, y: 50 }, 1, false],
    ["no zone", null, { x: 0, y: 0 }, 1, false],
  ])("%s", (_case, zone, position, ratio, expected) => {
    expect(hitTest(zone, position, ratio)).toBe(expected);
  });
});

describe("draggedNames", () => {
  it("takes the last component, reading back slashes as separators", () => {
    expect(draggedNames(["/home/lab/run 1/a.raw", "C:\\data\\b.raw", "/data/folder/", "plain"])).toEqual([
      "a.raw",
      "b.raw",
      "folder",
      "plain",
    ]);
  });
});

describe("seedProgress", () => {
  it.each([
    [0, 0, 0, 0],
    [10, 10, 0, 0],
    [10, 4, 6, 60],
    [3, 1, 2, 67],
    [10, 0, 10, 100],
    [10, 12, 0, 0],
  ])("of %i files with %i still queued is %i done, %i %%", (total, queued, done, percent) => {
    expect(seedProgress({ seed_total: total, seed_queued: queued })).toEqual({ done, percent });
  });
});
