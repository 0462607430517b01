// Asks for the file picker, then tells the core how that ended through the test's own command.
(async () => {
  const ipc = window.__FW_IPC__;
  let outcome;
  try {
    outcome = { resolved: await ipc.invoke("plugin:dialog|open", { options: { multiple: false, directory: false } }) };
  } catch (error) {
    outcome = { rejected: error };
  }
  await ipc.invoke("report_outcome", outcome);
})();
