// ---- Microphones ----
//
// The chosen input if it is there; if it is gone, the system's default, and the user is told
// once (again only after the chosen one has worked or another was chosen).
const MIC_NOTE_SHOWN_MS = 4000;
let missingMicTold = false;
let micNoteTimer = null;

function openMicrophone(chosen) {
  const ask = (audio) => new Promise((resolve) => resolve(navigator.mediaDevices.getUserMedia({ audio })));
  if (!chosen) return ask(true).then((stream) => ({ stream, fellBack: false }));
  return ask({ deviceId: { exact: chosen } }).then((stream) => ({ stream, fellBack: false }), (err) => {
    if (!err || (err.name !== 'OverconstrainedError' && err.name !== 'NotFoundError')) throw err;
    return ask(true).then((stream) => ({ stream, fellBack: true }));
  });
}

function tellMissingMic() {
  if (missingMicTold) return;
  missingMicTold = true;
  micNote.style.display = 'block';
  announce(micNote.textContent);
  refitWindow();
  clearTimeout(micNoteTimer);
  micNoteTimer = setTimeout(() => {
    micNote.style.display = 'none';
    refitWindow();
  }, MIC_NOTE_SHOWN_MS);
}

// The host lists the inputs in the tray. Their names and ids come only once the page may record:
// when the browser says so, when some input already has a name, or after a first recording.
let micAllowed = false;
let micReport = Promise.resolve();

function watchMicrophones() {
  const devices = navigator.mediaDevices;
  if (!devices || typeof devices.enumerateDevices !== 'function') return;
  devices.addEventListener('devicechange', reportMicrophones);
  new Promise((resolve) => resolve(navigator.permissions.query({ name: 'microphone' }))).then((status) => {
    status.addEventListener('change', () => { if (status.state === 'granted') microphoneAllowed(); });
    if (status.state === 'granted') microphoneAllowed();
    else reportMicrophones();
  }, () => reportMicrophones());
}

function microphoneAllowed() {
  if (micAllowed) return;
  micAllowed = true;
  reportMicrophones();
}

// One report at a time, so that the host is told the lists in the order they were read.
function reportMicrophones() {
  micReport = micReport.then(sendMicrophones);
}

async function sendMicrophones() {
  if (!window.hostBridge) return;
  let inputs;
  try {
    inputs = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput'
      && d.deviceId && d.deviceId !== 'default' && d.deviceId !== 'communications');
  } catch (err) {
    console.error('[Dorvex] Device list error:', err);
    return;
  }
  if (!micAllowed) {
    if (!inputs.some((d) => d.label)) return;
    micAllowed = true;
  }
  const devices = inputs.map((d, i) => ({ id: d.deviceId, label: d.label || `Микрофон ${i + 1}` }));
  // Not waited for: a host slow to answer must not hold back the next list.
  invokeHost('set_microphones', { devices }).catch((err) => console.error('[Dorvex] set_microphones error:', err));
}
