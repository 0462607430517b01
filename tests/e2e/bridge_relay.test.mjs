// An agent's MCP client talking to the real desktop program through velquin-mcp: the SDK's
// stdio transport starts the bridge, which finds the program through its discovery file.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { readEndpoint, writeSettings } from './mcp_support.mjs';
import { binDir, privateHome, startProgram } from './support.mjs';

// Tessara is not reachable in tests; nothing listens on the discard port.
const nowhere = 'http://127.0.0.1:9';

function startDesktopProgram(dirs) {
  return startProgram(dirs, process.env.DISPLAY ?? ':0', {
    VELQUIN_TEST_API_BASE: `${nowhere}/v0`,
    VELQUIN_TEST_WEBAPP_ROOT: `${nowhere}/webapp/`,
  });
}

// velquin-mcp as an MCP client configuration starts it: no arguments, the user's environment.
function bridgeTransport(dirs) {
  return new StdioClientTransport({
    command: path.join(binDir, 'velquin-mcp'),
    args: [],
    env: { PATH: process.env.PATH, HOME: dirs.home, XDG_DATA_HOME: dirs.data },
    stderr: 'pipe',
  });
}

function toolJson(result) {
  assert.notEqual(result.isError, true, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

describe('the MCP client through velquin-mcp to the desktop program', () => {
  let dirs;
  let program;
  let endpoint;

  before(async () => {
    dirs = privateHome();
    writeSettings(dirs, { enabled: true, ever_enabled: true, mode: 'read_only' });
    program = startDesktopProgram(dirs);
    endpoint = await readEndpoint(dirs, program);
  });

  after(async () => {
    program.child.kill('SIGTERM');
    const { code } = await program.exited;
    assert.equal(code, 0, program.stderr);
    assert.equal(fs.existsSync(dirs.endpointFile), false, 'the discovery file goes at exit');
    dirs.remove();
  });

  test('initialises, lists tools, calls tools and gets a prompt', async () => {
    const transport = bridgeTransport(dirs);
    let bridgeErr = '';
    transport.stderr.setEncoding('utf8');
    transport.stderr.on('data', (chunk) => {
      bridgeErr += chunk;
    });
    const client = new Client({ name: 'velquin-e2e-bridge', version: '1.0.0' });
    await client.connect(transport);

    assert.deepEqual(client.getServerVersion(), { name: 'velquin-tessara', version: '0.4.0' });
    assert.deepEqual(client.getServerCapabilities(), { prompts: {}, tools: {} });

    const { tools } = await client.listTools();
    const names = tools.map((tool) => tool.name);
    assert.ok(names.includes('local_get_uploader_status'), names.join());
    assert.ok(names.includes('tessara_find_routes'), names.join());

    // No key and nobody signed in: the report says so and keeps its members in key order.
    const status = toolJson(await client.callTool({ name: 'local_get_uploader_status', arguments: {} }));
    assert.deepEqual(Object.keys(status), [
      'can_create_or_change',
      'facility',
      'has_laboratory_key',
      'laboratory_key_usable',
      'mode',
      'next_steps',
      'signed_in',
      'tools',
    ]);
    assert.equal(status.has_laboratory_key, false);
    assert.equal(status.signed_in, false);
    assert.equal(status.mode, 'read_only');
    assert.equal(status.tools.tessara_find_routes, 'ready');

    const routes = toolJson(await client.callTool({ name: 'tessara_find_routes', arguments: { query: 'project' } }));
    assert.ok(Array.isArray(routes) && routes.length > 0 && routes.length <= 40, JSON.stringify(routes));
    for (const route of routes) {
      assert.deepEqual(Object.keys(route).sort(), ['capability', 'methods', 'path', 'verified']);
      assert.equal(typeof route.path, 'string');
      assert.ok(Array.isArray(route.methods));
    }

    const prompt = await client.getPrompt({ name: 'project_overview' });
    assert.equal(prompt.messages.length, 1);
    assert.equal(prompt.messages[0].role, 'user');
    assert.equal(prompt.messages[0].content.type, 'text');

    // A name outside the catalogue comes back as the server's protocol error, relayed unchanged.
    await assert.rejects(client.getPrompt({ name: 'Project_Overview' }), /unknown prompt: Project_Overview/);

    await client.close();
    assert.equal(bridgeErr, `velquin-mcp: connected to ${endpoint.url} (endpoint ${dirs.endpointFile})\n`);
  });

  test('a second client gets its own session through its own bridge', async () => {
    const first = new Client({ name: 'first', version: '1' });
    const second = new Client({ name: 'second', version: '1' });
    await first.connect(bridgeTransport(dirs));
    await second.connect(bridgeTransport(dirs));
    const [a, b] = await Promise.all([first.listTools(), second.listTools()]);
    assert.deepEqual(
      a.tools.map((t) => t.name),
      b.tools.map((t) => t.name),
    );
    await Promise.all([first.close(), second.close()]);
  });
});

describe('the desktop program gone without clean-up', () => {
  test('leaves a stale discovery file that the bridge explains', async () => {
    const dirs = privateHome();
    writeSettings(dirs, { enabled: true, ever_enabled: true, mode: 'read_only' });
    const program = startDesktopProgram(dirs);
    const endpoint = await readEndpoint(dirs, program);
    program.child.kill('SIGKILL');
    await program.exited;

    const bridge = spawn(path.join(binDir, 'velquin-mcp'), [], {
      env: { PATH: process.env.PATH, HOME: dirs.home, XDG_DATA_HOME: dirs.data },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    bridge.stdout.on('data', (chunk) => {
      out += chunk;
    });
    bridge.stderr.on('data', (chunk) => {
      err += chunk;
    });
    const code = await new Promise((resolve) => bridge.on('exit', resolve));
    const address = new URL(endpoint.url).host;
    assert.equal(code, 1);
    assert.equal(out, '');
    assert.equal(
      err,
      'The uploader\'s agent endpoint is stale - it points at\n' +
        `${address}, which is not answering. The app was\n` +
        'probably restarted since this file was written.\n' +
        'Restart the uploader, then reconnect.\n',
    );
    dirs.remove();
  });
});
