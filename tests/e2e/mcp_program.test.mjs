// Agent access in the real desktop program under an X server: the discovery file it writes at
// start, the endpoint behind it, and the start-up cases of the agent access settings.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import {
  connectClient,
  listeningPorts,
  readEndpoint,
  writeSettings,
} from './mcp_support.mjs';
import { display, privateHome, startProgram, STARTUP_MS, waitFor } from './support.mjs';

let screen;
before(async () => {
  screen = await display();
});
after(async () => {
  await screen.stop();
});

test('switched on: the discovery file is written byte for byte and names a live endpoint', async () => {
  const dirs = privateHome();
  writeSettings(dirs, { enabled: true, ever_enabled: true, mode: 'read_only' });
  const program = startProgram(dirs, screen.name);
  const endpoint = await readEndpoint(dirs, program);
  const port = new URL(endpoint.url).port;
  assert.equal(
    fs.readFileSync(dirs.endpointFile, 'utf8'),
    `{\n  "schema": 1,\n  "enabled": true,\n  "url": "http://127.0.0.1:${port}/mcp",\n` +
      `  "token": "${endpoint.token}",\n  "pid": ${program.child.pid},\n  "app_version": "0.4.0"\n}`,
  );
  assert.match(endpoint.token, /^[0-9a-f]{64}$/);
  assert.equal(fs.statSync(dirs.endpointFile).mode & 0o777, 0o600);
  assert.equal(fs.statSync(dirs.mcp).mode & 0o777, 0o700);

  assert.deepEqual(listeningPorts(program.child.pid), [Number(port)]);
  const { client } = await connectClient(endpoint);
  assert.equal((await client.listTools()).tools.length, 7);
  assert.equal((await client.listPrompts()).prompts.length, 3);
  await client.close();

  assert.equal(await program.stop(), 0);
  assert.equal(fs.existsSync(dirs.endpointFile), false);
  dirs.remove();
});

test('switched off: a discovery file left by an earlier run is deleted at start', async () => {
  const dirs = privateHome();
  writeSettings(dirs, { enabled: false, ever_enabled: true, mode: 'read_only' });
  fs.writeFileSync(dirs.endpointFile, '{"schema":1,"enabled":true}');
  const program = startProgram(dirs, screen.name);
  await waitFor(() => !fs.existsSync(dirs.endpointFile), 'the stale discovery file to go', STARTUP_MS, program);
  assert.equal(await program.stop(), 0);
  dirs.remove();
});

test('a discovery file that cannot be written: the start-failure text and no listener', async () => {
  const dirs = privateHome();
  writeSettings(dirs, { enabled: true });
  fs.mkdirSync(dirs.endpointFile);
  const program = startProgram(dirs, screen.name);
  const line =
    'agent access was enabled but could not start: could not write the discovery file: Is a directory (os error 21)\n';
  await waitFor(() => program.stderr.includes(line), 'the start failure', STARTUP_MS, program);
  assert.equal(fs.statSync(dirs.endpointFile).isDirectory(), true);
  assert.equal(fs.readdirSync(dirs.mcp).filter((name) => name.startsWith('endpoint.json.')).length, 0);
  assert.deepEqual(listeningPorts(program.child.pid), []);
  assert.equal(await program.stop(), 0);
  dirs.remove();
});
