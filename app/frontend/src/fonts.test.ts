import { loadFirstFaces } from "./fonts";

describe("loadFirstFaces", () => {
  it("asks for each weight of the first screen with a Latin sample", () => {
    const load = vi.fn(() => Promise.resolve([] as FontFace[]));
    loadFirstFaces({ load });
    expect(load.mock.calls).toEqual([
      ['400 16px "Source Sans 3"', "A"],
      ['600 16px "Source Sans 3"', "A"],
      ['700 16px "Source Sans 3"', "A"],
    ]);
  });

  it("handles a face that fails to load, and does nothing without a font set", () => {
    const failed = Promise.reject(new Error("network"));
    const handled = vi.spyOn(failed, "catch");
    loadFirstFaces({ load: () => failed });
    expect(handled).toHaveBeenCalledTimes(3);
    expect(() => loadFirstFaces(undefined)).not.toThrow();
  });
});
