import { describe, expect, it } from "vitest";
import { formatClock, formatRate, messageOf, truncateStart } from "./format";

describe("formatRate", () => {
  it.each([
    [0, "0 B/s"],
    [-5, "0 B/s"],
    [Infinity, "0 B/s"],
    [-Infinity, "0 B/s"],
    [NaN, "0 B/s"],
    [999, "999 B/s"],
    [999.4, "999 B/s"],
    [1000, "1.0 KB/s"],
    [1234567, "1.2 MB/s"],
    [2.5e9, "2.5 GB/s"],
    [5e15, "5000.0 TB/s"],
  ])("%s gives %s", (rate, text) => {
    expect(formatRate(rate)).toBe(text);
  });
});

describe("truncateStart", () => {
  const fortyFive = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHI";
  const smileys = "😀😁😂🤣😃😄😅😆"; // eight characters outside the basic plane, sixteen UTF-16 units

  it.each([
    ["a text of 45 characters at 40", fortyFive, 40, `…${fortyFive.slice(-39)}`],
    ["a text at its length", "abc", 3, "abc"],
    ["a shorter text", "ab", 3, "ab"],
    ["max 1", "abc", 1, "…"],
    ["max 0", "abc", 0, ""],
    ["a negative max", "abc", -2, ""],
    ["the empty text", "", 5, ""],
    ["astral characters kept whole", smileys, 4, "…😄😅😆"],
    ["astral characters that fit, counted as characters", smileys, 8, smileys],
    ["an astral character at the cut", "C:/data/🧪/run-1.raw", 12, "…🧪/run-1.raw"],
  ])("%s", (_case, text, max, expected) => {
    const result = truncateStart(text, max);
    expect(result).toBe(expected);
    // No half of a surrogate pair is left at the cut.
    expect(result).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
  });
});

describe("messageOf", () => {
  it.each([
    ["a string as it is", "Command x not found", "Command x not found"],
    ["an error's message", new Error("boom"), "boom"],
    ["an error record's message", { kind: "OFFLINE", retryable: true, message: "Tessara cannot be reached.", hint: "Check the network." }, "Tessara cannot be reached."],
    ["an object without a message", { kind: "X" }, "[object Object]"],
    ["an object with an empty message", { message: "" }, "[object Object]"],
    ["an object whose message is no string", { message: 5 }, "[object Object]"],
    ["an error without a message", new Error(""), "Error"],
    ["a number", 42, "42"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
  ])("%s", (_case, error, expected) => {
    expect(messageOf(error)).toBe(expected);
  });
});

describe("formatClock", () => {
  it("gives hours and minutes of the local time of day", () => {
    const instant = new Date(2024, 4, 6, 9, 5).getTime();
    expect(formatClock(instant)).toBe(new Date(instant).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" }));
    expect(formatClock(instant)).toMatch(/09.05/);
  });

  it.each([NaN, Infinity, 8.64e15 + 1])("gives the empty text for the invalid instant %s", (instant) => {
    expect(formatClock(instant)).toBe("");
  });
});
