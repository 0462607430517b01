// The agent access endpoint as an agent meets it: the discovery file, the real MCP client over
// streamable HTTP, and the initialize answers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  connectClient,
  dataLines,
  post,
  readEndpoint,
  startServer,
  writeSettings,
} from './mcp_support.mjs';
import { privateHome, waitFor } from './support.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const webappRoot = 'http://127.0.0.1:9/webapp/';

describe('agent access switched on', () => {
  let dirs;
  let server;
  let endpoint;

  before(async () => {
    dirs = privateHome();
    writeSettings(dirs, { enabled: true, ever_enabled: true, mode: 'read_only' });
    server = startServer(dirs, { VELQUIN_TEST_WEBAPP_ROOT: webappRoot });
    endpoint = await readEndpoint(dirs, server);
  });
  after(async () => {
    assert.equal(await server.stop(), 0);
    assert.equal(fs.existsSync(dirs.endpointFile), false, 'the discovery file goes at exit');
    dirs.remove();
  });

  test('the discovery file is laid out byte for byte and kept to its owner', () => {
    const text = fs.readFileSync(dirs.endpointFile, 'utf8');
    const port = new URL(endpoint.url).port;
    assert.match(endpoint.token, /^[0-9a-f]{64}$/);
    assert.equal(
      text,
      `{\n  "schema": 1,\n  "enabled": true,\n  "url": "http://127.0.0.1:${port}/mcp",\n` +
        `  "token": "${endpoint.token}",\n  "pid": ${server.child.pid},\n  "app_version": "0.4.0"\n}`,
    );
    assert.equal(fs.statSync(dirs.endpointFile).mode & 0o777, 0o600);
    assert.equal(fs.statSync(dirs.mcp).mode & 0o777, 0o700);
  });

  test('the MCP client initialises, lists tools and prompts, gets a prompt and ends its session', async () => {
    const { client, transport } = await connectClient(endpoint);
    assert.deepEqual(client.getServerVersion(), { name: 'velquin-tessara', version: '0.4.0' });
    assert.deepEqual(client.getServerCapabilities(), { prompts: {}, tools: {} });
    assert.match(client.getInstructions(), /point the user to the Tessara web app \(http:\/\/127\.0\.0\.1:9\/webapp\)\./);

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      [
        'local_get_uploader_status',
        'tessara_whoami',
        'tessara_activity_summary',
        'tessara_get_lab_status',
        'tessara_get_project',
        'tessara_find_routes',
        'tessara_request',
      ],
    );
    assert.deepEqual(tools[4].inputSchema.required, ['project_id']);

    const { prompts } = await client.listPrompts();
    assert.deepEqual(
      prompts.map((prompt) => prompt.name),
      ['project_overview', 'analyze_activity', 'analyze_job'],
    );
    const prompt = await client.getPrompt({ name: 'analyze_activity', arguments: { days: '7' } });
    assert.equal(prompt.messages.length, 1);
    assert.equal(prompt.messages[0].role, 'user');
    assert.match(prompt.messages[0].content.text, /^Summarise this laboratory's recent activity\.\n\n/);
    assert.match(prompt.messages[0].content.text, /say that plainly\.\n\nRequested: days = 7\.$/);
    await assert.rejects(client.getPrompt({ name: 'Project_Overview' }), /unknown prompt: Project_Overview/);

    const session = transport.sessionId;
    assert.match(session, /^[0-9a-f]{32}$/);
    await transport.terminateSession();
    await client.close();
    const after = await post(endpoint, { jsonrpc: '2.0', id: 9, method: 'tools/list' }, { 'Mcp-Session-Id': session });
    assert.equal(after.status, 404);
    assert.equal(after.body, 'Not Found: Session not found');
  });

  test('the initialize answer for each requested protocol version is golden', async () => {
    const golden = fs.readFileSync(path.join(here, '../mcp/golden/initialize_result.json'), 'utf8');
    const versions = [
      ['2024-11-05', '2024-11-05'],
      ['2025-03-26', '2025-03-26'],
      ['2025-06-18', '2025-06-18'],
      ['2025-11-25', '2025-11-25'],
      ['2026-07-28', '2025-11-25'],
      ['2027-01-01', '2025-11-25'],
      ['2024-10-07', '2025-11-25'],
    ];
    for (const [requested, agreed] of versions) {
      const reply = await post(endpoint, {
        jsonrpc: '2.0',
        id: 1,
        method: 'initialize',
        params: { protocolVersion: requested, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
      });
      assert.equal(reply.status, 200);
      assert.equal(reply.headers.get('content-type'), 'text/event-stream');
      assert.match(reply.headers.get('mcp-session-id'), /^[0-9a-f]{32}$/);
      const expected = golden.replace('{VERSION}', agreed).replace('{WEBAPP_ROOT}', 'http://127.0.0.1:9/webapp');
      assert.deepEqual(dataLines(reply.body), [`{"jsonrpc":"2.0","id":1,"result":${expected}}`], requested);
    }
  });
});

describe('agent access at start-up', () => {
  test('switched off: a discovery file left behind is deleted', async () => {
    const dirs = privateHome();
    writeSettings(dirs, { enabled: false, ever_enabled: true, mode: 'read_only' });
    fs.writeFileSync(dirs.endpointFile, '{"schema":1}');
    const server = startServer(dirs);
    await waitFor(() => !fs.existsSync(dirs.endpointFile), 'the stale discovery file to go');
    assert.equal(await server.stop(), 0);
    dirs.remove();
  });

  test('a discovery file that cannot be written stops the start with its text', async () => {
    const dirs = privateHome();
    writeSettings(dirs, { enabled: true });
    fs.mkdirSync(dirs.endpointFile);
    const server = startServer(dirs);
    const line =
      'agent access was enabled but could not start: could not write the discovery file: Is a directory (os error 21)\n';
    await waitFor(() => server.stderr.includes(line), 'the start failure');
    assert.equal(fs.statSync(dirs.endpointFile).isDirectory(), true);
    assert.equal(await server.stop(), 0);
    assert.equal(server.stderr, line);
    dirs.remove();
  });
});
