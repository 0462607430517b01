// The agent window of the real program under an X server of its own, started without any settings
// file: opened from the main view's chip, agent access switched on from the consent page, the real
// MCP client connecting, confirmations raised in the window and answered there, and switching off
// while a call waits. It drives the windows with synthetic pointer and key input; screenshots of
// the consent page, the enabled page and the confirmation go to build/artifacts.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { click, lightPixels, mainWindow, pageDrawn, pixel, screenshot, shotWhen, visibleWindow, xdotool } from './front_support.mjs';
import {
  auditLines,
  connectClient,
  readEndpoint,
} from './mcp_support.mjs';
import { binDir, display, homeEnv, privateHome, startProgram, waitFor } from './support.mjs';

const run = promisify(execFile);
// The title's dash is not ASCII: matched by its beginning, whatever the locale of the search.
const AGENT_TITLE = '^Agent access \\(BETA\\) ';
const REFUSED = '-32600 tessara_request was refused in Velquin Tessara Uploader.';
const GRANT = { name: 'tessara_request', arguments: { method: 'GET', path: '/share-links' } };

// Places in the windows, relative to each window: below the menu bar the pages' layouts are fixed
// (windows of 500 by 600, fonts bundled with the page).
const AT = {
  pageMargin: [4, 300],
  consentWarning: [30, 240],
  enableButton: [333, 545],
  activityStep: [100, 376],
  agentChip: [450, 55],
  accessSwitch: [459, 56],
  readAndWrite: [220, 97],
  modeBar: [30, 112],
  allowOnce: [400, 457],
  refuse: [310, 457],
  // The Activity step opened with the calls of the tests before, brought into view whole.
  openFullLog: [82, 514],
  // A column through the left edge of the toasts, wherever they lie.
  toastColumn: [25, 40, 300],
};
const TOAST_ERROR_BG = '69,14,14';
const PRIMARY_BUTTON = '152,209,245';

let screen;
let dirs;
let program;
let client;
// The mode bar's colour in read-and-write mode, which the off page does not show.
let readWriteBar;

async function findWindow(title, what) {
  return waitFor(() => visibleWindow(title), what, 30000);
}

const PAGE = '38,38,38';
const WARNING_BOX = '65,61,53';
// The Allow once button where it is clicked, drawn whole: the dialog has finished coming in.
const ALLOW_ONCE = '73,117,146';
// Where the first of the recent calls is named under Activity.
const FIRST_RECENT_CALL = [50, 390, 180, 16];

// A screenshot once a place in it shows what is awaited: the page drawn (its dark margin), the
// confirmation drawn over it, or the mode bar gone.
const pageShot = (window, name, what) => shotWhen(window, name, what, AT.pageMargin, PAGE);
const dialogShot = (window, name, what) => shotWhen(window, name, what, AT.allowOnce, ALLOW_ONCE);

function refusal(promise) {
  return promise.then(
    (result) => `result ${JSON.stringify(result)}`,
    (error) => `${error.code} ${error.message.replace(/^MCP error -?\d+: /, '')}`,
  );
}

// What the display shows at a point of a window, whichever window is on top there.
async function shownAt(window, [x, y]) {
  const geometry = Object.fromEntries(
    (await xdotool('getwindowgeometry', '--shell', window)).split('\n').map((line) => line.split('=')),
  );
  return pixel(await screenshot('root', 'agent-display.png'), Number(geometry.X) + x, Number(geometry.Y) + y);
}

// Which of two top-level windows lies above the other: xwininfo lists the root's children top first.
async function upper(a, b) {
  const { stdout } = await run('xwininfo', ['-root', '-children']);
  const order = [...stdout.matchAll(/^\s+(0x[0-9a-f]+)\s/gm)].map((m) => Number(m[1]));
  const [ia, ib] = [order.indexOf(Number(a)), order.indexOf(Number(b))];
  assert.ok(ia >= 0 && ib >= 0, `both windows among the root's children:\n${stdout}`);
  return ia < ib ? a : b;
}

// Whether a toast shows anywhere along the column of the screenshot.
async function toastShown(file) {
  const [x, top, height] = AT.toastColumn;
  const { stdout } = await run('convert', [file, '-crop', `1x${height}+${x}+${top}`, '+repage', 'txt:-']);
  return stdout.includes(`(${TOAST_ERROR_BG})`);
}

function settings() {
  return fs.readFileSync(path.join(dirs.mcp, 'settings.json'), 'utf8');
}

