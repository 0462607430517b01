// The soak: the real program for minutes on an X server of its own, with the stand-in engine beside
// it, the fake Tessara behind the test build's base URLs and agent access on through settings.json.
// The main view is configured as a person does it (licence, pasted key, destination); then, while
// the front end polls on its own, a file is dropped on the drop zone every few seconds and must
// reach the stand-in, and an MCP client calls tools without pause. At the end the program gets
// SIGTERM. It passes when the program lived throughout, exited 0 through its exit handler (the
// discovery file and the session folder gone, the engine stopped) and its memory at the end is
// within the bound of its memory after the first minute.
//
//   node tests/e2e/soak.mjs [minutes]        (VELQUIN_BIN_DIR: the build's bin folder)
//
// Prints its figures on standard output; exits 0 when it passed, 1 when not.
import fs from "node:fs";
import path from "node:path";
import { AT, click, configure, dropOnZone, mainWindow, pageDrawn, screenshot, shotWhen, VALIDATE_READY } from "./front_support.mjs";
import { connectClient, labKey, readEndpoint, writeSettings } from "./mcp_support.mjs";
import { pause, privateHome, startFake, startProgram, startXvfb, waitFor } from "./support.mjs";

const minutes = Number(process.argv[2] ?? 10);
// Memory is compared with the first minute's, so a run lasts longer than that.
if (!(minutes >= 2)) {
  console.error("usage: node soak.mjs [minutes], at least 2");
  process.exit(2);
}
const DROP_EVERY_MS = 5_000;
const SAMPLE_EVERY_MS = 15_000;
// The program's own memory at the end may exceed its memory after the first minute by this share
// and this many bytes at most: what a run of any length adds must stay small against what one
// minute of the same work already took.
const GROWTH_SHARE = 0.05;
const GROWTH_BYTES = 8 * 1024 * 1024;
const KEY = labKey({ facilityCode: "QMEU", laboratoryCode: "QMEU-L1" });

const failures = [];
const fail = (text) => {
  failures.push(text);
  if (text === "") return;
  console.error(`soak: ${text}`);
};
const mb = (bytes) => `${(bytes / 1024 / 1024).toFixed(1)} MB`;

// Resident memory of a process, and of it with its descendants (the web views' helper processes).
function rss(pid) {
  try {
    const line = fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+) kB$/m);
    return line ? Number(line[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const all = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      all.push(c);
      walk(c);
    }
  };
  walk(pid);
  return all;
}
function memory(pid) {
  const own = rss(pid);
  return { own, total: own + descendants(pid).reduce((sum, p) => sum + rss(p), 0) };
}

let streamStarted = 0;
let endTold = false;
// What ended the program, once, when it has ended.
function programEnd() {
  const { exitCode, signalCode } = program.child;
  if (exitCode === null && signalCode === null) return null;
  if (endTold) return "";
  endTold = true;
  const when = streamStarted ? ` after ${((Date.now() - streamStarted) / 60_000).toFixed(2)} minutes` : "";
  return `the program ended${when} (${signalCode ?? `exit ${exitCode}`}); its standard error:\n${program.stderr}`;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

const dirs = privateHome();
const uploaded = path.join(dirs.root, "uploaded");
const dataFolder = path.join(dirs.root, "runs");
const licence = path.join(dirs.root, "lab", "sync.lic");
for (const folder of [uploaded, dataFolder, path.dirname(licence)]) fs.mkdirSync(folder, { recursive: true });
fs.writeFileSync(licence, "licence\n");

let xvfb;
let fake;
let program;
let client;
const sources = new Set();

async function cleanUp() {
  for (const source of sources) source.kill("SIGKILL");
  await client?.close().catch(() => {});
  if (program && program.child.exitCode === null && program.child.signalCode === null) program.child.kill("SIGKILL");
  await fake?.stop().catch(() => {});
  await xvfb?.stop().catch(() => {});
  dirs.remove();
}
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => {
    cleanUp().finally(() => process.exit(1));
  });
}

// The session folder of this run and the engine's process id it records.
function sessionFolders() {
  const sessions = path.join(dirs.appData, "sessions");
  return fs.existsSync(sessions) ? fs.readdirSync(sessions).map((name) => path.join(sessions, name)) : [];
}
function enginePid() {
  for (const folder of sessionFolders()) {
    try {
      const pid = Number.parseInt(fs.readFileSync(path.join(folder, "engine.pid"), "utf8"), 10);
      if (pid > 0) return pid;
    } catch {
      // not written yet
    }
  }
  return 0;
}

async function setUp() {
  xvfb = await startXvfb();
  process.env.DISPLAY = xvfb.name;
  fake = await startFake();
  writeSettings(dirs, { enabled: true, ever_enabled: true, mode: "read_only" });
  program = startProgram(dirs, xvfb.name, {
    VELQUIN_TEST_API_BASE: fake.base,
    VELQUIN_TEST_WEBAPP_ROOT: fake.origin,
    VELQUIN_SYNC_COPY_TO: uploaded,
    VELQUIN_SYNC_SETTLE_MS: "200",
  });
  const window = await mainWindow(program);
  await pageDrawn(window, "soak-start.png", program);
  await configure(window, { licence, key: KEY });
  await waitFor(
    async () => (await fake.requests()).some((r) => r.method === "GET" && r.path.startsWith("/v0/projects/")),
    "the project read with the pasted key",
  );
  await shotWhen(window, "soak-destination.png", "the destination's Validate button", AT.destinationValidate, VALIDATE_READY);
  await click(window, AT.destinationValidate);
  await waitFor(() => enginePid() > 0, "the engine to be configured", 60_000);
  const endpoint = await readEndpoint(dirs, program);
  ({ client } = await connectClient(endpoint));
  return window;
}

