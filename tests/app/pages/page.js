// Calls agent_state the way the front end does and hands the answer back to the test.
const ipc = window.__FW_IPC__;
ipc.invoke('agent_state', {}).then(
  (status) => ipc.emit('state-test-answer', { ok: true, status }),
  (error) => ipc.emit('state-test-answer', { ok: false, error }),
);
