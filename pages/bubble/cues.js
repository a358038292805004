// ---- Sound cues ----
//
// A short rising tone when recording starts and a falling one when it ends, if the user wants
// them. They play in an audio context of their own that feeds only the speakers: the capture's
// context holds the microphone and its processor alone, so a cue never reaches the stream. The
// context is suspended between cues, so that no idle output keeps the machine awake.
const CUE_SECONDS = 0.12;
const CUE_PEAK = 0.08;
const CUE_LOW_HZ = 587;
const CUE_HIGH_HZ = 880;
let cueCtx = null;
let cuesPlaying = 0;

function scheduleCue(ctx, rising, at) {
  const end = at + CUE_SECONDS;
  const osc = ctx.createOscillator();
  osc.frequency.setValueAtTime(rising ? CUE_LOW_HZ : CUE_HIGH_HZ, at);
  osc.frequency.exponentialRampToValueAtTime(rising ? CUE_HIGH_HZ : CUE_LOW_HZ, end);
  // A quick rise and a fade to nothing: no click at either end.
  const gain = ctx.createGain();
  gain.gain.setValueAtTime(0, at);
  gain.gain.linearRampToValueAtTime(CUE_PEAK, at + 0.01);
  gain.gain.exponentialRampToValueAtTime(CUE_PEAK / 200, end - 0.005);
  gain.gain.linearRampToValueAtTime(0, end);
  osc.connect(gain);
  gain.connect(ctx.destination);
  osc.start(at);
  osc.stop(end);
  return osc;
}

function playCue(rising) {
  if (!settings.sounds) return;
  let ctx;
  try {
    ctx = cueCtx || (cueCtx = new AudioContext());
  } catch (err) {
    console.error('[Dorvex] Cue error:', err);
    return;
  }
  cuesPlaying++;
  ctx.resume().then(() => {
    const osc = scheduleCue(ctx, rising, ctx.currentTime);
    osc.onended = () => {
      if (--cuesPlaying === 0) ctx.suspend().catch(() => {});
    };
  }).catch((err) => {
    cuesPlaying--;
    console.error('[Dorvex] Cue error:', err);
  });
}
