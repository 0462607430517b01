// What the tests that drive the real program's main window share: synthetic pointer and
// key input on the display, screenshots, the fixed places of the main view, the licence and key
// steps, and drops of files from another program.
import { execFile, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { binDir, buildDir, firstLine, pause, waitFor } from "./support.mjs";

const run = promisify(execFile);
export const ARTIFACTS = join(buildDir, "artifacts");
export const TITLE = "^Velquin Tessara Uploader$";

// Places in the main view, relative to its window: below the menu bar, the page's layout is fixed
// (a window of 500 by 600, fonts bundled with the page).
export const AT = {
  pageMargin: [4, 300],
  cardBottom: [250, 561],
  belowCard: [250, 567],
  firstHeaderLeft: [26, 105],
  firstHeaderTop: [250, 89],
  browseLicence: [82, 168],
  licencePath: [250, 172],
  licenceTooltip: [300, 115],
  keyField: [250, 242],
  // Toasts begin below the header row.
  toast: [25, 100],
  toastClose: [466, 100],
  destinationValidate: [358, 310],
  // Low and to the right in the zone, so that the drag's icon leaves the names in its middle free.
  dropZone: [420, 520],
  dropZoneInside: [60, 520],
  // Below the middle of the zone, where only a list of names reaches.
  dropZoneNames: [150, 485, 200, 30],
};

// Colours of the page, as pixel() gives them.
export const DARK = "38,38,38";
export const CARD_EDGE = "51,65,85";

export async function xdotool(...args) {
  const { stdout } = await run("xdotool", args);
  return stdout.trim();
}

// The first visible window whose name matches `pattern`, or nothing.
export async function visibleWindow(pattern) {
  const found = await xdotool("search", "--onlyvisible", "--name", pattern).catch(() => "");
  return found.split("\n").filter(Boolean)[0];
}

export async function mainWindow() {
  return waitFor(() => visibleWindow(TITLE), "the main window");
}

export async function click(window, [x, y]) {
  await xdotool("mousemove", "--window", window, String(x), String(y));
  await xdotool("click", "1");
}

export async function screenshot(window, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = join(ARTIFACTS, name);
  // Bounded: a screenshot of a window that goes away meanwhile would wait for ever, holding the display.
  await run("import", ["-window", window, file], { timeout: 30_000 });
  return file;
}

export async function pixel(file, x, y) {
  const channel = (c) => `%[fx:round(255*p{${x},${y}}.${c})]`;
  const { stdout } = await run("convert", [file, "-format", `${channel("r")},${channel("g")},${channel("b")}`, "info:"]);
  return stdout.trim();
}

// Waits for the page itself: the window shows the page's dark background from its first frame, before
// the page has loaded, so it is the card's edge that tells. Gives the screenshot that showed it.
export async function pageDrawn(window, name) {
  return waitFor(async () => {
    const file = await screenshot(window, name);
    return (await pixel(file, ...AT.cardBottom)) === CARD_EDGE ? file : null;
  }, "the page drawn");
}

// The licence file chosen through the picker, its path typed as a person does.
export async function chooseLicence(window, licence) {
  const pickerName = "^Select license file$";
  await click(window, AT.browseLicence);
  const picker = await waitFor(() => visibleWindow(pickerName), "the licence picker");
  await pause(500);
  await xdotool("windowfocus", "--sync", picker);
  await xdotool("key", "ctrl+l");
  await pause(300);
  await xdotool("type", "--delay", "20", licence);
  await pause(300);
  await xdotool("key", "Return");
  await waitFor(async () => !(await visibleWindow(pickerName)), "the picker to close");
}

// The configuration step as a person does it: the licence file through the picker, then the key
// pasted (with blanks around it) and validated.
export async function configure(window, { licence, key }) {
  await chooseLicence(window, licence);
  await click(window, AT.keyField);
  await xdotool("type", "--delay", "20", `  ${key}  `);
  await xdotool("key", "Tab", "Return");
}

// Starts a window of another program that offers `files` (paths, or file URIs) and carries a drag of
// them into the main window through its right edge, onto the drop zone, where the button stays down.
// The caller ends the source.
export async function dragOverZone(window, files) {
  const source = spawn(join(binDir, "front_drag_source"), files, {
    env: { ...process.env, FRONT_DRAG_SOURCE_AT: "700,100" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  try {
    await firstLine(source);
    const geometry = Object.fromEntries(
      (await xdotool("getwindowgeometry", "--shell", window)).split("\n").map((line) => line.split("=")),
    );
    const target = [Number(geometry.X) + AT.dropZone[0], Number(geometry.Y) + AT.dropZone[1]];
    // Small steps with time between them, so that each position reaches the window under the drag.
    await xdotool("mousemove", "790", "150", "mousedown", "1");
    for (let step = 1; step <= 12; step += 1) {
      const x = Math.round(790 + ((target[0] - 790) * step) / 12);
      const y = Math.round(150 + ((target[1] - 150) * step) / 12);
      await xdotool("mousemove", String(x), String(y));
      await pause(120);
    }
  } catch (error) {
    source.kill("SIGTERM");
    throw error;
  }
  return source;
}

// Drops `files` on the zone. The source hands the files over only after the drop: the caller ends it
// once the upload is seen.
export async function dropOnZone(window, files) {
  const source = await dragOverZone(window, files);
  try {
    await pause(400);
    await xdotool("mouseup", "1");
  } catch (error) {
    source.kill("SIGTERM");
    throw error;
  }
  return source;
}
