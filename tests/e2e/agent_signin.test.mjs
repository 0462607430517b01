// Signing in for agents in the real program under an X server of its own, against the fake Tessara
// and the fake web app over https: the agent window's button opens the sign-in window on the web
// app, whose session object answers once the person has signed in there; the session tools then
// read the web app's internal API through the real MCP client as that person, a token about to
// lapse is refreshed first, and after signing out the tools say nobody is signed in. Afterwards the
// token is nowhere: not in any file of the program's home and folders, not in its output, not in
// the audit log. Screenshots of the sign-in window and of the agent window signed in go to
// build/artifacts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { click, mainWindow, pageDrawn, pixel, screenshot, visibleWindow, xdotool } from './front_support.mjs';
import { auditLines, connectClient, readEndpoint, startWebApp, writeSettings } from './mcp_support.mjs';
import { display, privateHome, startFake, startProgram, waitFor } from './support.mjs';

const AGENT_TITLE = '^Agent access \\(BETA\\) ';
const SIGNIN_TITLE = '^Sign in to Tessara$';
const USER = 'ada.lovelace@example.org';
const API = '/sections/data/api';

// Places in the agent window of 500 by 600, below the menu bar (the page's layout is fixed), and in
// the sign-in window, whose page is the fake web app's.
const AT = {
  agentChip: [450, 55],
  // Where the pointer rests after a click, so that no button is drawn hovered.
  rest: [250, 480],
  // Sign in to Tessara, and Sign out in its place once signed in.
  identityButton: [92, 219],
  identityButtonEdge: [44, 210],
  identityDone: [128, 153],
  webAppMargin: [20, 400],
};
const SIGN_IN_BUTTON = '152,209,245';
const DONE_MARK = '124,218,159';
const WEB_APP_PAGE = '244,246,251';
// Every token the fake web app gives ends in this signature part.
const SIGNATURE = 'c2lnbmF0dXJlLW5vdC1jaGVja2Vk';

let screen;
let dirs;
let fake;
let webApp;
let program;
let client;
let agent;
// Every bearer token that reached the web app's internal API.
const bearers = new Set();

function resultText(result) {
  assert.equal(result.isError, false);
  return result.content[0].text;
}

// The answer of a call as text: its result's text, or "{code} {message}" of its error.
function outcome(promise) {
  return promise.then(
    (result) => resultText(result),
    (error) => `${error.code} ${error.message.replace(/^MCP error -?\d+: /, '')}`,
  );
}

const call = (name, args = {}) => outcome(client.callTool({ name, arguments: args }));

// The claims of a token, from its middle part.
function claimsOf(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8'));
}

// The internal API requests in the web app's log, and the bearer token each carried.
async function apiRequests() {
  return (await webApp.requests())
    .filter((r) => r.path.startsWith(API))
    .map((r) => {
      const authorization = r.headers.find(([name]) => name.toLowerCase() === 'authorization');
      assert.match(authorization?.[1] ?? '', /^Bearer [\w-]+\.[\w-]+\.[\w-]+$/, r.path);
      const bearer = authorization[1].slice('Bearer '.length);
      bearers.add(bearer);
      return { path: r.path.slice(API.length), query: r.query, bearer };
    });
}

// A click, the pointer then moved off the buttons.
async function press(window, at) {
  await click(window, at);
  await xdotool('mousemove', '--window', window, ...AT.rest.map(String));
}

// A screenshot of the window once a place in it shows the colour awaited.
async function shotWhen(window, name, what, at, colour) {
  return waitFor(async () => {
    const file = await screenshot(window, name);
    return (await pixel(file, ...at)) === colour ? file : null;
  }, what, 30000);
}

// Every regular file below `folder`, symbolic links not followed.
function* filesBelow(folder) {
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const file = path.join(folder, entry.name);
    if (entry.isDirectory()) yield* filesBelow(file);
    else if (entry.isFile()) yield file;
  }
}

before(async () => {
  screen = await display();
  process.env.DISPLAY = screen.name;
  dirs = privateHome();
  dirs.tmp = path.join(dirs.root, 'tmp');
  fs.mkdirSync(dirs.tmp);
  writeSettings(dirs, { enabled: true, ever_enabled: true, mode: 'read_only' });
  fake = await startFake();
  webApp = await startWebApp();
  program = startProgram(dirs, screen.name, {
    LANG: 'C.UTF-8',
    TMPDIR: dirs.tmp,
    VELQUIN_TEST_API_BASE: fake.base,
    ...webApp.env,
  });
  ({ client } = await connectClient(await readEndpoint(dirs, program)));
});

