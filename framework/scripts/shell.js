// The shell plugin's page script: a click on a link meant for a new window whose address is web,
// mail or telephone goes to the plugin's checked open command instead of the web view.
(() => {
  const ipc = window['@GLOBAL@'];
  if (!ipc) return;
  const schemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  document.addEventListener(
    'click',
    (event) => {
      if (event.defaultPrevented || event.button !== 0) return;
      const link = event.target instanceof Element ? event.target.closest('a') : null;
      if (!link || !link.href) return;
      const target = link.target;
      const newWindow = (target && target !== '_self' && target !== '_parent' && target !== '_top') ||
        event.ctrlKey || event.metaKey || event.shiftKey;
      if (!newWindow) return;
      let url;
      try {
        url = new URL(link.href, window.location.href);
      } catch {
        return;
      }
      if (!schemes.has(url.protocol)) return;
      event.preventDefault();
      ipc.invoke('plugin:shell|open', { path: url.href }).catch(() => {});
    },
    true,
  );
})();
