// Runs in an isolated script world of the top frame only, where the core's message handler is
// reachable and the page's own scripts are not. It relays the main world's requests to the core,
// with the origin the browser gives their sender, and posts the answers and the core's events back.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const core = handlers && handlers['@HANDLER@'];
  if (!core) return;

  const post = (message) => window.postMessage(JSON.stringify(message), '*');

  window.addEventListener('message', (event) => {
    // Only the frame's own scripts: never a frame inside it or another window.
    if (event.source !== window || typeof event.data !== 'string') return;
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (!message || message['@TAG@'] !== 'request' || !Number.isSafeInteger(message.id)) return;
    const id = message.id;
    const request = { id, cmd: message.cmd, args: message.args, origin: event.origin };
    let text;
    try {
      text = JSON.stringify(request);
    } catch {
      post({ ['@TAG@']: 'reply', id, ok: false, value: 'the arguments cannot be written as JSON' });
      return;
    }
    // The core's answer comes as the text of the rejection (see gui_window.cpp); anything else is
    // WebKit's own failure, or a call the core dropped unanswered.
    const answer = (ok, value) => post({ ['@TAG@']: 'reply', id, ok, value });
    core.postMessage(text).then(
      () => answer(false, 'the core gave no answer'),
      (error) => {
        const message = error && typeof error.message === 'string' ? error.message : String(error);
        let parsed;
        try {
          parsed = JSON.parse(message);
        } catch {
          parsed = undefined;
        }
        if (parsed && typeof parsed === 'object' && typeof parsed.ok === 'boolean') answer(parsed.ok, parsed.value);
        else answer(false, message);
      },
    );
  });

  // The core delivers events by calling this in this world.
  globalThis['@DELIVER@'] = (text) => window.postMessage(text, '*');
})();
