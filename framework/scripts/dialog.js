// The dialog plugin's page script: alert and confirm become the plugin's native dialogs, which do
// not block the page (both return a promise).
(() => {
  const ipc = window['@GLOBAL@'];
  if (!ipc) return;
  window.alert = (message) => ipc.invoke('plugin:dialog|message', { message: String(message ?? '') });
  window.confirm = (message) => ipc.invoke('plugin:dialog|confirm', { message: String(message ?? '') });
})();
