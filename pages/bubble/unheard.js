// ---- Dictations kept for later ----
//
// A dictation that no socket could carry waits in the history with its audio. The page tries them
// again, oldest first, each over a socket of its own with the same protocol: once a dictation has
// reached the service, at the page's start (after a restart), at a sign-in, when the user asks
// ("Повторить" in the history), and after a failed try, with a back-off from 30 s to 10 min. A
// token the service refuses pauses them until the next sign-in.
const UNHEARD_FIRST_MS = 30 * 1000;
const UNHEARD_LAST_MS = 10 * 60 * 1000;
// A try whose audio has all gone out and that hears nothing for this long has failed.
const UNHEARD_SILENCE_MS = 10000;
// Once text has come after the last frame, this long without more means the service has said all.
const UNHEARD_QUIET_MS = 1000;
// The audio goes as fast as the socket takes it; this much at most waits in the socket.
const UNHEARD_BUFFERED_BYTES = 64 * FRAME_SAMPLES * 2;
const UNHEARD_PUMP_MS = 10;
const LATER_SHOWN_MS = 4000;
const LONGEST_SHOWN_MS = 6000;

const unheard = { running: false, again: false, paused: false, delayMs: UNHEARD_FIRST_MS, timer: null };

// Frames of 16-bit PCM to base64 and back: the bridge carries text.
function framesToBase64(frames) {
  const parts = [];
  for (const frame of frames) {
    const bytes = new Uint8Array(frame);
    for (let i = 0; i < bytes.length; i += 0x2000) parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x2000)));
  }
  return btoa(parts.join(''));
}

function base64ToFrames(text) {
  const binary = atob(text);
  const frames = [];
  for (let at = 0; at < binary.length; at += FRAME_SAMPLES * 2) {
    const frame = new Uint8Array(FRAME_SAMPLES * 2);  // a short last frame is padded with silence
    const end = Math.min(binary.length, at + frame.length);
    for (let i = at; i < end; i++) frame[i - at] = binary.charCodeAt(i);
    frames.push(frame.buffer);
  }
  return frames;
}

function keepUnheard(text, frames, shown) {
  let audio;
  try {
    audio = framesToBase64(frames);
  } catch (err) {
    audio = null;
    console.error('[Dorvex] Keep error:', err);
  }
  const kept = audio === null ? Promise.reject('no room for the audio') : invokeHost('keep_dictation', { text, audio });
  kept.then(() => {
    console.log(`[Dorvex] dictation kept for later: ${frames.length} frames`);
    if (shown) showLaterNote('Запись сохранена — История диктовок');
    unheardLater();
  }, (err) => {
    console.error('[Dorvex] Keep error:', err);
    if (shown) showFailureMark();
  });
}

function pauseUnheard() {
  unheard.paused = true;
  clearTimeout(unheard.timer);
  unheard.timer = null;
}

// A dictation has just reached the service.
function unheardMayGo() {
  if (!unheard.paused) retryUnheard();
}

function unheardLater() {
  if (unheard.paused || unheard.timer !== null || unheard.running) return;
  unheard.timer = setTimeout(() => {
    unheard.timer = null;
    retryUnheard();
  }, unheard.delayMs);
}

// `asked`: by the user or a sign-in, which lifts a pause.
async function retryUnheard(asked = false) {
  if (asked) unheard.paused = false;
  if (unheard.paused || !foundBridge()) return;
  if (unheard.running) {
    unheard.again = true;
    return;
  }
  unheard.running = true;
  clearTimeout(unheard.timer);
  unheard.timer = null;
  let failed = false;
  try {
    do {
      unheard.again = false;
      for (const id of await waitingEntries()) {
        const outcome = await hearAgain(id);
        if (outcome === 'refused') {
          console.error('[Dorvex] Kept dictations wait for a sign-in: the token was refused');
          pauseUnheard();
          return;
        }
        if (outcome === 'failed') {
          failed = true;
          break;
        }
      }
    } while (unheard.again && !failed);
  } catch (err) {
    console.error('[Dorvex] Retry error:', err);
    failed = true;
  } finally {
    unheard.running = false;
  }
  if (failed) {
    unheardLater();
    unheard.delayMs = Math.min(unheard.delayMs * 2, UNHEARD_LAST_MS);
  } else {
    unheard.delayMs = UNHEARD_FIRST_MS;
  }
}

