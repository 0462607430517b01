// The MCP Inspector's command-line mode as an agent's client: it starts velquin-mcp, which finds the
// desktop program through its discovery file, and lists and calls the tools and prompts there.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  connectClient,
  labKey,
  readEndpoint,
  writeSettings,
} from './mcp_support.mjs';
import { peerNode } from './peer_tools.mjs';
import { binDir, display, privateHome, startFake, startProgram, waitFor } from './support.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const inspector = path.join(here, 'node_modules/@modelcontextprotocol/inspector/clients/launcher/build/index.js');

describe('the MCP Inspector through velquin-mcp', () => {
  let screen;
  let fake;
  let dirs;
  let program;

  before(async () => {
    screen = await display();
    fake = await startFake();
    dirs = privateHome();
    writeSettings(dirs, { enabled: true, ever_enabled: true, mode: 'read_only' });
    program = startProgram(dirs, screen.name, {
      VELQUIN_API_KEY: labKey({ facilityCode: 'QMEU', laboratoryCode: 'QMEU-L1' }),
      VELQUIN_TEST_API_BASE: fake.base,
      VELQUIN_TEST_WEBAPP_ROOT: fake.origin,
    });
    // The start-up key read runs beside the server; the key tools are called once it has finished.
    const { client } = await connectClient(await readEndpoint(dirs, program));
    await waitFor(async () => {
      const result = await client.callTool({ name: 'local_get_uploader_status' });
      return JSON.parse(result.content[0].text).has_laboratory_key;
    }, 'the key read at start-up');
    await client.close();
  });
  after(async () => {
    assert.equal(await program.stop(), 0, program.stderr);
    await fake.stop();
    dirs.remove();
    await screen.stop();
  });

  // One run of the Inspector's CLI with velquin-mcp as its stdio server, started the way an agent's
  // client configuration starts it: no arguments, the user's own environment.
  function inspect(...args) {
    return new Promise((resolve, reject) => {
      const child = spawn(
        peerNode,
        [inspector, '--cli', '-e', `XDG_DATA_HOME=${dirs.data}`, path.join(binDir, 'velquin-mcp'), ...args],
        { env: { PATH: process.env.PATH, HOME: dirs.home }, stdio: ['ignore', 'pipe', 'pipe'] },
      );
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (chunk) => (stdout += chunk));
      child.stderr.on('data', (chunk) => (stderr += chunk));
      child.on('error', reject);
      child.on('exit', (code) => resolve({ code, stdout, stderr }));
    });
  }

  function textOf(run) {
    assert.equal(run.code, 0, run.stdout + run.stderr);
    const result = JSON.parse(run.stdout);
    assert.equal(result.isError, false);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    return result.content[0].text;
  }

  test('tools/list names the seven tools, with schemas that pass its strict portability check', async (t) => {
    const run = await inspect('--method', 'tools/list', '--strict');
    assert.equal(run.code, 0, run.stdout + run.stderr);
    const { tools } = JSON.parse(run.stdout);
    const names = tools.map((tool) => tool.name);
    assert.deepEqual(names, [
      'local_get_uploader_status',
      'tessara_whoami',
      'tessara_activity_summary',
      'tessara_get_lab_status',
      'tessara_get_project',
      'tessara_find_routes',
      'tessara_request',
    ]);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      t.diagnostic(`${tool.name}: ${JSON.stringify(tool.inputSchema.properties)}`);
    }
    assert.match(run.stderr, /^velquin-mcp: connected to http:\/\/127\.0\.0\.1:\d+\/mcp \(endpoint .*endpoint\.json\)$/m);
  });

  test('tools/call runs a local tool, a route search and a laboratory-key read of Tessara', async () => {
    const status = JSON.parse(textOf(await inspect('--method', 'tools/call', '--tool-name', 'local_get_uploader_status')));
    assert.equal(status.has_laboratory_key, true);
    assert.equal(status.mode, 'read_only');
    assert.equal(status.tools.tessara_get_project, 'ready');

    const routes = JSON.parse(
      textOf(await inspect('--method', 'tools/call', '--tool-name', 'tessara_find_routes', '--tool-arg', 'query=jobs')),
    );
    assert.ok(routes.length > 0);
    assert.ok(routes.every((route) => route.path.includes('jobs') || route.capability.includes('jobs')));

    const project = textOf(
      await inspect(
        '--method', 'tools/call', '--tool-name', 'tessara_get_project', '--tool-arg', 'project_id=QMEU:2026:00042',
      ),
    );
    assert.equal(project, '{"id":"QMEU:2026:00042","laboratoryCode":"QMEU-L1","title":"Sample project"}');
    const sent = await fake.requests();
    assert.ok(sent.some((request) => request.path === '/v0/projects/QMEU:2026:00042'), JSON.stringify(sent));
  });

  test('a refused call reaches the Inspector as the refusal text', async () => {
    const refused = await inspect(
      '--method', 'tools/call', '--tool-name', 'tessara_request', '--tool-arg', 'method=POST', '--tool-arg', 'path=/analysis/jobs',
    );
    assert.notEqual(refused.code, 0);
    // The Inspector reports a failed call as one JSON line on its standard error.
    const report = refused.stderr.split('\n').find((line) => line.startsWith('{'));
    assert.ok(report, refused.stderr);
    assert.equal(
      JSON.parse(report).error.message,
      `POST /analysis/jobs would change Tessara, and this version can only read. (No request was made. Ask the user to do this in the Tessara web app (${fake.origin}).)`,
    );
  });

  test('prompts/list and prompts/get', async () => {
    const list = await inspect('--method', 'prompts/list');
    assert.equal(list.code, 0, list.stdout + list.stderr);
    assert.deepEqual(
      JSON.parse(list.stdout).prompts.map((prompt) => prompt.name),
      ['project_overview', 'analyze_activity', 'analyze_job'],
    );
    const got = await inspect('--method', 'prompts/get', '--prompt-name', 'analyze_activity', '--prompt-args', 'days=7');
    assert.equal(got.code, 0, got.stdout + got.stderr);
    const { messages } = JSON.parse(got.stdout);
    assert.equal(messages.length, 1);
    assert.match(messages[0].content.text, /^Summarise this laboratory's recent activity\.\n[\s\S]*\n\nRequested: days = 7\.$/);
  });
});
