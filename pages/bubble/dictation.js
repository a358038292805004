// ---- Dictations ----
//
// A dictation runs through four phases. It opens the socket and the microphone at the press
// (opening); audio captured before the socket is open waits in order and follows the language
// message (streaming); at the release the microphone keeps listening for a short grace, the
// unfinished frame goes out padded with silence, and the page waits for the service's late
// answers (finishing); then its newest text is pasted and the socket closed (idle). A new press
// while one finishes starts the next dictation; the finishing one completes on its own.
//
// The dictation's whole audio stays in the page until its text is final. A socket lost on the way
// is reopened (drop), and the new one gets the language message, all the audio from the first
// frame, then the live frames: the service sees one whole stream. When no socket can carry it
// (lost), the dictation is kept with its audio for a later try, and nothing is pasted.

const SAMPLE_RATE = 16000;
const FRAME_SAMPLES = 4096;  // one 8192-byte frame, as the service takes them
// The processor hands over 128 ms at a time: finer than a frame, so that a stop finds nearly all
// the audio already in the page, and coarse enough that a busy page thread loses no blocks.
const BLOCK_SAMPLES = 2048;
// Users let go while finishing the last syllable; the microphone listens this long after the release.
const CAPTURE_GRACE_MS = 550;
// A socket that has not opened by then is taken for a service out of reach; once the microphone
// is closed, an outage this long keeps the dictation for later.
const OPEN_TIMEOUT_MS = 5000;
// A lost socket is reopened at once, then after these pauses (the last one repeats).
const REOPEN_DELAYS_MS = [0, 250, 500, 1000, 2000];
// Sockets that open and drop again and again: after this many, the dictation is kept for later.
const MAX_OPENS = 8;
// The service answers in the rhythm in which the frames reached it, whatever its delay. Once the
// last frame is sent, an answer still due follows the one before it within the longest gap between
// the last frames sent; a silence longer than that plus a margin means the service has said all it
// will. ANSWER_WAIT_MS bounds the wait for a service that answers late or not at all; on a socket
// that replayed the audio, each answer gives it that long again.
const ANSWER_MARGIN_MS = 100;
const ANSWER_QUIET_MIN_MS = 250;
const REPLAY_QUIET_MS = 1000;
const ANSWER_WAIT_MS = 2000;
const RHYTHM_FRAMES = 5;
const DRAIN_POLL_MS = 50;
// The longest dictation: 30 minutes, 57.6 MB of audio kept in the page. A longer one ends as at a
// release.
const MAX_DICTATION_FRAMES = Math.ceil((30 * 60 * SAMPLE_RATE) / FRAME_SAMPLES);
const FAILURE_SHOWN_MS = 3000;

// What each event does in each phase: the next phase and the actions to run, in order. An event
// that a phase does not list changes nothing.
const DICTATION_STEPS = {
  idle: {
    press: ['opening', 'capture', 'connect'],
  },
  opening: {
    open: ['streaming', 'sendWaiting'],
    release: ['finishing', 'endCapture'],
    abandon: ['idle', 'stopCapture', 'close'],
    micFail: ['idle', 'stopCapture', 'close'],
    drop: ['opening', 'reopen'],
    lost: ['idle', 'stopCapture', 'close', 'keep'],
  },
  streaming: {
    open: ['streaming', 'sendWaiting'],
    release: ['finishing', 'endCapture'],
    abandon: ['idle', 'stopCapture', 'close'],
    micFail: ['idle', 'stopCapture', 'close'],
    drop: ['streaming', 'reopen'],
    lost: ['idle', 'stopCapture', 'close', 'keep'],
  },
  finishing: {
    open: ['finishing', 'sendWaiting', 'awaitAnswers'],
    captured: ['finishing', 'stopCapture', 'sendLast', 'awaitAnswers'],
    settled: ['idle', 'deliver', 'close'],
    abandon: ['idle', 'stopCapture', 'close'],
    drop: ['finishing', 'reopen'],
    lost: ['idle', 'stopCapture', 'close', 'keep'],
  },
};

function dictationStep(phase, event) {
  const row = DICTATION_STEPS[phase]?.[event];
  return row ? { phase: row[0], actions: row.slice(1) } : { phase, actions: [] };
}

let current = null;    // the newest dictation, the one the bubble shows
const unpasted = [];   // dictations in the order they started, until their text has gone out
let chordHeld = false; // between hotkey-pressed and hotkey-released

function startRec() {
  const d = new Dictation();
  current = d;
  unpasted.push(d);
  hideFailureMark();
  hideKept();
  hideLaterNote();
  micNote.style.display = 'none';
  showLimitNote(false);
  showLocked(false);
  recStart = Date.now();
  textPreview.textContent = '';
  textPreview.style.display = 'none';
  d.handle('press');
}

function stopRec() {
  if (current) current.handle('release');
}

// Texts go out in the order of their dictations, and never while a dictation records or the chord
// is held (a dictation that failed mid-hold): a paste then would reach the focused window with the
// user's keys still down.
function flushDeliveries() {
  while (unpasted.length > 0 && unpasted[0].delivered) {
    if (isRec || chordHeld) return;
    const d = unpasted.shift();
    const text = d.text.trim();
    if (text && window.hostBridge) {
      hostBridge.invoke('inject_text', { text }).then((answer) => delivered(answer, text), (err) => {
        console.error('[Dorvex] Inject error:', err);
        announce(errorText(err, 'Текст не вставлен'), true);
      });
    } else if (!text && !d.failed) {
      announce('Текст не распознан');
    }
  }
  while (unpasted.length > 0 && unpasted[0].phase === 'idle' && !unpasted[0].delivered) unpasted.shift();
}

// The tray icon's title says what the dictation does, for those who cannot see the bubble.
let trayState = 'idle';
function showTrayState(state) {
  if (state === trayState) return;
  trayState = state;
  invokeHost('dictation_state', { state }).catch(() => { /* a title is no reason to stop */ });
}

// The bubble shows the newest dictation's phase.
let shownPhase = 'idle';
function dictationChanged(d) {
  if (d !== current || d.phase === shownPhase) return;
  const from = shownPhase;
  shownPhase = d.phase;
  const wasRec = isRec;
  isRec = d.phase === 'opening' || d.phase === 'streaming';
  if (isRec !== wasRec) {
    playCue(isRec);
    orb.setAttribute('aria-label', isRec ? 'Закончить диктовку' : 'Начать диктовку');
    orb.setAttribute('aria-pressed', String(isRec));
    if (isRec) announce('Запись началась');
  }
  if (d.phase === 'finishing') announce('Запись остановлена');
  showTrayState(isRec ? 'recording' : d.phase === 'finishing' ? 'finishing' : 'idle');
  if (d.phase === 'idle') {
    showCatchingUp(false);
    showIdle();
  } else {
    if (from === 'idle') showPanel();
    recPanel.classList.toggle('finishing', d.phase === 'finishing');
    if (isRec && !timerInt) {
      updateTimer();
      timerInt = setInterval(updateTimer, 1000);
    } else if (!isRec) {
      stopTimer();
    }
  }
  if (wasRec && !isRec) flushDeliveries();
}
