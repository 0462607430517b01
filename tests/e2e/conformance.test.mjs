// The official MCP conformance runner against the desktop program's agent access endpoint, every
// server scenario as conformance_scenarios.md sorts it. The runner cannot send the bearer token, so
// a small loopback relay adds it; the runner needs a newer Node.js than the machine's, which comes
// pinned from the npm registry and serves the peer tools alone.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { readEndpoint, writeSettings } from './mcp_support.mjs';
import { peerNode } from './peer_tools.mjs';
import { display, privateHome, startProgram } from './support.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const runner = path.join(here, 'node_modules/@modelcontextprotocol/conformance/dist/index.js');
// Tessara is not reachable in tests; nothing listens on the discard port.
const nowhere = 'http://127.0.0.1:9';

// The table's rows: scenario → { applies, reason }.
function scenarioTable() {
  const rows = new Map();
  for (const line of fs.readFileSync(path.join(here, 'conformance_scenarios.md'), 'utf8').split('\n')) {
    const cells = line.split('|').map((cell) => cell.trim());
    if (cells.length < 5 || cells[1] === 'scenario' || cells[1].startsWith('---')) continue;
    assert.ok(['yes', 'no', 'departs'].includes(cells[2]), `row ${cells[1]}: ${cells[2]}`);
    assert.ok(!rows.has(cells[1]), `row ${cells[1]} twice`);
    assert.ok(cells[2] === 'yes' || cells[3].length > 0, `row ${cells[1]} needs its reason`);
    rows.set(cells[1], { applies: cells[2], reason: cells[3] });
  }
  return rows;
}

function runNode(args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(peerNode, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, output }));
  });
}

// A loopback relay to the endpoint that adds the bearer token to every request. A Host naming the
// relay itself becomes the endpoint's own; any other Host, and every other header, passes unchanged,
// so that the endpoint's Host and Origin rules meet what the runner sent.
function startRelay(endpoint) {
  const target = new URL(endpoint.url);
  const server = http.createServer((request, response) => {
    const headers = { ...request.headers, authorization: `Bearer ${endpoint.token}` };
    if (headers.host === `127.0.0.1:${server.address().port}`) headers.host = target.host;
    const upstream = http.request(
      { host: target.hostname, port: target.port, method: request.method, path: request.url, headers },
      (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
      },
    );
    upstream.on('error', () => response.destroy());
    response.on('close', () => upstream.destroy());
    request.pipe(upstream);
  });
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}${target.pathname}`,
        stop: () => {
          for (const socket of sockets) socket.destroy();
          return new Promise((done) => server.close(done));
        },
      });
    });
  });
}

describe('the MCP conformance runner against the desktop program', () => {
  let screen;
  let dirs;
  let program;
  let relay;
  const table = scenarioTable();

  before(async () => {
    screen = await display();
    dirs = privateHome();
    writeSettings(dirs, { enabled: true, ever_enabled: true, mode: 'read_only' });
    program = startProgram(dirs, screen.name, {
      VELQUIN_TEST_API_BASE: `${nowhere}/v0`,
      VELQUIN_TEST_WEBAPP_ROOT: `${nowhere}/webapp/`,
    });
    relay = await startRelay(await readEndpoint(dirs, program));
    for (const [scenario, row] of table) if (row.applies !== 'no') scenarioRun(scenario).catch(() => {});
  });
  after(async () => {
    await relay?.stop();
    assert.equal(await program.stop(), 0, program.stderr);
    dirs.remove();
    await screen.stop();
  });

  // One scenario; resolves with its checks as the runner saved them. The scenarios run side by
  // side, each in MCP sessions of its own.
  const runs = new Map();
  function scenarioRun(scenario) {
    if (!runs.has(scenario)) runs.set(scenario, runScenario(scenario));
    return runs.get(scenario);
  }
  async function runScenario(scenario) {
    const out = fs.mkdtempSync(path.join(dirs.root, `${scenario}-`));
    const { code, output } = await runNode([runner, 'server', '--url', relay.url, '--scenario', scenario, '-o', out], {
      env: { PATH: process.env.PATH, HOME: dirs.home },
    });
    const [folder] = fs.readdirSync(out);
    assert.ok(folder, `${scenario} saved no results (exit ${code}):\n${output}`);
    return { code, output, checks: JSON.parse(fs.readFileSync(path.join(out, folder, 'checks.json'), 'utf8')) };
  }

  test('every server scenario of the runner is in the table', async () => {
    const { code, output } = await runNode([runner, 'list', '--server']);
    assert.equal(code, 0, output);
    const listed = [...output.matchAll(/^\s+- (\S+) \[/gm)].map((match) => match[1]);
    assert.ok(listed.length > 0, output);
    assert.deepEqual([...listed].sort(), [...table.keys()].sort());
  });

  for (const [scenario, row] of table) {
    if (row.applies !== 'yes') continue;
    test(`${scenario} passes`, async (t) => {
      const { code, output, checks } = await scenarioRun(scenario);
      const failed = checks.filter((check) => check.status === 'FAILURE');
      assert.deepEqual(failed, [], output);
      assert.ok(checks.some((check) => check.status === 'SUCCESS'), output);
      assert.equal(code, 0, output);
      for (const check of checks.filter((c) => c.status === 'WARNING')) {
        t.diagnostic(`warning ${check.id}: ${check.description}`);
      }
    });
  }

  test('dns-rebinding-protection: a foreign Host is refused, and so is any Origin', async () => {
    assert.equal(table.get('dns-rebinding-protection').applies, 'departs');
    const { checks, output } = await scenarioRun('dns-rebinding-protection');
    const byId = Object.fromEntries(checks.map((check) => [check.id, check]));
    assert.equal(byId['localhost-host-rebinding-rejected'].status, 'SUCCESS', output);
    assert.equal(byId['localhost-host-rebinding-rejected'].details.statusCode, 403);
    // The runner's "valid" request carries a loopback Origin: refused here on purpose.
    assert.equal(byId['localhost-host-valid-accepted'].status, 'FAILURE', output);
    assert.equal(byId['localhost-host-valid-accepted'].details.statusCode, 403);

    // The same request without its Origin is accepted: the Origin alone is what is refused.
    const initialize = JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
    });
    const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
    const origin = new URL(relay.url).origin;
    const refused = await fetch(relay.url, { method: 'POST', headers: { ...headers, Origin: origin }, body: initialize });
    assert.equal(refused.status, 403);
    assert.equal(await refused.text(), 'Forbidden: Origin header is not allowed');
    const accepted = await fetch(relay.url, { method: 'POST', headers, body: initialize });
    const answer = await accepted.text();
    assert.equal(accepted.status, 200, answer);
    assert.match(answer, /"serverInfo":\{"name":"velquin-tessara"/);
  });
});
