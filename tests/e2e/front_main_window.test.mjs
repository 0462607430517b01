// The main window of the real program, with the stand-in engine beside it
// and the fake Tessara behind the test build's base URLs: it shows the main view, a pasted key is
// validated against the fake, files dropped from another window (one with a name that is not
// UTF-8) reach staging and the stand-in, and the stored licence path brings the destination back
// after a restart. It drives the window with synthetic pointer and key input, so it runs on an X
// server of its own.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  AT,
  BIN,
  click,
  configure,
  dropOnZone,
  firstLine,
  mainWindow,
  pause,
  pixel,
  screenshot,
  waitFor,
} from "./front_support.mjs";
import { display } from "./mcp_support.mjs";

const KEY = "tk_front_e2e_4f9c";

const scratch = mkdtempSync(join(tmpdir(), "front-e2e-"));
const home = join(scratch, "home");
const uploaded = join(scratch, "uploaded");
const licence = join(scratch, "lab", "sync.lic");
const data = join(scratch, "data", "run-7.raw");
let xvfb;
let fake;
let fakeBase;
let app;

function startApp() {
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(scratch, "data-home"),
    XDG_CONFIG_HOME: join(scratch, "config-home"),
    VELQUIN_TEST_API_BASE: `${fakeBase}/v0`,
    VELQUIN_TEST_WEBAPP_ROOT: fakeBase,
    VELQUIN_SYNC_COPY_TO: uploaded,
    VELQUIN_SYNC_SETTLE_MS: "200",
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
    NO_AT_BRIDGE: "1",
    GSETTINGS_BACKEND: "memory",
  };
  delete env.VELQUIN_API_KEY;
  const child = spawn(join(BIN, "velquin_uploader"), [], { env, stdio: ["ignore", "ignore", "pipe"] });
  child.stderrText = "";
  child.stderr.on("data", (chunk) => (child.stderrText += chunk));
  child.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

async function stopApp() {
  if (!app || app.exitCode !== null) return;
  app.kill("SIGTERM");
  const { code } = await app.exited;
  assert.equal(code, 0, app.stderrText);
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
  mkdirSync(join(scratch, "lab"), { recursive: true });
  mkdirSync(join(scratch, "data"), { recursive: true });
  writeFileSync(licence, "licence\n");
  writeFileSync(data, "raw data of run 7\n");
  fake = spawn(join(BIN, "fake_tessara"), [], { stdio: ["ignore", "pipe", "inherit"] });
  fakeBase = `http://127.0.0.1:${await firstLine(fake)}`;
  app = startApp();
});

after(async () => {
  await stopApp().catch(() => {});
  fake?.kill("SIGTERM");
  await xvfb?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

test("the main window shows the main view", async () => {
  const window = await mainWindow();
  const shot = await waitFor("the page drawn in its dark theme", async () => {
    const file = await screenshot(window, "front-main-window.png");
    return (await pixel(file, ...AT.pageMargin)) === "38,38,38" ? file : null;
  });
  assert.ok(existsSync(shot));
});

test("a pasted key is validated and the destination comes from the fake", async () => {
  const window = await mainWindow();
  await configure(window, { licence, key: KEY });

  const project = await waitFor("the project read with the pasted key", async () =>
    (await requests()).find((r) => r.method === "GET" && r.path.startsWith("/v0/projects/")),
  );
  assert.equal(header(project, "Authorization"), `Bearer ${KEY}`);
  assert.match(readFileSync(join(home, ".tessara", "env"), "utf8"), new RegExp(`=${KEY}$`, "m"));
  await pause(500);
  await screenshot(window, "front-destination.png");
});

test("a file dropped on the zone reaches staging and the stand-in engine", async () => {
  const window = await mainWindow();
  await click(window, AT.destinationValidate);
  await waitFor("the engine to be configured", async () => {
    const logs = join(home, ".tessara", "logs");
    if (!existsSync(logs)) return false;
    return readdirSync(logs).some((session) => {
      const out = join(logs, session, "engine.stdout.log");
      return existsSync(out) && readFileSync(out, "utf8").includes("received configuration");
    });
  });

  const source = await dropOnZone(window, [data]);
  try {
    const copy = await waitFor("the stand-in to upload the dropped file", async () => {
      const found = readdirSync(uploaded, { recursive: true }).find((name) => String(name).endsWith("run-7.raw"));
      return found && join(uploaded, String(found));
    });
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
  const folder = join(scratch, "data");
  const name = Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x2e, 0x74, 0x78, 0x74]); // "caf\xE9.txt"
  writeFileSync(Buffer.concat([Buffer.from(`${folder}/`), name]), "latin-1 named data\n");
  // A command line carries no such bytes here: the source takes the file's URI instead.
  const source = await dropOnZone(window, [`file://${encodeURI(folder)}/caf%E9.txt`]);
  try {
    const copy = await waitFor("the stand-in to upload the file under its own bytes", async () => {
      // A dropped file is staged, and copied by the stand-in, at the top of its folder.
      const found = readdirSync(uploaded, { encoding: "buffer" }).find((entry) => entry.equals(name));
      return found && Buffer.concat([Buffer.from(`${uploaded}/`), found]);
    });
    assert.equal(readFileSync(copy, "utf8"), "latin-1 named data\n");
    assert.equal(app.exitCode, null, app.stderrText);
  } finally {
    source.kill("SIGTERM");
  }
  await screenshot(window, "front-after-latin1-drop.png");
});

test("the stored licence path and the saved key bring the destination back after a restart", async () => {
  await stopApp();
  await fetch(`${fakeBase}/__fake/requests`, { method: "DELETE" });
  app = startApp();
  const window = await mainWindow();
  const location = await waitFor("the automatic validation at start", async () =>
    (await requests()).find((r) => r.method === "GET" && r.path === "/v0/lab/upload-location"),
  );
  assert.equal(header(location, "Authorization"), `Bearer ${KEY}`);
  await waitFor("the project read again", async () => (await requests()).some((r) => r.path.startsWith("/v0/projects/")));
  await pause(500);
  await screenshot(window, "front-after-restart.png");
});
