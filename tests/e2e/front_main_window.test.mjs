// The main window of the real program, with the stand-in engine beside it
// and the fake Tessara behind the test build's base URLs: it shows the main view dark from its first
// paint, the keyboard reaches a step header whose focus ring shows whole, a long licence path keeps
// its file name, a pasted key is validated against the fake (after a long error shown whole), a drag
// names its files over the drop zone, files dropped from another window (one with a name that is not
// UTF-8) reach staging and the stand-in, and the stored licence path brings the destination back
// after a restart. It drives the window with synthetic pointer and key input, so it runs on an X
// server of its own. Its screenshots stay in build/artifacts.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  AT,
  chooseLicence,
  DARK,
  click,
  dragOverZone,
  dropOnZone,
  LICENCE_PATH_END,
  lightPixels,
  mainWindow,
  pageDrawn,
  pixel,
  screenshot,
  shotWhen,
  xdotool,
  ZONE_IDLE,
} from "./front_support.mjs";
import { display, privateHome, startFake, startProgram, STARTUP_MS, waitFor } from "./support.mjs";

const KEY = "tk_front_e2e_4f9c";

const TOAST_ERROR_BG = "69,14,14";
// The toolkit's focus ring.
const RING = "161,161,170";

const dirs = privateHome();
const scratch = dirs.root;
const home = dirs.home;
const uploaded = join(scratch, "uploaded");
// Long enough that the row cannot show it whole.
const licenceFolder = join(scratch, "lab", "instruments", "mass-spectrometry", "orbitrap-exploris-480", "licences");
const licence = join(licenceFolder, "orbitrap-sync.lic");
const data = join(scratch, "runs", "run-7.raw");
const dragged = [1, 2, 3, 4, 5].map((n) => join(scratch, "runs", `sample-${n}.raw`));
let xvfb;
let fake;
let fakeBase;
let app;

function startApp() {
  return startProgram(dirs, xvfb.name, {
    VELQUIN_TEST_API_BASE: `${fakeBase}/v0`,
    VELQUIN_TEST_WEBAPP_ROOT: fakeBase,
    VELQUIN_SYNC_COPY_TO: uploaded,
    VELQUIN_SYNC_SETTLE_MS: "200",
  });
}

async function stopApp() {
  if (!app || app.child.exitCode !== null) return;
  assert.equal(await app.stop(), 0, app.stderr);
}

// Answers a route of the fake as told, until told otherwise.
async function script(route) {
  const answer = await fetch(`${fakeBase}/__fake/routes`, { method: "POST", body: JSON.stringify({ method: "GET", ...route }) });
  assert.equal(answer.status, 204);
}

// The active project the fake names, as it describes it.
async function projectOfTheFake() {
  const headers = { Authorization: `Bearer ${KEY}` };
  const id = await (await fetch(`${fakeBase}/v0/lab/upload-location`, { headers })).json();
  const project = await (await fetch(`${fakeBase}/v0/projects/${encodeURIComponent(id)}`, { headers })).json();
  await fetch(`${fakeBase}/__fake/requests`, { method: "DELETE" });
  return project;
}

async function requests() {
  const answer = await fetch(`${fakeBase}/__fake/requests`);
  return answer.json();
}

function header(request, name) {
  return request.headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];
}

before(async () => {
  xvfb = await display();
  process.env.DISPLAY = xvfb.name;
  mkdirSync(home, { recursive: true });
  mkdirSync(uploaded, { recursive: true });
  mkdirSync(licenceFolder, { recursive: true });
  mkdirSync(join(scratch, "runs"), { recursive: true });
  writeFileSync(licence, "licence\n");
  writeFileSync(data, "raw data of run 7\n");
  for (const file of dragged) writeFileSync(file, "sample\n");
  fake = await startFake();
  fakeBase = fake.origin;
  app = startApp();
});

after(async () => {
  await stopApp().catch(() => {});
  await fake?.stop();
  await xvfb?.stop();
  dirs.remove();
});

