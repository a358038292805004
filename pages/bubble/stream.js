// ---- Capture and stream ----
//
// One dictation's microphone capture, its socket to the service and its text.

const API_ORIGIN = '@DORVEX_API_ORIGIN@';
const LANGUAGE_MESSAGE = '{"language":"ru"}';

function streamAddress(token) {
  const api = new URL(API_ORIGIN);
  const scheme = api.protocol === 'http:' ? 'ws' : 'wss';
  return `${scheme}://${api.host}/ws/transcribe?token=${encodeURIComponent(token)}`;
}

function toPcm16(samples) {
  const pcm = new Int16Array(samples.length);
  // Int16Array stores by truncation toward zero and turns NaN into 0.
  for (let i = 0; i < samples.length; i++) pcm[i] = Math.min(32767, Math.max(-32768, samples[i] * 32768));
  return pcm;
}

class Dictation {
  constructor() {
    this.phase = 'idle';
    this.text = '';
    this.mediaStream = null;
    this.audioCtx = null;
    this.proc = null;
    this.ws = null;
    this.frame = new Float32Array(FRAME_SAMPLES);
    this.filled = 0;
    this.captured = 0;      // samples the capture has handed over
    this.waiting = [];      // frames captured before the socket opened, oldest first
    this.framesSent = 0;
    this.sentAt = [];       // when the last RHYTHM_FRAMES frames were sent
    this.captureDone = false;  // the microphone is closed and the final, padded frame made
    this.awaiting = false;     // the last frame is at the service: its answers are being waited for
    this.answerTimer = null;
    this.delivered = false;
    this.failed = false;       // the user has been told that it failed
    this.timers = new Set();
    this.events = [];
  }

  // Events raised while an event's actions run are handled after it, in order.
  handle(event) {
    this.events.push(event);
    if (this.events.length > 1) return;
    while (this.events.length > 0) {
      try {
        const { phase, actions } = dictationStep(this.phase, this.events[0]);
        if (phase !== this.phase || actions.length > 0) {
          this.phase = phase;
          for (const action of actions) this[action]();
          if (phase === 'idle') {
            this.clearTimers();
            collectGarbageSoon();
          }
          dictationChanged(this);
        }
      } finally {
        this.events.shift();
      }
    }
  }

