// What the tests that drive the real program's main window share: synthetic pointer and
// key input on the display, screenshots, the fixed places of the main view, the licence and key
// steps, and drops of files from another program.
import { execFile, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { basename, join } from "node:path";
import { promisify } from "node:util";
import { binDir, buildDir, STARTUP_MS, waitFor } from "./support.mjs";

const run = promisify(execFile);
export const ARTIFACTS = join(buildDir, "artifacts");
// The screenshots that the steps below take for themselves carry the name of the script that runs
// them: test files run side by side, and two that wrote one file would read each other's pictures,
// or one half written.
const SCRIPT = basename(process.argv[1] ?? "test", ".mjs").replace(/\.test$/, "");
const ownShot = (name) => `${SCRIPT}-${name}`;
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
// The drop zone with nothing over it, and the destination's Validate button ready for a click.
export const ZONE_IDLE = "44,59,68";
export const VALIDATE_READY = "152,209,245";
// The end of the chosen licence's path, in the licence row: light text once a path is shown.
export const LICENCE_PATH_END = [380, 165, 70, 16];

export async function xdotool(...args) {
  const { stdout } = await run("xdotool", args);
  return stdout.trim();
}

// The first visible window whose name matches `pattern`, or nothing.
export async function visibleWindow(pattern) {
  const found = await xdotool("search", "--onlyvisible", "--name", pattern).catch(() => "");
  return found.split("\n").filter(Boolean)[0];
}

// The main window; `program`, when given, is the program whose start shows it (the wait then
// allows for a slow start, and ends early should the program end).
export async function mainWindow(program = undefined) {
  return waitFor(() => visibleWindow(TITLE), "the main window", program ? STARTUP_MS : 30_000, program);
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

// What a screenshot shows, as a digest of its pixels.
async function picture(window, name) {
  const { stdout } = await run("identify", ["-format", "%#", await screenshot(window, name)]);
  return stdout.trim();
}

// Waits until `window` shows something other than `before` (when given) and then the same picture
// twice running: what it was doing is drawn. Gives that picture's digest.
export async function settled(window, name, before = undefined) {
  let last = before;
  let changed = before === undefined;
  return waitFor(async () => {
    const now = await picture(window, name);
    const rest = changed && now === last;
    changed ||= now !== before;
    last = now;
    return rest ? now : null;
  }, `${name} to come to rest`);
}

// How many pixels of a box of the screenshot are light, as text on the dark page is.
export async function lightPixels(file, [x, y, width, height]) {
  const { stdout } = await run("convert", [
    file, "-crop", `${width}x${height}+${x}+${y}`, "-colorspace", "Gray", "-threshold", "50%",
    "-format", "%[fx:round(mean*w*h)]", "info:",
  ]);
  return Number(stdout.trim());
}

// A screenshot once `place` (a point) shows `colour`, or `wanted(colour)` holds when it is a function.
export async function shotWhen(window, name, what, place, wanted, timeoutMs = 30_000) {
  const matches = typeof wanted === "function" ? wanted : (colour) => colour === wanted;
  return waitFor(async () => {
    const file = await screenshot(window, name);
    return matches(await pixel(file, ...place)) ? file : null;
  }, what, timeoutMs);
}

// Waits for the page itself: the window shows the page's dark background from its first frame, before
// the page has loaded, so it is the card's edge that tells. Gives the screenshot that showed it.
export async function pageDrawn(window, name, program = undefined) {
  return waitFor(async () => {
    const file = await screenshot(window, name);
    return (await pixel(file, ...AT.cardBottom)) === CARD_EDGE ? file : null;
  }, "the page drawn", program ? STARTUP_MS : 30_000, program);
}

// The licence file chosen through the picker, its path typed as a person does.
export async function chooseLicence(window, licence) {
  const pickerName = "^Select license file$";
  await click(window, AT.browseLicence);
  const picker = await waitFor(() => visibleWindow(pickerName), "the licence picker");
  // The picker lists its folder and moves its focus as it goes: each step waits until the picker
  // shows what the last one did and has come to rest.
  let shown = await settled(picker, ownShot("picker-open.png"));
  await xdotool("windowfocus", "--sync", picker);
  await xdotool("key", "ctrl+l");
  shown = await settled(picker, ownShot("picker-location.png"), shown);
  await xdotool("type", "--delay", "20", licence);
  await settled(picker, ownShot("picker-typed.png"), shown);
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
// Gives the source, whose `said(line)` tells whether it has printed that line; the caller ends it.
export async function dragOverZone(window, files) {
  const child = spawn(join(binDir, "front_drag_source"), files, {
    env: { ...process.env, FRONT_DRAG_SOURCE_AT: "700,100" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const source = { child, stdout: "", stderr: "", kill: (signal) => child.kill(signal) };
  for (const stream of ["stdout", "stderr"]) {
    child[stream].setEncoding("utf8");
    child[stream].on("data", (chunk) => {
      source[stream] += chunk;
    });
  }
  source.said = (line) => source.stdout.split("\n").includes(line);
  try {
    await waitFor(() => source.said("ready"), "the drag source shown", 30_000, source);
    const geometry = Object.fromEntries(
      (await xdotool("getwindowgeometry", "--shell", window)).split("\n").map((line) => line.split("=")),
    );
    const right = Number(geometry.X) + Number(geometry.WIDTH);
    const target = [Number(geometry.X) + AT.dropZone[0], Number(geometry.Y) + AT.dropZone[1]];
    await xdotool("mousemove", "790", "150", "mousedown", "1");
    // In steps from the source to the zone: the first position past the window's right edge is one
    // the window must answer, so that the drag enters there, at its edge.
    let entered = false;
    for (let step = 1; step <= 12; step += 1) {
      const x = Math.round(790 + ((target[0] - 790) * step) / 12);
      const y = Math.round(150 + ((target[1] - 150) * step) / 12);
      await xdotool("mousemove", String(x), String(y));
      if (!entered && x < right) {
        entered = true;
        await waitFor(() => source.said("accepted"), "the window to take the drag at its edge", 30_000, source);
      }
    }
  } catch (error) {
    source.kill("SIGTERM");
    throw error;
  }
  return source;
}

// Drops `files` on the zone, once the page shows the drag over it. The source hands the files over
// only after the drop: the caller ends it once the upload is seen.
export async function dropOnZone(window, files) {
  await shotWhen(window, ownShot("drop-zone-idle.png"), "the drop zone shown", AT.dropZoneInside, ZONE_IDLE);
  const source = await dragOverZone(window, files);
  try {
    await shotWhen(window, ownShot("drop-zone-dragged-over.png"), "the zone to show the drag over it",
      AT.dropZoneInside, (colour) => colour !== ZONE_IDLE);
    await xdotool("mouseup", "1");
  } catch (error) {
    source.kill("SIGTERM");
    throw error;
  }
  return source;
}