// Ids of the waiting entries, oldest first (the history lists the newest first).
async function waitingEntries() {
  const list = await invokeHost('history_list');
  if (!Array.isArray(list)) return [];
  return list.filter((e) => e && e.waiting === true && Number.isFinite(e.id)).map((e) => e.id).reverse();
}

async function hearAgain(id) {
  let answer;
  try {
    answer = await invokeHost('kept_audio', { id });
  } catch (err) {
    console.error(`[Dorvex] Kept audio of entry ${id}:`, err);
    return 'gone';
  }
  if (!answer || typeof answer.audio !== 'string') return 'gone';
  const outcome = await streamKept(base64ToFrames(answer.audio));
  if (outcome.refused) return 'refused';
  if (!outcome.heard) return 'failed';
  const done = await invokeHost('kept_heard', { id, text: outcome.text });
  console.log(`[Dorvex] kept dictation heard: entry ${id}`);
  if (done && done.kept) showLaterNote('Текст готов — История диктовок');
  return 'heard';
}

// One kept dictation over a socket of its own: { heard, text } once the service has answered all,
// { refused } for a refused token, {} for any other failure.
function streamKept(frames) {
  return new Promise((resolve) => {
    let sock;
    try {
      sock = new WebSocket(streamAddress(localStorage.getItem('dorvex_token') || ''));
    } catch (err) {
      console.error('[Dorvex] Stream error:', err);
      resolve({});
      return;
    }
    sock.binaryType = 'arraybuffer';
    let text = '';
    let sent = 0;
    let allSent = false;
    let done = false;
    let timer = null;
    const wait = (ms, fn) => {
      clearTimeout(timer);
      timer = setTimeout(fn, ms);
    };
    const finish = (outcome) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sock.onopen = sock.onmessage = sock.onclose = null;
      sock.close();
      resolve(outcome);
    };
    const heard = () => finish({ heard: true, text });
    const pump = () => {
      if (done) return;
      while (sent < frames.length && sock.bufferedAmount < UNHEARD_BUFFERED_BYTES) sock.send(frames[sent++]);
      if (sent < frames.length || sock.bufferedAmount > 0) {
        setTimeout(pump, UNHEARD_PUMP_MS);
        return;
      }
      allSent = true;
      if (text) wait(UNHEARD_QUIET_MS, heard);
      else wait(UNHEARD_SILENCE_MS, () => finish({}));
    };
    wait(OPEN_TIMEOUT_MS, () => finish({}));
    sock.onopen = () => {
      clearTimeout(timer);
      sock.send(LANGUAGE_MESSAGE);
      pump();
    };
    sock.onmessage = (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (!message || typeof message.text !== 'string' || !message.text) return;
      text = message.text;
      if (allSent) wait(UNHEARD_QUIET_MS, heard);
    };
    sock.onclose = (event) => {
      if (event.code === TOKEN_REFUSED) finish({ refused: true });
      else if (allSent && text && event.code === 1000) heard();
      else finish({});
    };
  });
}

// ---- What the bubble says of them ----

let laterTimer = null;
function showLaterNote(text) {
  laterNote.textContent = text;
  laterNote.style.display = 'block';
  announce(text);
  refitWindow();
  clearTimeout(laterTimer);
  laterTimer = setTimeout(hideLaterNote, LATER_SHOWN_MS);
}

function hideLaterNote() {
  clearTimeout(laterTimer);
  laterTimer = null;
  if (laterNote.style.display !== 'block') return;
  laterNote.style.display = 'none';
  refitWindow();
}

laterNote.addEventListener('click', () => {
  if (moved) return;
  invokeHost('show_history').catch((err) => console.error('[Dorvex] show_history error:', err));
});

function showCatchingUp(on) {
  const shown = catchUpNote.style.display === 'block';
  if (on === shown) return;
  catchUpNote.style.display = on ? 'block' : 'none';
  if (on) announce(catchUpNote.textContent);
  refitWindow();
}

let longestTimer = null;
function tellLongest() {
  longestNote.style.display = 'block';
  announce(longestNote.textContent);
  refitWindow();
  clearTimeout(longestTimer);
  longestTimer = setTimeout(() => {
    longestNote.style.display = 'none';
    refitWindow();
  }, LONGEST_SHOWN_MS);
}
