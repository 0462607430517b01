// Tool calls as an agent makes them through the real MCP client: the gate's refusals with the audit
// line each leaves, the route search, the laboratory-key routes against the fake Tessara, and two
// calls that need a person's confirmation.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  auditLines,
  connectClient,
  labKey,
  readEndpoint,
  startServer,
  writeSettings,
} from './mcp_support.mjs';
import { privateHome, startFake, waitFor } from './support.mjs';

const signInHint =
  "Ask the user to sign in: in Velquin Tessara Uploader, open Agent access (the MCP mark in the title row, or Help > Agent access) and press 'Sign in to Tessara'. Signing in does not survive a restart of the app. Then call again; no reconnect is needed.";
const ownLaboratoryHint =
  'The uploader only acts on projects in its own laboratory. This is a limit of the app, not a permission problem in Tessara.';

// The JSON-RPC error of a call, as "{code} {message}".
async function refusal(promise) {
  try {
    await promise;
  } catch (error) {
    return `${error.code} ${error.message.replace(/^MCP error -?\d+: /, '')}`;
  }
  throw new Error('the call was not refused');
}

function resultText(result) {
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// The fake Tessara, the server in the given mode with the laboratory key from the environment, and
// a connected client; `close()` takes them down again.
async function setUp(mode) {
  const fake = await startFake();
  const dirs = privateHome();
  writeSettings(dirs, { enabled: true, ever_enabled: true, mode });
  const server = startServer(dirs, {
    VELQUIN_API_KEY: labKey({ facilityCode: 'QMEU', laboratoryCode: 'QMEU-L1' }),
    VELQUIN_TEST_API_BASE: fake.base,
    VELQUIN_TEST_WEBAPP_ROOT: fake.origin,
  });
  const endpoint = await readEndpoint(dirs, server);
  const { client } = await connectClient(endpoint);
  return {
    fake,
    dirs,
    client,
    server,
    async close() {
      await client.close();
      const code = await server.stop();
      // Taken down before the check, so that a failed stop does not leave the fake holding the run.
      await fake.stop();
      dirs.remove();
      const { signal } = await server.exited;
      assert.equal(code, 0, `the server ended with ${signal ?? code}: ${server.stderr}`);
    },
  };
}

describe('read-only agent access', () => {
  let env;
  let fake;
  let dirs;
  let client;

  before(async () => {
    env = await setUp('read_only');
    ({ fake, dirs, client } = env);
    // The start-up key read runs beside the server; the key tools are used once it has finished.
    await waitFor(async () => {
      const report = JSON.parse(resultText(await client.callTool({ name: 'local_get_uploader_status' })));
      return report.has_laboratory_key;
    }, 'the key read at start-up');
  });
  after(() => env.close());

  test('an unknown tool is refused and leaves no audit line', async () => {
    const before = auditLines(dirs).length;
    assert.equal(await refusal(client.callTool({ name: 'local_stat' })), '-32602 unknown tool: local_stat');
    assert.equal(auditLines(dirs).length, before);
  });

  test('each gate refusal has its text and its audit line', async () => {
    const plainHint =
      'Write the path from its leading / with no . or .. segments, no \\, and no ? or # (pass query parameters separately). No request was made.';
    const cases = [
      [{ method: 'GET', path: '/analysis/jobs?x=1' }, `/analysis/jobs?x=1 is not a plain path. (${plainHint})`, 'read'],
      [
        { method: 'GET', path: '/metrics' },
        '/metrics is not a route this uploader knows. (Use tessara_find_routes to see what is available. No request was made.)',
        'read',
      ],
      [
        { method: 'POST', path: '/analysis/sessions/search' },
        'POST is not allowed on /analysis/sessions/search. (That route accepts DELETE, GET, PATCH. No request was made.)',
        'read',
      ],
      [
        { method: 'delete', path: '/analysis/jobs/7' },
        `DELETE /analysis/jobs/7 would change Tessara, and this version can only read. (No request was made. Ask the user to do this in the Tessara web app (${fake.origin}).)`,
        'read',
      ],
      [
        { method: 'GET', path: '/share-links', token: 'secret' },
        'tessara_request would change something in Tessara, and agent access is set to read-only. A person can switch it to read and write in Velquin Tessara Uploader, in the agent access window.',
        'always_confirm',
      ],
    ];
    for (const [args, text, toolClass] of cases) {
      const before = auditLines(dirs).length;
      assert.equal(await refusal(client.callTool({ name: 'tessara_request', arguments: args })), `-32600 ${text}`);
      const lines = auditLines(dirs);
      assert.equal(lines.length, before + 1);
      const line = lines.at(-1);
      assert.match(line.ts, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      const { ts, ...rest } = line;
      // The path, and a method that the tool takes (every one here), stay as the agent gave them.
      const redacted = Object.fromEntries(
        Object.keys(args)
          .sort()
          .map((key) => [key, ['path', 'method'].includes(key) ? args[key] : `<redacted: ${String(args[key]).length} chars>`]),
      );
      assert.deepEqual(rest, {
        tool: 'tessara_request',
        class: toolClass,
        decision: 'refused',
        args: redacted,
        duration_ms: 0,
      });
    }
  });

  test('a session tool without the sign-in window answers the not-signed-in error', async () => {
    assert.equal(
      await refusal(client.callTool({ name: 'tessara_whoami' })),
      `-32600 Not signed in to Tessara (The Tessara sign-in window is not open.). (${signInHint})`,
    );
    assert.equal(auditLines(dirs).at(-1).decision, 'auto_approved');
  });

  test('the route search answers the manifest in order', async () => {
    const search = async (query) =>
      JSON.parse(resultText(await client.callTool({ name: 'tessara_find_routes', arguments: { query } })));
    const all = await search('');
    assert.equal(all.length, 40);
    assert.deepEqual(all[0], { capability: 'other', methods: ['POST'], path: '/activation-engine', verified: false });
    assert.equal(JSON.stringify(all[0]), '{"capability":"other","methods":["POST"],"path":"/activation-engine","verified":false}');
    const jobs = await search('  JOBS ');
    assert.equal(jobs.length, 16);
    assert.equal(jobs[0].path, '/analysis/jobs/{id}/cancel');
    assert.equal((await search('a')).length, 40);
    const probed = new Set([
      '/analysis/environments',
      '/analysis/job-templates',
      '/analysis/jobs',
      '/analysis/overview',
      '/analysis/sessions',
      '/data-sources',
      '/laboratories',
      '/my-experiments',
      '/projects',
      '/users/current',
    ]);
    for (const query of ['', 'users', 'analysis', 'projects']) {
      for (const route of await search(query)) assert.equal(route.verified, probed.has(route.path), route.path);
    }
  });

  test('the laboratory-key routes stay in the laboratory and map the API statuses', async () => {
    await fake.control('requests', { method: 'DELETE' });
    assert.equal(
      await refusal(client.callTool({ name: 'tessara_get_project', arguments: { project_id: 'ABCD:2026:00001' } })),
      `-32600 Project 'ABCD:2026:00001' is outside this laboratory's facility (QMEU). Nothing was sent to Tessara. (${ownLaboratoryHint})`,
    );
    assert.equal(
      await refusal(client.callTool({ name: 'tessara_get_project', arguments: { project_id: 'QMEU' } })),
      `-32600 'QMEU' is not a project id. They look like QMEU:2026:00042. (${ownLaboratoryHint})`,
    );
    assert.deepEqual(await fake.requests(), []);

    const project = await client.callTool({ name: 'tessara_get_project', arguments: { project_id: 'QMEU:2026:00042' } });
    assert.equal(resultText(project), '{"id":"QMEU:2026:00042","laboratoryCode":"QMEU-L1","title":"Sample project"}');

    await fake.script({ method: 'GET', path: '/v0/projects/*', json: { id: 'QMEU:2026:00042', laboratoryCode: 'OTHER-L9' } });
    assert.equal(
      await refusal(client.callTool({ name: 'tessara_get_project', arguments: { project_id: 'QMEU:2026:00042' } })),
      `-32600 That project belongs to a different laboratory. Nothing was changed. (${ownLaboratoryHint})`,
    );

    const statuses = [
      [401, '{}', 'Invalid or expired API key. Check the key and try again. (A laboratory key can only be re-minted by a laboratory manager.)'],
      [
        403,
        '{"message":"Missing Authentication Token"}',
        'This version of the uploader is out of date and no longer matches the Tessara API. Install the latest uploader, then click Validate again. (Install a newer version of the uploader.)',
      ],
      [404, '', 'Tessara has no record of that. ()'],
      [429, '', 'Tessara is rate-limiting this app. ()'],
      [500, '', 'Tessara returned an error (500). ()'],
      [503, '', 'Tessara is temporarily unavailable. ()'],
    ];
    for (const [status, body, text] of statuses) {
      await fake.script({ method: 'GET', path: '/v0/lab/status', status, body });
      assert.equal(await refusal(client.callTool({ name: 'tessara_get_lab_status' })), `-32600 ${text}`, String(status));
    }
    const sent = await fake.requests();
    assert.ok(sent.every((request) => request.headers.some(([name, value]) => name.toLowerCase() === 'authorization' && value.startsWith('Bearer hdr.'))));
  });
});

describe('read-and-write agent access', () => {
  let env;
  let dirs;
  let client;

  before(async () => {
    env = await setUp('read_write');
    ({ dirs, client } = env);
  });
  after(() => env.close());

  test('a second call needing confirmation is busy at once, reads still answer, the first times out', async () => {
    const start = auditLines(dirs).length;
    const first = refusal(
      client.callTool({ name: 'tessara_request', arguments: { method: 'GET', path: '/share-links' } }, undefined, {
        timeout: 120000,
      }),
    );
    let firstSettled = false;
    first.finally(() => {
      firstSettled = true;
    });
    // The first call registers as soon as it arrives.
    await waitFor(() => env.server.pending(), 'the first call waiting for its confirmation');
    assert.equal(
      await refusal(
        client.callTool({ name: 'tessara_request', arguments: { method: 'GET', path: '/bucket-data/presigned-url' } }),
      ),
      '-32600 tessara_request was refused: another call is already waiting to be confirmed. Answer that one first, then try again.',
    );
    const report = JSON.parse(resultText(await client.callTool({ name: 'local_get_uploader_status' })));
    assert.equal(report.mode, 'read_write');
    assert.equal(firstSettled, false, 'neither the refusal nor the read waited for the confirmation');

    assert.equal(
      await first,
      '-32600 tessara_request was not confirmed within 60 seconds and was refused. Nobody answered the confirmation in Velquin Tessara Uploader.',
    );
    const lines = auditLines(dirs).slice(start);
    assert.deepEqual(
      lines.map((line) => [line.tool, line.class, line.decision, line.duration_ms]),
      [
        ['tessara_request', 'always_confirm', 'refused', 0],
        ['local_get_uploader_status', 'read', 'auto_approved', lines[1].duration_ms],
        ['tessara_request', 'always_confirm', 'timed_out', 0],
      ],
    );
    assert.deepEqual(lines[2].args, { method: 'GET', path: '/share-links' });
  });
});
