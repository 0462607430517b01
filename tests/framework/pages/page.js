// The test page's own script: it marks that it ran and records what the core sends it.
window.pageScriptRan = true;
window.received = [];
