// Calls the core without pause, as many pages polling at once would, and checks every answer: the
// same value back from "echo" and "later" (answered at once and from a task), the text of "refuse"
// as a rejection. Tells the program its tally every half second.
const ipc = window.__FW_IPC__;
const texts = [
  '',
  'plain',
  'accents é ü ß, dashes — and symbols ✓ 日本語 😀',
  'long '.repeat(800),
  '{"looks": ["like", "json"]}',
  'quotes " and \\ backslashes \n new lines',
];
let answered = 0;
let wrong = 0;

async function loop(command, first) {
  for (let i = first; ; i += 1) {
    const value = { i, text: texts[i % texts.length], list: [i, null, true, 1.5] };
    try {
      const got = await ipc.invoke(command, { value });
      if (JSON.stringify(got) !== JSON.stringify(value)) wrong += 1;
    } catch (error) {
      wrong += 1;
    }
    answered += 1;
  }
}

async function refusals() {
  for (;;) {
    try {
      await ipc.invoke('refuse', {});
      wrong += 1;
    } catch (error) {
      if (error !== 'refused as asked') wrong += 1;
    }
    answered += 1;
  }
}

for (let n = 0; n < 3; n += 1) loop('echo', n * 1000);
loop('later', 5000);
refusals();
setInterval(() => ipc.invoke('tally', { answered, wrong }).catch(() => {}), 500);