  later(ms, fn) {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      fn();
    }, ms);
    this.timers.add(timer);
    return timer;
  }

  clearTimers() {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }

  connect() {
    let sock;
    try {
      sock = this.ws = new WebSocket(streamAddress(localStorage.getItem('dorvex_token') || ''));
    } catch (err) {
      console.error('[Dorvex] Stream error:', err);
      this.handle('fail');
      return;
    }
    sock.binaryType = 'arraybuffer';
    const openTimer = this.later(OPEN_TIMEOUT_MS, () => this.handle('fail'));
    sock.onopen = () => {
      clearTimeout(openTimer);
      this.timers.delete(openTimer);
      sock.send(LANGUAGE_MESSAGE);
      this.handle('open');
    };
    sock.onmessage = (event) => this.onAnswer(event);
    // A clean close after the last frame is a service that has finished; anything else is a failure.
    sock.onclose = (event) => this.handle(this.awaiting && event.code === 1000 ? 'settled' : 'fail');
  }

  capture() {
    // The audio context starts while the microphone is being asked for.
    try {
      this.audioCtx = new AudioContext({ sampleRate: SAMPLE_RATE });
    } catch (err) {
      this.micFailed(err);
      return;
    }
    openMicrophone(settings.microphone)
      .then(({ stream, fellBack }) => {
        microphoneAllowed();
        if (this.phase !== 'opening' && this.phase !== 'streaming') {
          // The dictation ended before the microphone answered.
          stream.getTracks().forEach((track) => track.stop());
          return;
        }
        this.mediaStream = stream;
        if (fellBack) tellMissingMic();
        else if (settings.microphone) missingMicTold = false;
        const source = this.audioCtx.createMediaStreamSource(stream);
        this.proc = this.audioCtx.createScriptProcessor(BLOCK_SAMPLES, 1, 1);
        this.proc.onaudioprocess = (event) => this.take(event.inputBuffer.getChannelData(0));
        source.connect(this.proc);
        // Connected to the output only so that the webview runs it; it writes nothing there.
        this.proc.connect(this.audioCtx.destination);
      })
      .catch((err) => this.micFailed(err));
  }

  micFailed(err) {
    if (this.phase !== 'opening' && this.phase !== 'streaming') return;
    console.error('[Dorvex] Mic error:', err);
    if (this === current) announce('Микрофон недоступен', true);
    this.handle('micFail');
  }

  get capturing() {
    return this.proc !== null;
  }

  // The first block and the count at the stop are logged: a test places the capture's start on the
  // microphone's timeline and checks that every captured sample went out.
  take(samples) {
    if (this.captured === 0) console.log('[Dorvex] capture started');
    this.captured += samples.length;
    for (let at = 0; at < samples.length;) {
      const count = Math.min(samples.length - at, FRAME_SAMPLES - this.filled);
      this.frame.set(samples.subarray(at, at + count), this.filled);
      this.filled += count;
      at += count;
      if (this.filled === FRAME_SAMPLES) this.emit();
    }
  }

  emit() {
    const samples = this.frame.slice(0, FRAME_SAMPLES);
    this.frame.fill(0);
    this.filled = 0;
    if (this === current) drawWaveform(samples);
    const pcm = toPcm16(samples).buffer;
    if (this.ws && this.ws.readyState === WebSocket.OPEN && this.waiting.length === 0) {
      this.send(pcm);
    } else if (this.waiting.length < MAX_WAITING_FRAMES) {
      this.waiting.push(pcm);
    } else {
      this.handle('fail');
    }
  }

  send(pcm) {
    this.ws.send(pcm);
    this.framesSent++;
    this.sentAt.push(performance.now());
    if (this.sentAt.length > RHYTHM_FRAMES) this.sentAt.shift();
  }

  // How long a silence after an answer means that no more are coming.
  quietMs() {
    let longest = 0;
    for (let i = 1; i < this.sentAt.length; i++) longest = Math.max(longest, this.sentAt[i] - this.sentAt[i - 1]);
    return Math.min(ANSWER_WAIT_MS, Math.max(ANSWER_QUIET_MIN_MS, longest + ANSWER_MARGIN_MS));
  }

  sendWaiting() {
    for (const pcm of this.waiting.splice(0)) this.send(pcm);
  }

  endCapture() {
    if (this.capturing) this.later(CAPTURE_GRACE_MS, () => this.handle('captured'));
    else this.handle('captured');
  }

  stopCapture() {
    if (this.proc) {
      this.proc.onaudioprocess = null;
      this.proc.disconnect();
      this.proc = null;
      if (this.captured > 0) console.log(`[Dorvex] capture stopped: ${this.captured} samples`);
    }
    if (this.audioCtx) {
      this.audioCtx.close().catch(() => {});
      this.audioCtx = null;
    }
    if (this.mediaStream) {
      this.mediaStream.getTracks().forEach((track) => track.stop());
      this.mediaStream = null;
    }
  }

  // The samples that do not fill a whole frame go out as one, padded with silence (the frame
  // buffer is zeroed after each frame).
  sendLast() {
    if (this.filled > 0) {
      this.filled = FRAME_SAMPLES;
      this.emit();
    }
    this.captureDone = true;
  }

  // Once the last frame is on its way: settled after quietMs() without an answer, counted from the
  // first answer after the last frame, and at most ANSWER_WAIT_MS after the last frame.
  awaitAnswers() {
    if (!this.captureDone || this.awaiting) return;
    if (this.framesSent === 0 && this.waiting.length === 0) {
      this.handle('settled');  // nothing was heard: nothing to wait for
      return;
    }
    if (this.waiting.length > 0) return;  // they go out when the socket opens
    this.awaiting = true;
    this.later(ANSWER_WAIT_MS, () => this.handle('settled'));
  }

  onAnswer(event) {
    if (this.phase === 'idle') return;
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (!message || typeof message.text !== 'string' || !message.text) return;
    this.text = String(message.text);
    if (this === current) previewText(this.text);
    if (this.awaiting) {
      if (this.answerTimer) {
        clearTimeout(this.answerTimer);
        this.timers.delete(this.answerTimer);
      }
      this.answerTimer = this.later(this.quietMs(), () => this.handle('settled'));
    }
  }

  deliver() {
    this.delivered = true;
    flushDeliveries();
  }

  close() {
    const sock = this.ws;
    if (!sock) return;
    sock.onopen = sock.onmessage = sock.onclose = null;
    sock.close();
  }

  showFailure() {
    this.failed = true;
    if (this === current) showFailureMark();
  }
}

// WebKitGTK keeps each dictation's capture pipelines until the collector runs; this makes it run.
const GARBAGE_NUDGE_MS = 300;
const GARBAGE_NUDGE_BYTES = 64 << 20;
let garbageTimer = null;
function collectGarbageSoon() {
  if (!hostFeatures.needsCollectorNudge || garbageTimer) return;
  garbageTimer = setTimeout(() => {
    garbageTimer = null;
    try {
      let litter = new ArrayBuffer(GARBAGE_NUDGE_BYTES);
      litter = null;
    } catch (e) { /* no room for it: the collector runs later on its own */ }
  }, GARBAGE_NUDGE_MS);
}
