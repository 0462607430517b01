// The page's side of the command bridge, in the main world of the top frame:
// window['@GLOBAL@'].invoke(command, args) -> Promise of the answer,
// window['@GLOBAL@'].listen(event, handler) -> Promise of a function that stops listening,
// window['@GLOBAL@'].emit(event, payload) -> Promise.
// A handler receives {event, id, payload}.
(() => {
  if (window['@GLOBAL@']) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;

  window.addEventListener('message', (event) => {
    if (event.source !== window || typeof event.data !== 'string') return;
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (!message) return;
    if (message['@TAG@'] === 'reply') {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value === undefined ? null : message.value);
      else call.reject(message.value);
    } else if (message['@TAG@'] === 'event') {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const [id, handler] of [...handlers]) {
        try {
          handler({ event: message.event, id, payload: message.payload });
        } catch (error) {
          console.error(error);
        }
      }
    }
  });

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      window.postMessage(JSON.stringify({ ['@TAG@']: 'request', id, cmd, args }), '*');
    });
  }

  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }

  Object.defineProperty(window, '@GLOBAL@', {
    value: Object.freeze({ invoke, listen, emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