after(async () => {
  await client?.close().catch(() => {});
  if (program && program.child.exitCode === null) await program.stop();
  await webApp?.stop();
  await fake?.stop();
  await screen?.stop();
  dirs?.remove();
});

test('the agent window signs in through the web app: the sign-in window waits for the person, then hides', async (t) => {
  const main = await mainWindow(program);
  await pageDrawn(main, 'signin-main-window.png', program);
  await click(main, AT.agentChip);
  agent = await waitFor(() => visibleWindow(AGENT_TITLE), 'the agent window', 30000);
  await shotWhen(agent, 'signin-agent-signed-out.png', 'the sign-in button', AT.identityButtonEdge, SIGN_IN_BUTTON);

  await press(agent, AT.identityButton);
  const signin = await waitFor(() => visibleWindow(SIGNIN_TITLE), 'the sign-in window', 30000);
  await shotWhen(signin, 'signin-window.png', 'the web app page', AT.webAppMargin, WEB_APP_PAGE);
  // Nobody has signed in on the page yet: the program asks its session object and keeps waiting.
  await waitFor(async () => (await webApp.tokenRequests()).length >= 2, 'the page asked for a token', 30000);
  assert.ok((await webApp.tokenRequests()).every((fresh) => fresh === false));
  assert.ok(await visibleWindow(SIGNIN_TITLE), 'the window stays open while nobody is signed in');
  assert.deepEqual(await apiRequests(), []);

  // The person signs in on the page; the next check finds the session and hides the window.
  const signedInAt = Date.now();
  await webApp.session({ mode: 'signed_in' });
  await waitFor(async () => !(await visibleWindow(SIGNIN_TITLE)), 'the sign-in window hidden', 30000);
  t.diagnostic(`sign-in window hidden ${Date.now() - signedInAt} ms after the session appeared`);
  // The user check that follows: the current user, then the probes, reported on standard error.
  const line = await waitFor(() => program.stderr.match(/^agent preflight: .*$/m)?.[0], 'the preflight line', 30000);
  t.diagnostic(line);
  assert.match(line, /^agent preflight: 10 probed, degraded=\[\], core_failed=false, webapp=[0-9a-f]{40}, uploader=/);
  const checked = await apiRequests();
  assert.equal(checked[0].path, '/users/current');
  assert.equal(checked.length, 11);
  assert.equal(new Set(checked.map((r) => r.bearer)).size, 1);
  assert.equal(claimsOf(checked[0].bearer).sub, 'user_2fQk7Zt');

  // Signed in as the session's subject, with Sign out in place of Sign in.
  await shotWhen(agent, 'signin-agent-signed-in.png', 'the identity step done', AT.identityDone, DONE_MARK);
});

