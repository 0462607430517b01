// Shared helpers of the agent-side end-to-end tests: a private home for each test, the agent
// access server hosted headless by build/bin/velquin_mcp_test_server, the discovery file it
// writes, and the real MCP client connected to it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const here = path.dirname(new URL(import.meta.url).pathname);
export const binDir = process.env.VELQUIN_BIN_DIR ?? path.resolve(here, '../../build/bin');
const buildDir = process.env.VELQUIN_BUILD_DIR ?? path.resolve(binDir, '..');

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
  dirs.remove = () => fs.rmSync(root, { recursive: true, force: true });
  return dirs;
}

export function writeSettings(dirs, settings) {
  fs.mkdirSync(dirs.mcp, { recursive: true });
  const text = typeof settings === 'string' ? settings : JSON.stringify(settings);
  fs.writeFileSync(path.join(dirs.mcp, 'settings.json'), text);
}

export async function waitFor(check, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Starts the headless server program in the private home. `stop()` ends it the way the
// desktop program exits (server stopped, discovery file deleted) and resolves with its exit code.
export function startServer(dirs, env = {}) {
  const child = spawn(path.join(binDir, 'velquin_mcp_test_server'), [], {
    env: {
      PATH: process.env.PATH,
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.data,
      XDG_CONFIG_HOME: dirs.config,
      ...env,
    },
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  const server = { child, stderr: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    server.stderr += chunk;
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  server.stop = () => {
    child.stdin.end();
    return exited;
  };
  return server;
}

// The discovery record once the server has written it.
export async function readEndpoint(dirs) {
  return waitFor(() => {
    try {
      return JSON.parse(fs.readFileSync(dirs.endpointFile, 'utf8'));
    } catch {
      return undefined;
    }
  }, 'endpoint.json');
}

export async function connectClient(endpoint, options = {}) {
  const transport = new StreamableHTTPClientTransport(new URL(endpoint.url), {
    requestInit: { headers: { Authorization: `Bearer ${endpoint.token}` } },
  });
  const client = new Client({ name: 'velquin-e2e', version: '1.0.0' }, options);
  await client.connect(transport);
  return { client, transport };
}

// One raw POST to the endpoint; resolves with status, headers and body text.
export async function post(endpoint, body, headers = {}) {
  const response = await fetch(endpoint.url, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${endpoint.token}`,
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      ...headers,
    },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: response.status, headers: response.headers, body: await response.text() };
}

// The payloads of a reply's "data:" lines.
export function dataLines(body) {
  return body
    .split('\n')
    .filter((line) => line.startsWith('data:'))
    .map((line) => line.slice(5).trim())
    .filter((line) => line.length > 0);
}

// The fake Tessara program; `base` is its public REST API, `control(path, init)` its control API.
export async function startFake() {
  const child = spawn(path.join(binDir, 'fake_tessara'), [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8');
    child.stdout.once('data', (line) => resolve(Number.parseInt(line, 10)));
    child.once('exit', (code) => reject(new Error(`fake_tessara ended with ${code}`)));
  });
  const origin = `http://127.0.0.1:${port}`;
  const exited = new Promise((resolve) => child.on('exit', resolve));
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

// A laboratory key whose middle part carries the claims.
export function labKey(claims) {
  return `hdr.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.sig`;
}

// The audit log's lines, parsed.
export function auditLines(dirs) {
  const file = path.join(dirs.mcp, 'audit.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line.length > 0)
    .map((line) => JSON.parse(line));
}

// A new X server of its own: Xvfb names a free display once it accepts connections. The server
// dies with this process, also when it is killed outright (a test's time limit).
export async function startXvfb() {
  const args = ['--pdeathsig', 'KILL', 'Xvfb', '-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'];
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

// The desktop program itself in the private home. `stop()` sends SIGTERM and resolves with the
// exit code.
export function startProgram(dirs, displayName, env = {}) {
  const child = spawn(path.join(binDir, 'velquin_uploader'), [], {
    env: {
      PATH: process.env.PATH,
      DISPLAY: displayName,
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.data,
      XDG_CONFIG_HOME: dirs.config,
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      NO_AT_BRIDGE: '1',
      GSETTINGS_BACKEND: 'memory',
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const program = { child, stderr: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    program.stderr += chunk;
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  program.stop = () => {
    child.kill('SIGTERM');
    return exited;
  };
  return program;
}

// The TCP ports on which a process listens, from its descriptors and /proc/net/tcp.
export function listeningPorts(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const match = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (match) inodes.add(match[1]);
    } catch {
      // the descriptor closed meanwhile
    }
  }
  const ports = [];
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields.length > 9 && fields[3] === '0A' && inodes.has(fields[9])) {
      ports.push(Number.parseInt(fields[1].split(':')[1], 16));
    }
  }
  return ports;
}

// The fake web app over https, with a certificate it made on start (`certificate` is its file):
// `env` points a test build of the program at it; `session(script)` scripts its session object;
// `script(routes)` scripts its routes as the fake Tessara's; `requests()` is its log;
// `tokenRequests()` the skipCache flags of the page's getToken calls.
export async function startWebApp() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velquin-webapp-'));
  const child = spawn(path.join(binDir, 'fake_tessara'), ['--web-app', folder], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8');
    child.stdout.once('data', (line) => resolve(Number.parseInt(line, 10)));
    child.once('exit', (code) => reject(new Error(`fake_tessara --web-app ended with ${code}`)));
  });
  const root = `https://127.0.0.1:${port}`;
  const certificate = path.join(folder, 'cert.pem');
  const ca = fs.readFileSync(certificate);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const call = (method, route, body) =>
    new Promise((resolve, reject) => {
      const request = https.request(`${root}${route}`, { method, ca }, (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => {
          text += chunk;
        });
        response.on('end', () => resolve({ status: response.statusCode, text }));
      });
      request.on('error', reject);
      if (body !== undefined) request.write(typeof body === 'string' ? body : JSON.stringify(body));
      request.end();
    });
  return {
    root,
    certificate,
    env: { VELQUIN_TEST_WEBAPP_ROOT: root, VELQUIN_TEST_WEBAPP_CA: certificate },
    async session(script) {
      const answer = await call('POST', '/__webapp/session', script);
      if (answer.status !== 204) throw new Error(`session script refused: ${answer.text}`);
    },
    async script(routes) {
      const answer = await call('POST', '/__fake/routes', routes);
      if (answer.status !== 204) throw new Error(`routes refused: ${answer.text}`);
    },
    async requests() {
      return JSON.parse((await call('GET', '/__fake/requests')).text);
    },
    async clearRequests() {
      await call('DELETE', '/__fake/requests');
    },
    async tokenRequests() {
      return (await this.requests()).filter((r) => r.path === '/__webapp/token').map((r) => r.query === 'skipCache=true');
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}
