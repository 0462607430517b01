// Drives the probe program: reports what it finds and what it did through commands.
const ipc = window.__FW_IPC__;
const key = 'velquin-test';
const mode = window.location.hash.slice(1);
(async () => {
  await ipc.invoke('report', { key: 'stored', value: window.localStorage.getItem(key) });
  if (mode === 'storage-write') {
    window.localStorage.setItem(key, 'kept');
    await ipc.invoke('report', { key: 'written', value: window.localStorage.getItem(key) });
    await ipc.invoke('finish');
  } else if (mode === 'storage-read') {
    await ipc.invoke('finish');
  } else if (mode === 'close-last') {
    await ipc.invoke('close_main');
  } else {
    await ipc.invoke('report', { key: 'loaded', value: true });
  }
})();
