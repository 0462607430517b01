// The connected clients in the agent window of the real program, under an X server of its own,
// started with agent access on: a real MCP client's `initialize` lists it in the window's Connection
// step, and its session's end takes it away again. The step's closed summary shows the clients'
// names (the server's address when there are none), and its badge turns done while there are any;
// the screenshots of the three states go to build/artifacts.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { click, pageDrawn, pixel, screenshot, TITLE, visibleWindow } from './front_support.mjs';
import { connectClient, readEndpoint, writeSettings } from './mcp_support.mjs';
import { display, privateHome, startProgram, waitFor } from './support.mjs';

const run = promisify(execFile);
const AGENT_TITLE = '^Agent access \\(BETA\\) ';
// The agent chip of the main window; in the agent window, the Connection step's title row with its
// closed summary, and the header's status. Below the menu bar the pages' layouts are fixed (windows
// of 500 by 600, fonts bundled with the page).
const AGENT_CHIP = [450, 55];
const CONNECTION = { x: 27, y: 292, width: 445, height: 54 };
const STATUS = { x: 330, y: 45, width: 110, height: 22 };
// The access mode's chosen button, drawn once the first status has come.
const READ_ONLY = [104, 97];
const SELECTED = '152,209,245';

let screen;
let dirs;
let program;
const clients = [];

// The pixels of a band of a screenshot, as raw RGB bytes.
async function band(file, { x, y, width, height }) {
  const { stdout } = await run('convert', [file, '-crop', `${width}x${height}+${x}+${y}`, '+repage', 'rgb:-'], {
    encoding: 'buffer',
    maxBuffer: 64 * 1024 * 1024,
  });
  return stdout;
}

// The Connection row and the status of a screenshot taken once `done` says so of them.
async function shotWhen(window, name, what, done) {
  return waitFor(async () => {
    const file = await screenshot(window, name);
    const shown = { connection: await band(file, CONNECTION), status: await band(file, STATUS) };
    return done(shown) ? shown : null;
  }, what, 30000);
}

// Two bands show the same when no channel of any pixel differs by more than the faint shading that
// rounded corners and the status dot may take from one frame to the next; they show something else
// when more than a few pixels differ as text from background does.
function alike(a, b) {
  return a.length === b.length && a.every((value, i) => Math.abs(value - b[i]) <= 24);
}
function unlike(a, b) {
  let strong = 0;
  for (let i = 0; i < a.length; i += 1) if (Math.abs(a[i] - b[i]) > 64) strong += 1;
  return a.length === b.length && strong > 30;
}
const same = (a, b) => alike(a.connection, b.connection) && alike(a.status, b.status);
const changed = (a, b) => unlike(a.connection, b.connection) && unlike(a.status, b.status);

before(async () => {
  screen = await display();
  process.env.DISPLAY = screen.name;
  dirs = privateHome();
  writeSettings(dirs, { enabled: true, ever_enabled: true, mode: 'read_only' });
  program = startProgram(dirs, screen.name, { LANG: 'C.UTF-8' });
});

after(async () => {
  for (const { client } of clients) await client.close().catch(() => {});
  if (program && program.child.exitCode === null) assert.equal(await program.stop(), 0, program.stderr);
  await screen?.stop();
  dirs?.remove();
});

test('each client is listed in the agent window after its initialize and goes when its session ends', async () => {
  const endpoint = await readEndpoint(dirs);
  const main = await waitFor(() => visibleWindow(TITLE), 'the main window');
  await pageDrawn(main, 'clients-main-window.png');
  await click(main, AGENT_CHIP);
  const agent = await waitFor(() => visibleWindow(AGENT_TITLE), 'the agent window');
  // Without clients: "On · no clients", and the summary is the server's address. The page is drawn
  // when the Connection row no longer changes between two screenshots.
  let previous;
  const none = await waitFor(async () => {
    const file = await screenshot(agent, 'clients-none.png');
    if ((await pixel(file, ...READ_ONLY)) !== SELECTED) return null;
    const shown = { connection: await band(file, CONNECTION), status: await band(file, STATUS) };
    const settled = previous !== undefined && same(previous, shown);
    previous = shown;
    return settled ? shown : null;
  }, 'the enabled page drawn', 30000);

  clients.push(await connectClient(endpoint));
  const one = await shotWhen(agent, 'clients-one.png', 'the first client listed', (shown) => changed(shown, none));
  // A second client, by another name: both are listed, and the status counts two.
  clients.push(await connectClient(endpoint, {}, { name: 'second-agent', version: '2.0' }));
  await shotWhen(agent, 'clients-two.png', 'the second client listed', (shown) => changed(shown, one) && changed(shown, none));

  // The sessions end (DELETE) one after the other: the window goes back through the same states.
  for (const [state, name, what] of [
    [one, 'clients-one-again.png', 'the second client gone'],
    [none, 'clients-none-again.png', 'the first client gone'],
  ]) {
    const { client, transport } = clients.pop();
    await transport.terminateSession();
    await client.close();
    await shotWhen(agent, name, what, (shown) => same(shown, state));
  }
});
