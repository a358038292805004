// ---- Capture and stream ----
//
// One dictation's microphone capture, its socket to the service and its text.

const API_ORIGIN = '@DORVEX_API_ORIGIN@';
const LANGUAGE_MESSAGE = '{"language":"ru"}';
// The service's close code for a token it does not know: sign-in needed.
const TOKEN_REFUSED = 1008;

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
    this.frames = [];       // every frame of the dictation, oldest first, until its text is final
    this.framesSent = 0;    // of them, sent on the current socket
    this.sentAt = [];       // when the last RHYTHM_FRAMES frames were sent
    this.captureDone = false;  // the microphone is closed and the final, padded frame made
    this.awaiting = false;     // the last frame is at the service: its answers are being waited for
    this.answerTimer = null;
    this.waitTimer = null;
    this.opens = 0;            // sockets that opened
    this.outage = false;       // no open socket since one was lost or the first was asked for
    this.reopenAttempt = 0;
    this.giveUpTimer = null;
    this.closeCode = null;     // of the socket just lost
    this.catchingUp = false;
    this.delivered = false;
    this.failed = false;       // nothing of it is to be pasted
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
            this.frames = [];
            if (this.opens > 0 && !this.failed) unheardMayGo();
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

  cancel(timer) {
    if (timer === null) return null;
    clearTimeout(timer);
    this.timers.delete(timer);
    return null;
  }

  clearTimers() {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }

  // Frames still to go on the current socket.
  get waiting() {
    return this.frames.slice(this.framesSent);
  }

  get socketOpen() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  connect() {
    let sock;
    this.outage = true;
    try {
      sock = this.ws = new WebSocket(streamAddress(localStorage.getItem('dorvex_token') || ''));
    } catch (err) {
      // An address the webview rejects will not get better: no retry.
      console.error('[Dorvex] Stream error:', err);
      this.ws = null;
      this.handle('lost');
      return;
    }
    sock.binaryType = 'arraybuffer';
    const lose = (code) => {
      if (this.ws !== sock) return;
      this.closeCode = code;
      this.handle('drop');
    };
    const openTimer = this.later(OPEN_TIMEOUT_MS, () => lose(null));
    sock.onopen = () => {
      this.cancel(openTimer);
      sock.send(LANGUAGE_MESSAGE);
      this.opens++;
      this.outage = false;
      this.reopenAttempt = 0;
      this.giveUpTimer = this.cancel(this.giveUpTimer);
      this.handle('open');
    };
    sock.onmessage = (event) => { if (this.ws === sock) this.onAnswer(event); };
    // A clean close after the last frame is a service that has finished; anything else is a loss.
    sock.onclose = (event) => {
      this.cancel(openTimer);
      if (this.ws === sock && this.awaiting && event.code === 1000) this.handle('settled');
      else lose(event.code);
    };
  }

  // The lost socket is let go; a new one gets the whole stream again. A refused token will not
  // get better by asking again, nor will a service that keeps dropping.
  reopen() {
    this.close();
    this.ws = null;
    this.framesSent = 0;
    this.sentAt = [];
    this.awaiting = false;
    this.answerTimer = this.cancel(this.answerTimer);
    this.waitTimer = this.cancel(this.waitTimer);
    if (this.closeCode === TOKEN_REFUSED) {
      console.error('[Dorvex] Stream refused: sign-in needed');
      pauseUnheard();
      this.handle('lost');
      return;
    }
    if (this.opens >= MAX_OPENS) {
      console.error(`[Dorvex] Stream lost ${this.opens} times: kept for later`);
      this.handle('lost');
      return;
    }
    this.outage = true;
    this.setCatchingUp(true);
    if (this.captureDone) this.armGiveUp();
    const delay = REOPEN_DELAYS_MS[Math.min(this.reopenAttempt++, REOPEN_DELAYS_MS.length - 1)];
    console.log(`[Dorvex] Stream lost (${this.closeCode ?? 'no answer'}): reopening in ${delay} ms`);
    this.later(delay, () => { if (this.phase !== 'idle' && this.ws === null) this.connect(); });
  }

  // With the microphone closed, an outage is given this long before the dictation is kept.
  armGiveUp() {
    if (this.giveUpTimer === null && this.outage) {
      this.giveUpTimer = this.later(OPEN_TIMEOUT_MS, () => {
        this.giveUpTimer = null;
        if (this.outage) this.handle('lost');
      });
    }
  }

  setCatchingUp(on) {
    if (this.catchingUp === on) return;
    this.catchingUp = on;
    if (this === current) showCatchingUp(on);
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
      if (this.captureDone || this.phase === 'idle') return;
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
    this.frames.push(toPcm16(samples).buffer);
    if (this.socketOpen) this.sendWaiting();
    if (this.frames.length === MAX_DICTATION_FRAMES && !this.captureDone) {
      console.log('[Dorvex] dictation at its longest: ended');
      if (this === current) tellLongest();
      this.handle('release');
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
    // A replay went out at once: the service's answers follow its own pace, not the frames'.
    const least = this.opens > 1 ? REPLAY_QUIET_MS : ANSWER_QUIET_MIN_MS;
    return Math.min(ANSWER_WAIT_MS, Math.max(least, longest + ANSWER_MARGIN_MS));
  }

  sendWaiting() {
    while (this.framesSent < this.frames.length) this.send(this.frames[this.framesSent]);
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
    this.armGiveUp();
  }

  // Once the last frame is on its way: settled after quietMs() without an answer, counted from the
  // first answer after the last frame, and at most ANSWER_WAIT_MS after the last frame.
  awaitAnswers() {
    if (!this.captureDone || this.awaiting) return;
    if (this.frames.length === 0) {
      this.handle('settled');  // nothing was heard: nothing to wait for
      return;
    }
    if (!this.socketOpen || this.framesSent < this.frames.length) return;  // they go out when it opens
    this.awaiting = true;
    this.armAnswerWait();
  }

  // The bound counts from when the last frame has left the page: a long replay takes a while to go.
  armAnswerWait() {
    this.waitTimer = this.cancel(this.waitTimer);
    if (this.ws && this.ws.bufferedAmount > 0) this.waitTimer = this.later(DRAIN_POLL_MS, () => this.armAnswerWait());
    else this.waitTimer = this.later(ANSWER_WAIT_MS, () => this.handle('settled'));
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
    if (this.framesSent === this.frames.length) this.setCatchingUp(false);
    if (this.awaiting) {
      this.answerTimer = this.cancel(this.answerTimer);
      this.answerTimer = this.later(this.quietMs(), () => this.handle('settled'));
      if (this.opens > 1) this.armAnswerWait();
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

  // No socket could carry it: the text so far and the whole audio go to the history for a later
  // try, and nothing is pasted.
  keep() {
    this.setCatchingUp(false);
    const text = this.text.trim();
    keepUnheard(text, this.frames, this === current);
    this.text = '';
    this.failed = true;
    this.deliver();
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