test("the main window shows the main view, dark from its first paint", async () => {
  const window = await mainWindow(app);
  // Until the window has drawn anything the X server shows black; the first frame it draws, page
  // loaded or not, must be the page's dark background and never white.
  const first = await waitFor(async () => {
    const file = await screenshot(window, "front-first-paint.png");
    return (await pixel(file, ...AT.pageMargin)) !== "0,0,0" ? file : null;
  }, "the window's first frame", STARTUP_MS, app);
  assert.equal(await pixel(first, ...AT.pageMargin), DARK);
  const shot = await pageDrawn(window, "front-main-window.png", app);
  // The card ends above the status bar.
  assert.equal(await pixel(shot, ...AT.belowCard), DARK);
});

test("the keyboard reaches the first step's header, whose focus ring is drawn whole", async () => {
  const window = await mainWindow();
  // Keys reach the window under the pointer. The agent chip comes first, then the header.
  await xdotool("mousemove", "--window", window, ...AT.pageMargin.map(String));
  await xdotool("key", "Tab", "Tab");
  const shot = await waitFor(async () => {
    const file = await screenshot(window, "front-focused-step-header.png");
    return (await pixel(file, ...AT.firstHeaderLeft)) === RING ? file : null;
  }, "the focus ring beside the first step's header");
  // The panel's frame clips what lies outside it: the ring shows on the sides and on top too.
  assert.equal(await pixel(shot, ...AT.firstHeaderTop), RING);
});

test("a pasted key is validated and the destination comes from the fake", async () => {
  const window = await mainWindow();
  await chooseLicence(window, licence);

  // The path keeps its file name in view; its tooltip, with the whole path, leaves the key field free.
  const plain = await waitFor(async () => {
    const file = await screenshot(window, "front-licence-chosen.png");
    return (await lightPixels(file, LICENCE_PATH_END)) > 100 ? file : null;
  }, "the chosen path shown");
  const beside = await pixel(plain, ...AT.licenceTooltip);
  await xdotool("mousemove", "--window", window, ...AT.licencePath.map(String));
  const hovered = await waitFor(async () => {
    const file = await screenshot(window, "front-licence-path.png");
    return (await pixel(file, ...AT.licenceTooltip)) !== beside ? file : null;
  }, "the path's tooltip");
  assert.equal(await pixel(hovered, ...AT.keyField), await pixel(plain, ...AT.keyField));

  // A project read that fails with a long message: the toast shows it whole.
  const project = await projectOfTheFake();
  await script({ path: `/v0/projects/${project.id}`, status: 403, json: { message: "Missing Authentication Token" } });
  await click(window, AT.keyField);
  await xdotool("type", "--delay", "20", `  ${KEY}  `);
  await xdotool("key", "Return");
  const refused = await waitFor(
    async () => (await requests()).find((r) => r.method === "GET" && r.path.startsWith("/v0/projects/")),
    "the project read with the pasted key",
  );
  assert.equal(header(refused, "Authorization"), `Bearer ${KEY}`);
  assert.match(readFileSync(join(home, ".tessara", "env"), "utf8"), new RegExp(`=${KEY}$`, "m"));
  await waitFor(async () => {
    const file = await screenshot(window, "front-toast-long-message.png");
    return (await pixel(file, ...AT.toast)) === TOAST_ERROR_BG;
  }, "the toast");

  // Enter in the emptied key field validates again with the saved key.
  await script({ path: `/v0/projects/${project.id}`, status: 200, json: project });
  await xdotool("key", "Return");
  await waitFor(
    async () => (await requests()).filter((r) => r.method === "GET" && r.path.startsWith("/v0/projects/")).length === 2,
    "a second project read",
  );
  await click(window, AT.toastClose);
  await waitFor(async () => {
    const file = await screenshot(window, "front-destination.png");
    return (await pixel(file, ...AT.toast)) !== TOAST_ERROR_BG;
  }, "the toast closed");
});