test('the session tools read the internal API as the signed-in person, with a token refreshed when about to lapse', async () => {
  await webApp.clearRequests();
  assert.deepEqual(JSON.parse(await call('tessara_whoami')), { email: USER, technical_user: false });
  assert.deepEqual(await webApp.tokenRequests(), [false]);
  const [who] = await apiRequests();
  assert.equal(who.path, '/users/current');

  await webApp.clearRequests();
  const summary = JSON.parse(await call('tessara_activity_summary', { days: 365 }));
  assert.deepEqual(Object.keys(summary).sort(), ['activity', 'note', 'returned', 'totals', 'window_days']);
  assert.deepEqual(
    summary.activity.map((a) => a.id),
    ['job-2', 'session-1', 'job-1'],
  );
  assert.equal(summary.returned, 3);
  assert.deepEqual(summary.totals, { jobs: 2, sessions: 1 });
  assert.equal(summary.window_days, 365);
  assert.match(summary.note, /^Up to 50 most-recent per stream, filtered to the last 365 days by created_at\./);
  assert.deepEqual(
    (await apiRequests()).map((r) => `${r.path}?${r.query}`).sort(),
    ['/analysis/jobs?currentPage=1&pageSize=50', '/analysis/sessions?currentPage=1&pageSize=50'],
  );

  // GET passed through as asked, query and all, with the person's token.
  await webApp.clearRequests();
  const jobs = JSON.parse(
    await call('tessara_request', { method: 'GET', path: '/analysis/jobs', query: { status: 'done', q: 'a b&c' } }),
  );
  assert.equal(jobs.total, 2);
  const [passed] = await apiRequests();
  assert.equal(passed.path, '/analysis/jobs');
  assert.equal(passed.query, 'q=a+b%26c&status=done');
  assert.equal(claimsOf(passed.bearer).sub, 'user_2fQk7Zt');

  // The page's cached token has 10 s left, less than the tools' margin: a fresh one is asked for
  // and used.
  await webApp.session({ mode: 'signed_in', cached_ttl_s: 10, fresh_ttl_s: 3600 });
  await webApp.clearRequests();
  assert.equal(JSON.parse(await call('tessara_whoami')).email, USER);
  assert.deepEqual(await webApp.tokenRequests(), [false, true]);
  const refreshed = claimsOf((await apiRequests())[0].bearer);
  assert.equal(refreshed.exp - refreshed.iat, 3600);

  // The fresh one is as short: refused without a request to the internal API.
  await webApp.session({ mode: 'signed_in', cached_ttl_s: 10, fresh_ttl_s: 10 });
  await webApp.clearRequests();
  assert.match(
    await call('tessara_whoami'),
    /^-32600 Not signed in to Tessara \(Tessara returned an unusable session \(the Tessara session is expiring and could not be refreshed\)\.\)\. \(Ask the user to sign in: /,
  );
  assert.deepEqual(await webApp.tokenRequests(), [false, true]);
  assert.deepEqual(await apiRequests(), []);

  // A good session again: the next call works.
  await webApp.session({ mode: 'signed_in' });
  assert.equal(JSON.parse(await call('tessara_whoami')).email, USER);

  assert.deepEqual(
    auditLines(dirs).map((line) => [line.tool, line.decision]),
    [
      ['tessara_whoami', 'auto_approved'],
      ['tessara_activity_summary', 'auto_approved'],
      ['tessara_request', 'auto_approved'],
      ['tessara_whoami', 'auto_approved'],
      ['tessara_whoami', 'auto_approved'],
      ['tessara_whoami', 'auto_approved'],
    ],
  );
});

test('signing out in the agent window: the tools then answer that nobody is signed in', async () => {
  await press(agent, AT.identityButton);
  await shotWhen(agent, 'signin-agent-signed-out-again.png', 'the sign-in button back', AT.identityButtonEdge, SIGN_IN_BUTTON);
  await webApp.clearRequests();
  for (const [name, args] of [
    ['tessara_whoami', {}],
    ['tessara_activity_summary', {}],
    ['tessara_request', { method: 'GET', path: '/analysis/jobs' }],
  ]) {
    assert.match(await call(name, args), /^-32600 Not signed in to Tessara \(The Tessara sign-in window is not open\.\)\. \(Ask the user to sign in: /, name);
  }
  // The window is gone: nothing asked the page, nothing reached the internal API.
  assert.deepEqual(await webApp.requests(), []);
});

test('the token is nowhere in the program\'s files, output or audit log', async (t) => {
  await client.close();
  assert.equal(await program.stop(), 0, program.stderr);
  // Tokens issued within one second are the same text; the signature part is in every one of them.
  assert.ok(bearers.size > 0);
  const needles = [SIGNATURE, ...bearers, ...[...bearers].map((token) => token.split('.')[1])];

  let files = 0;
  const found = [];
  for (const file of filesBelow(dirs.root)) {
    files += 1;
    const bytes = fs.readFileSync(file);
    for (const needle of needles) if (bytes.includes(needle)) found.push(`${path.relative(dirs.root, file)}: ${needle}`);
  }
  t.diagnostic(`${files} files searched for ${bearers.size} tokens, their claims parts and the signature part`);
  assert.ok(files > 0);
  assert.deepEqual(found, []);
  const audit = fs.readFileSync(path.join(dirs.mcp, 'audit.jsonl'), 'utf8');
  assert.equal(audit.split('\n').filter(Boolean).length, 9);
  for (const needle of needles) assert.equal(audit.includes(needle), false, 'the audit log holds a token');
  for (const [stream, text] of [
    ['standard output', program.stdout],
    ['standard error', program.stderr],
  ]) {
    for (const needle of needles) assert.equal(text.includes(needle), false, `${stream} holds a token`);
  }
});
