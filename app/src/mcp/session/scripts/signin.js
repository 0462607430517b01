// Injected into every document of the sign-in window's top frame, before the page's own scripts.
// window.__tessaraSendToken(skipCache) asks the web app's session object for a token and sends the
// answer to the program as the event "tessara-session-token": {ok: true, token} or
// {ok: false, reason}, the reason "no-session" when nobody is signed in. skipCache makes the session
// mint a fresh token: near its expiry the cache keeps handing back the same short-lived one.
(() => {
  // Nothing waits for the program's receipt, and there is no channel to report a failure on.
  const send = (payload) => {
    try {
      const ipc = window.__FW_IPC__;
      if (ipc) ipc.emit('tessara-session-token', payload).catch(() => {});
    } catch {
      // The page cannot reach the program.
    }
  };

  window.__tessaraSendToken = async (skipCache) => {
    try {
      const clerk = window.Clerk;
      if (!clerk || !clerk.session) {
        send({ ok: false, reason: 'no-session' });
        return;
      }
      const token = skipCache ? await clerk.session.getToken({ skipCache: true }) : await clerk.session.getToken();
      if (!token) {
        send({ ok: false, reason: 'no-session' });
        return;
      }
      send({ ok: true, token });
    } catch (error) {
      const message = error && error.message;
      send({ ok: false, reason: message ? String(message) : String(error) });
    }
  };
})();
