// What every end-to-end test shares: where the build's programs are, a private home for each test,
// waiting for a condition, an X server, and the start of the fake Tessara and of the desktop
// program itself.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const here = path.dirname(new URL(import.meta.url).pathname);
export const binDir = process.env.VELQUIN_BIN_DIR ?? path.resolve(here, '../../build/bin');
export const buildDir = process.env.VELQUIN_BUILD_DIR ?? path.resolve(binDir, '..');

// A build setting of the generated header both programs share.
export function buildSetting(name) {
  const header = fs.readFileSync(path.join(buildDir, 'generated/common/build_settings.hpp'), 'utf8');
  const match = header.match(new RegExp(`${name} = "([^"]*)"`));
  if (!match) throw new Error(`no build setting ${name}`);
  return match[1];
}

// HOME and the two XDG folders in a fresh temporary folder.
export function privateHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velquin-e2e-'));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    data: path.join(root, 'data'),
    config: path.join(root, 'config'),
  };
  for (const dir of [dirs.home, dirs.data, dirs.config]) fs.mkdirSync(dir);
  dirs.appData = path.join(dirs.data, buildSetting('identifier'));
  dirs.mcp = path.join(dirs.appData, 'mcp');
  dirs.endpointFile = path.join(dirs.mcp, 'endpoint.json');
  // The web view's helper processes may still write below it for a moment after the program
  // ended: whatever cannot be removed by then is left behind.
  dirs.remove = () => {
    try {
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {
      // left behind
    }
  };
  return dirs;
}

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks `check` until it gives a value, which it returns; fails after `timeoutMs`, naming `what`.
// When it waits for something a program does (`program`, as startInHome gives it), it fails at once
// should that program end first.
export async function waitFor(check, what, timeoutMs = 30_000, program = undefined) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    const { exitCode, signalCode } = program?.child ?? {};
    if (program && (exitCode !== null || signalCode !== null)) {
      throw new Error(`${path.basename(program.child.spawnfile)} ended (${signalCode ?? exitCode}) before ${what}: ${program.stderr}`);
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await pause(25);
  }
}

// How long the real program may take to come up and act at start: a web-view program on a loaded
// machine of two cores. A wait this long ends early when the program ends (waitFor's `program`).
export const STARTUP_MS = 180_000;

// The first line a child program writes (to its standard output unless told).
export function firstLine(child, input = child.stdout) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`exited with ${code} before it was ready`)));
  });
}

// A new X server of its own: Xvfb names a free display once it accepts connections. The server
// dies with this process, also when it is killed outright (a test's time limit). It never starts
// over when its last client leaves (-noreset): a program connecting in that moment is refused.
export async function startXvfb() {
  const args = ['--pdeathsig', 'KILL', 'Xvfb', '-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp',
    '-noreset'];
  const xvfb = spawn('setpriv', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let announced = '';
  const name = await new Promise((resolve, reject) => {
    xvfb.stdio[3].on('data', (chunk) => {
      announced += chunk;
      if (announced.includes('\n')) resolve(`:${announced.trim()}`);
    });
    xvfb.once('exit', () => reject(new Error('Xvfb ended before it was ready')));
  });
  const exited = new Promise((resolve) => xvfb.once('exit', resolve));
  return {
    name,
    stop: async () => {
      xvfb.kill('SIGTERM');
      await exited;
    },
  };
}

// The display of the real program: the test's own X server (tests/own_display.sh), or a new one
// when none is set.
export async function display() {
  if (process.env.DISPLAY) return { name: process.env.DISPLAY, stop: async () => {} };
  return startXvfb();
}

// The fake_tessara program started with `args`, once it has named the port it listens on;
// `exited` resolves when it has ended.
export async function spawnFake(args = []) {
  const child = spawn(path.join(binDir, 'fake_tessara'), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = Number.parseInt(await firstLine(child), 10);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { child, port, exited };
}

// The fake Tessara program; `base` is its public REST API, `control(path, init)` its control API.
export async function startFake() {
  const { child, port, exited } = await spawnFake();
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    base: `${origin}/v0`,
    async control(route, init = {}) {
      const response = await fetch(`${origin}/__fake/${route}`, init);
      return response.status === 204 ? null : response.json();
    },
    async script(routes) {
      await this.control('routes', { method: 'POST', body: JSON.stringify(routes) });
    },
    async requests() {
      return this.control('requests');
    },
    stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

// The environment entries that point a program at the private home.
export function homeEnv(dirs) {
  return { HOME: dirs.home, XDG_DATA_HOME: dirs.data, XDG_CONFIG_HOME: dirs.config };
}

// A program of the build in the private home, with `env` added and its standard input as told;
// `stdout` and `stderr` collect what it writes, `exited` resolves with its exit code and signal.
export function startInHome(name, dirs, env = {}, stdin = 'ignore') {
  const child = spawn(path.join(binDir, name), [], {
    env: { PATH: process.env.PATH, ...homeEnv(dirs), ...env },
    stdio: [stdin, 'pipe', 'pipe'],
  });
  const run = { child, stdout: '', stderr: '' };
  for (const stream of ['stdout', 'stderr']) {
    child[stream].setEncoding('utf8');
    child[stream].on('data', (chunk) => {
      run[stream] += chunk;
    });
  }
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return run;
}

// The desktop program itself in the private home, on display `displayName`, with `env` added.
// `stop()` sends SIGTERM and resolves with the exit code.
export function startProgram(dirs, displayName, env = {}) {
  const program = startInHome('velquin_uploader', dirs, {
    DISPLAY: displayName,
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    NO_AT_BRIDGE: '1',
    GSETTINGS_BACKEND: 'memory',
    // Drops must work on a machine whose disk has less than the full reserve free.
    VELQUIN_TEST_DISK_RESERVE: String(64 * 1024 * 1024),
    ...env,
  });
  program.stop = async () => {
    program.child.kill('SIGTERM');
    return (await program.exited).code;
  };
  return program;
}
