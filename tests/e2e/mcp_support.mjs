// What the agent-side end-to-end tests share: the agent access server hosted headless by
// build/bin/velquin_mcp_test_server, the settings and discovery files, the audit log, and the real
// MCP client connected to it.
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { spawnFake, startInHome, STARTUP_MS, waitFor } from './support.mjs';

export function writeSettings(dirs, settings) {
  fs.mkdirSync(dirs.mcp, { recursive: true });
  const text = typeof settings === 'string' ? settings : JSON.stringify(settings);
  fs.writeFileSync(path.join(dirs.mcp, 'settings.json'), text);
}

// Starts the headless server program in the private home. `stop()` ends it the way the
// desktop program exits (server stopped, discovery file deleted) and resolves with its exit code.
export function startServer(dirs, env = {}) {
  const server = startInHome('velquin_mcp_test_server', dirs, env, 'pipe');
  server.stop = async () => {
    server.child.stdin.end();
    return (await server.exited).code;
  };
  // Whether a call waits for its confirmation, asked of the server itself.
  server.pending = async () => {
    const from = server.stdout.length;
    server.child.stdin.write('pending\n');
    const answer = await waitFor(() => server.stdout.slice(from).match(/^pending: (yes|no)$/m)?.[1], 'the pending answer');
    return answer === 'yes';
  };
  return server;
}

// The discovery record once the server has written it; `program`, when given, is the program that
// writes it at its start (the wait ends early should it end).
export async function readEndpoint(dirs, program = undefined) {
  return waitFor(() => {
    try {
      return JSON.parse(fs.readFileSync(dirs.endpointFile, 'utf8'));
    } catch {
      return undefined;
    }
  }, 'endpoint.json', program ? STARTUP_MS : 30_000, program);
}

export async function connectClient(endpoint, options = {}, info = { name: 'velquin-e2e', version: '1.0.0' }) {
  const transport = new StreamableHTTPClientTransport(new URL(endpoint.url), {
    requestInit: { headers: { Authorization: `Bearer ${endpoint.token}` } },
  });
  const client = new Client(info, options);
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
  const { child, port, exited } = await spawnFake(['--web-app', folder]);
  const root = `https://127.0.0.1:${port}`;
  const certificate = path.join(folder, 'cert.pem');
  const ca = fs.readFileSync(certificate);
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