// Tool calls without pause, in turn: what the uploader reports of the key and the engine, the
// laboratory read with the key, the route search, and a session tool, which nobody signed in to:
// each must come back with its own kind of answer, a result or that refusal.
async function callTools(until, counts) {
  const calls = [
    { name: "local_get_uploader_status", args: {} },
    { name: "tessara_get_lab_status", args: {} },
    { name: "tessara_find_routes", args: { query: "projects" } },
    { name: "tessara_whoami", args: {}, refused: /^MCP error -32600: Not signed in to Tessara/ },
  ];
  for (let i = 0; Date.now() < until; i += 1) {
    const call = calls[i % calls.length];
    let answer;
    try {
      const result = await client.callTool({ name: call.name, arguments: call.args });
      answer = !call.refused && result.isError === false && result.content?.[0]?.type === "text";
    } catch (error) {
      answer = !!call.refused && call.refused.test(error.message);
      if (!answer) {
        fail(programEnd() ?? `tool ${call.name} got no answer: ${error.message}`);
        return;
      }
    }
    if (!answer) {
      fail(`tool ${call.name} did not answer as it should`);
      return;
    }
    counts.tools += 1;
    await pause(250);
  }
}

// A new file dropped on the zone every few seconds; each must reach the stand-in.
async function dropFiles(window, until, counts) {
  for (let n = 1; Date.now() < until; n += 1) {
    const started = Date.now();
    const name = `soak-${n}.raw`;
    const file = path.join(dataFolder, name);
    fs.writeFileSync(file, `dropped file ${n}\n`);
    let source;
    try {
      source = await dropOnZone(window, [file]);
      sources.add(source);
      await waitFor(
        () => fs.readdirSync(uploaded, { recursive: true }).some((entry) => String(entry).endsWith(name)),
        `the stand-in to upload ${name}`,
      );
      counts.drops += 1;
    } catch (error) {
      fail(programEnd() ?? error.message);
      return;
    } finally {
      source?.kill("SIGTERM");
      sources.delete(source);
    }
    await pause(Math.max(0, DROP_EVERY_MS - (Date.now() - started)));
  }
}

async function main() {
  const window = await setUp();
  // The minutes count from here, once the main view is configured and the engine runs.
  const started = Date.now();
  streamStarted = started;
  const pid = program.child.pid;
  const until = started + minutes * 60_000;
  const counts = { tools: 0, drops: 0 };
  let oneMinute;
  let peak = { own: 0, total: 0 };
  const watch = (async () => {
    for (let sampled = 0; Date.now() < until && failures.length === 0; await pause(1000)) {
      const ended = programEnd();
      if (ended) return fail(ended);
      if (Date.now() - sampled < SAMPLE_EVERY_MS) continue;
      sampled = Date.now();
      const now = memory(pid);
      peak = { own: Math.max(peak.own, now.own), total: Math.max(peak.total, now.total) };
      if (!oneMinute && Date.now() - started >= 60_000) oneMinute = now;
    }
  })();
  await Promise.all([watch, callTools(until, counts), dropFiles(window, until, counts)]);
  if (failures.length > 0) return;

  const end = memory(pid);
  await screenshot(window, "soak-end.png");
  const engine = enginePid();
  const code = await Promise.race([program.stop(), pause(30_000).then(() => "no exit within 30 s")]);
  const elapsed = (Date.now() - started) / 60_000;
  const left = sessionFolders();
  const bound = oneMinute.own * (1 + GROWTH_SHARE) + GROWTH_BYTES;

  console.log(`soak: ${elapsed.toFixed(1)} minutes of drops and tool calls, the program alive throughout`);
  console.log(
    `soak: answered ${counts.tools} tool calls and ${counts.drops} drops (each uploaded by the stand-in), ` +
      `besides the front end's own polling`,
  );
  console.log(
    `soak: memory of the program ${mb(oneMinute.own)} at one minute, ${mb(end.own)} at the end ` +
      `(bound ${mb(bound)}, peak ${mb(peak.own)}); with its web processes ${mb(oneMinute.total)} and ${mb(end.total)}`,
  );
  if (code !== 0) fail(`the program exited with ${code} after SIGTERM:\n${program.stderr}`);
  if (fs.existsSync(dirs.endpointFile)) fail("the discovery file is still there");
  if (left.length > 0) fail(`the session folder is still there: ${left.join(", ")}`);
  if (engine > 0 && alive(engine)) fail(`the engine (pid ${engine}) still runs`);
  if (end.own > bound) fail(`memory grew from ${mb(oneMinute.own)} to ${mb(end.own)}, beyond ${mb(bound)}`);
  if (counts.drops === 0 || counts.tools === 0) fail("the stream of drops and tool calls did not run");
  if (failures.length === 0) console.log("soak: exited 0 through its exit handler: discovery file, session folder and engine gone");
}

let status = 1;
try {
  await main();
  status = failures.length === 0 ? 0 : 1;
} catch (error) {
  fail(`${error.stack ?? error}${program ? `\nprogram's standard error:\n${program.stderr}` : ""}`);
} finally {
  await cleanUp();
}
console.log(status === 0 ? "soak: passed" : `soak: FAILED (${failures.length})`);
process.exit(status);
