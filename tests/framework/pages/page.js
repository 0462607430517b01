// The test page's own script: marks that it ran, keeps what its frames and the core send it, and
// opens a frame of another origin when the address asks for one (#frame=<address>).
window.pageScriptRan = true;
window.received = [];
window.frameReports = [];
window.addEventListener('message', (event) => {
  if (typeof event.data !== 'string') return;
  try {
    const message = JSON.parse(event.data);
    if (message && message.frameReport) window.frameReports.push(message.frameReport);
  } catch {
    // not ours
  }
});
if (window.location.hash.startsWith('#frame=')) {
  const frame = document.createElement('iframe');
  frame.src = decodeURIComponent(window.location.hash.slice('#frame='.length));
  document.body.appendChild(frame);
}