test("a drag that enters at the window's edge names its files over the drop zone", async () => {
  const window = await mainWindow();
  await click(window, AT.destinationValidate);
  await waitFor(async () => {
    const logs = join(home, ".tessara", "logs");
    if (!existsSync(logs)) return false;
    return readdirSync(logs).some((session) => {
      const out = join(logs, session, "engine.stdout.log");
      return existsSync(out) && readFileSync(out, "utf8").includes("received configuration");
    });
  }, "the engine to be configured");
  const idle = ZONE_IDLE;
  await shotWhen(window, "front-source-step.png", "the source step with its drop zone", AT.dropZoneInside, idle);

  const source = await dragOverZone(window, dragged);
  try {
    const shot = await waitFor(async () => {
      const file = await screenshot(window, "front-drag-five-files.png");
      return (await pixel(file, ...AT.dropZoneInside)) !== idle && (await lightPixels(file, AT.dropZoneNames)) > 0
        ? file
        : null;
    }, "the zone to show the drag over it");
    assert.ok((await lightPixels(shot, AT.dropZoneNames)) > 50, "the zone names the dragged files");
    // Back over the source, where nothing takes the files: the page lets the drag go, which then
    // ends there without a drop.
    await xdotool("mousemove", "790", "150");
    await waitFor(async () => {
      const file = await screenshot(window, "front-drag-left.png");
      return (await pixel(file, ...AT.dropZoneInside)) === idle;
    }, "the page to let the drag go");
    await xdotool("mouseup", "1");
    await waitFor(() => source.said("ended"), "the drag to end", 30_000, source);
  } finally {
    source.kill("SIGTERM");
  }
  const ended = await screenshot(window, "front-drag-ended.png");
  assert.equal(await pixel(ended, ...AT.dropZoneInside), idle);
  assert.equal(await lightPixels(ended, AT.dropZoneNames), 0);
});

test("a file dropped on the zone reaches staging and the stand-in engine", async () => {
  const window = await mainWindow();
  const source = await dropOnZone(window, [data]);
  try {
    const copy = await waitFor(async () => {
      const found = readdirSync(uploaded, { recursive: true }).find((name) => String(name).endsWith("run-7.raw"));
      return found && join(uploaded, String(found));
    }, "the stand-in to upload the dropped file");
    assert.equal(readFileSync(copy, "utf8"), "raw data of run 7\n");
  } finally {
    source.kill("SIGTERM");
  }
  await screenshot(window, "front-after-drop.png");
});

// Linux file names are bytes: a name in Latin-1 is a legal one, and the program takes it like any
// other, to the engine under its exact bytes.
test("a file whose name is not UTF-8, dropped on the zone, reaches the stand-in under its own name", async () => {
  const window = await mainWindow();
  const folder = join(scratch, "runs");
  const name = Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x2e, 0x74, 0x78, 0x74]); // "caf\xE9.txt"
  writeFileSync(Buffer.concat([Buffer.from(`${folder}/`), name]), "latin-1 named data\n");
  // A command line carries no such bytes here: the source takes the file's URI instead.
  const source = await dropOnZone(window, [`file://${encodeURI(folder)}/caf%E9.txt`]);
  try {
    const copy = await waitFor(async () => {
      // A dropped file is staged, and copied by the stand-in, at the top of its folder.
      const found = readdirSync(uploaded, { encoding: "buffer" }).find((entry) => entry.equals(name));
      return found && Buffer.concat([Buffer.from(`${uploaded}/`), found]);
    }, "the stand-in to upload the file under its own bytes");
    assert.equal(readFileSync(copy, "utf8"), "latin-1 named data\n");
    assert.equal(app.child.exitCode, null, app.stderr);
  } finally {
    source.kill("SIGTERM");
  }
  await screenshot(window, "front-after-latin1-drop.png");
});

test("the stored licence path and the saved key bring the destination back after a restart", async () => {
  await stopApp();
  await fetch(`${fakeBase}/__fake/requests`, { method: "DELETE" });
  app = startApp();
  const window = await mainWindow(app);
  const location = await waitFor(
    async () => (await requests()).find((r) => r.method === "GET" && r.path === "/v0/lab/upload-location"),
    "the automatic validation at start",
  );
  assert.equal(header(location, "Authorization"), `Bearer ${KEY}`);
  await waitFor(async () => (await requests()).some((r) => r.path.startsWith("/v0/projects/")), "the project read again");
  await pageDrawn(window, "front-after-restart.png", app);
});