before(async () => {
  screen = await display();
  // The synthetic input and the screenshots go to the program's display.
  process.env.DISPLAY = screen.name;
  dirs = privateHome();
  // The desktop's handler for text files fails at once, so that "Open full log" answers with an
  // error, which the window shows as a toast.
  fs.mkdirSync(path.join(dirs.data, 'applications'));
  fs.writeFileSync(
    path.join(dirs.data, 'applications', 'failing-editor.desktop'),
    '[Desktop Entry]\nType=Application\nName=Failing editor\nExec=/bin/false %f\nMimeType=text/plain;\n',
  );
  fs.writeFileSync(path.join(dirs.config, 'mimeapps.list'), '[Default Applications]\ntext/plain=failing-editor.desktop\n');
  // A desktop session's locale, so that the window titles reach the X server whole.
  program = startProgram(dirs, screen.name, { LANG: 'C.UTF-8' });
});

after(async () => {
  await client?.close().catch(() => {});
  if (program && program.child.exitCode === null) assert.equal(await program.stop(), 0, program.stderr);
  await screen?.stop();
  dirs?.remove();
});

test('the chip opens the agent window on the consent page; enabling writes the settings and the endpoint', async () => {
  assert.equal(fs.existsSync(path.join(dirs.mcp, 'settings.json')), false);
  const main = await mainWindow(program);
  await pageDrawn(main, 'agent-main-window.png', program);
  await click(main, AT.agentChip);
  const agent = await findWindow(AGENT_TITLE, 'the agent window');
  // Drawn once its warning box shows: before the first answer the body only says it is reading.
  const consent = await shotWhen(agent, 'agent-consent.png', 'the consent page drawn', AT.consentWarning, (c) => c === WARNING_BOX);
  // The page is taller than the window; its one button stays in view at the bottom all the same.
  assert.equal(await pixel(consent, ...AT.enableButton), PRIMARY_BUTTON);

  // The page's one button: reached from the keyboard, as the page may need scrolling to show it.
  await xdotool('windowfocus', '--sync', agent);
  await xdotool('key', 'Tab');
  await xdotool('key', 'Return');
  const endpoint = await readEndpoint(dirs, program);
  assert.equal(endpoint.enabled, true);
  assert.equal(settings(), '{\n  "enabled": true,\n  "ever_enabled": true,\n  "mode": "read_only"\n}');

  ({ client } = await connectClient(endpoint));
  assert.equal((await client.listTools()).tools.length, 7);
  assert.match((await client.callTool({ name: 'local_get_uploader_status' })).content[0].text, /^\{/);
  // The client's call under Activity.
  await click(agent, AT.activityStep);
  await waitFor(async () => {
    const file = await screenshot(agent, 'agent-enabled.png');
    return (await pixel(file, ...AT.pageMargin)) === PAGE && (await lightPixels(file, FIRST_RECENT_CALL)) > 100;
  }, 'the call named under Activity');
});

test('a call needing confirmation raises the dialog; Allow once runs it and Refuse refuses it', async () => {
  const agent = await findWindow(AGENT_TITLE, 'the agent window');
  await click(agent, AT.readAndWrite);
  await waitFor(() => settings().includes('"read_write"'), 'read and write saved');

  const start = auditLines(dirs).length;
  const allowed = refusal(client.callTool(GRANT));
  await dialogShot(agent, 'agent-confirmation.png', 'the confirmation dialog');
  await click(agent, AT.allowOnce);
  // The call ran: it needs a sign-in that nobody made, so the tool itself fails after it was allowed.
  assert.match(await allowed, /^-32600 Not signed in to Tessara/);
  // The answer can come before the page has dropped the first dialog, which would pass for the second.
  await pageShot(agent, 'agent-after-allow.png', 'the first dialog gone');

  const refused = refusal(client.callTool(GRANT));
  await dialogShot(agent, 'agent-confirmation-2.png', 'the second confirmation dialog');
  await click(agent, AT.refuse);
  assert.equal(await refused, REFUSED);

  assert.deepEqual(
    auditLines(dirs)
      .slice(start)
      .map((line) => [line.tool, line.class, line.decision]),
    [
      ['tessara_request', 'always_confirm', 'approved'],
      ['tessara_request', 'always_confirm', 'denied'],
    ],
  );
  const shot = await pageShot(agent, 'agent-after-decisions.png', 'the dialog gone');
  readWriteBar = await pixel(shot, ...AT.modeBar);
});

// The confirmation dialog covers the window, switch included, from the first poll that shows it: the
// switch is reached in the moment between the call's arrival and that poll. The program raises the
// agent window the moment the call waits, which tells when to click: the main window is put over the
// switch first, and the click comes once the agent window is above it again. The order of the windows
// is asked of the X server, which answers in a few milliseconds, where a screenshot of the display
// takes a good part of the page's poll interval on a loaded machine. When the poll wins anyway, the
// click lands on the dialog's backdrop, which does nothing; the call is then refused from the dialog
// and tried again.
test('switching off while a call waits for its confirmation refuses it at once; a bridge started then says access is off', async (t) => {
  const agent = await findWindow(AGENT_TITLE, 'the agent window');
  const main = await mainWindow();
  const start = auditLines(dirs).length;
  const switchedOff = () => settings().includes('"enabled": false');
  let outcome;
  let switchedAt;
  for (let attempt = 1; attempt <= 6 && !outcome; attempt += 1) {
    await xdotool('mousemove', '--window', agent, ...AT.accessSwitch.map(String));
    const switchShown = await shownAt(agent, AT.accessSwitch);
    await xdotool('windowraise', main);
    await waitFor(async () => (await shownAt(agent, AT.accessSwitch)) !== switchShown, 'the main window over the switch');
    assert.equal(await upper(agent, main), main);
    const waiting = refusal(client.callTool(GRANT, undefined, { timeout: 120000 }));
    await waitFor(async () => (await upper(agent, main)) === agent, 'the agent window raised for the call');
    switchedAt = Date.now();
    await xdotool('click', '1');
    // Either the switch went off, or the dialog was there first and took the click. The screenshot
    // comes first, so that a switch-off under way by then is seen as one.
    const seen = await waitFor(async () => {
      const file = await screenshot(agent, 'agent-switch-off-try.png');
      if (switchedOff()) return 'off';
      return (await pixel(file, ...AT.allowOnce)) === ALLOW_ONCE ? 'dialog' : null;
    }, 'the switch-off or the dialog', 60_000);
    if (seen === 'dialog') {
      await xdotool('windowfocus', '--sync', agent);
      await xdotool('key', 'Escape');
      assert.equal(await waiting, REFUSED);
      await pageShot(agent, 'agent-switch-off-try.png', 'the dialog gone');
    }
    // A switch-off that the dialog's refusal overtook still counts: the call was refused either way.
    if (switchedOff()) outcome = await waiting;
  }
  assert.ok(outcome, 'the switch was reached before the dialog in one of six tries');
  t.diagnostic(`switched off on try ${auditLines(dirs).length - start}`);
  assert.equal(outcome, REFUSED);
  assert.ok(Date.now() - switchedAt < 10000, 'refused at once, not after the confirmation time-out');
  assert.equal(auditLines(dirs).at(-1).decision, 'denied');
  assert.ok(auditLines(dirs).slice(start).every((line) => line.decision === 'denied'));

  // Marked disabled once the server has stopped, which the refusal does not wait for.
  await waitFor(() => JSON.parse(fs.readFileSync(dirs.endpointFile, 'utf8')).enabled === false, 'the discovery file marked off');
  assert.equal(settings(), '{\n  "enabled": false,\n  "ever_enabled": true,\n  "mode": "read_write"\n}');
  // The off page has no mode bar: shown once the switch's answer has come.
  await shotWhen(agent, 'agent-off.png', 'the off page drawn', AT.modeBar, (c) => c !== readWriteBar);

  const bridge = await run(path.join(binDir, 'velquin-mcp'), [], {
    env: { PATH: process.env.PATH, ...homeEnv(dirs) },
  }).then(
    () => ({ code: 0 }),
    (error) => error,
  );
  assert.equal(bridge.code, 1);
  assert.equal(
    bridge.stderr,
    'Agent access is switched off in Velquin Tessara Uploader.\n' +
      'The app is running. Open it, click MCP in the title row, and\n' +
      'enable agent access - then reconnect.\n',
  );
});

// A toast never lies over the window's controls: while one shows, a click at the switch's place
// switches access off, as it was meant to, instead of landing on the toast (or, as the toast fades,
// on whatever it covered).
test('while an error toast shows, the switch takes the click meant for it', async () => {
  const agent = await findWindow(AGENT_TITLE, 'the agent window');
  await click(agent, AT.accessSwitch);
  await waitFor(() => settings().includes('"enabled": true'), 'the switch-on');
  await pageShot(agent, 'agent-on-again.png', 'the enabled page drawn');
  await click(agent, AT.activityStep);
  // The desktop's text editor fails: the window says so in a toast.
  await waitFor(async () => {
    await click(agent, AT.openFullLog);
    return waitFor(async () => toastShown(await screenshot(agent, 'agent-toast.png')), 'the toast', 8000).catch(
      () => false,
    );
  }, 'a toast after Open full log');
  await click(agent, AT.accessSwitch);
  await waitFor(() => settings().includes('"enabled": false'), 'the switch-off through the click at the switch');
  // The toast was up all along: it shows for ten seconds.
  assert.ok(await toastShown(await screenshot(agent, 'agent-toast-switched-off.png')));
});
