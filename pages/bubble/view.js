// The bubble's look: the orb, the recording panel with its level meter and counter, the lines
// under them and the window's size, the hint, and moving the bubble.

let isRec = false;
let recStart = 0;
let timerInt = null;
let frame = 0;
// What the host provides, as its bridge tells once; a page without the bridge gets nothing.
let hostFeatures = { drawsOrb: false, needsCollectorNudge: false };

const bubble = document.getElementById('bubble');
const orb = document.getElementById('orb');
const tooltip = document.getElementById('tooltip');
const recPanel = document.getElementById('rec-panel');
const recTimer = document.getElementById('rec-timer');
const waveform = document.getElementById('waveform');
const stopBtn = document.getElementById('stop-btn');
const textPreview = document.getElementById('text-preview');
const failMark = document.getElementById('fail-mark');
const keptStatus = document.getElementById('kept-status');
const savedNote = document.getElementById('saved-note');
const savedWhy = document.getElementById('saved-why');
const micNote = document.getElementById('mic-note');
const copiedNote = document.getElementById('copied-note');
const desktopNote = document.getElementById('desktop-note');
const catchUpNote = document.getElementById('catch-up-note');
const laterNote = document.getElementById('later-note');
const longestNote = document.getElementById('longest-note');
const orbCtx = orb.getContext('2d');
const waveCtx = waveform.getContext('2d');

// The orb's motions are slow, so its phase follows the clock (a step of 1/150 per frame of a 60 Hz
// display) and it is drawn once a second: every change to the page keeps the engine's display
// clock, and with it the client and its web process, awake for a while after it.
// Each frame is an animation frame, which a hidden page does not get: the loop rests until it is
// shown. A host that draws the orb itself (drawsOrb) does so outside the page's frames, told when
// it shows and hides (show_orb): the canvas then stays empty, still taking the orb's clicks, and
// the loop stops.
const ORB_PHASE_PER_MS = 60 / 150 / 1000;
const ORB_FRAME_MS = 1000;

// With reduced motion the orb holds its first phase and the level meter shows a still, flat row.
const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');

function drawOrb(now = performance.now()) {
  const c = orbCtx;
  const cx = 56, cy = 56, r = 46, t = reducedMotion.matches ? 0 : now * ORB_PHASE_PER_MS;
  c.clearRect(0, 0, 112, 112);

  const glow = c.createRadialGradient(cx, cy, r - 4, cx, cy, r + 14);
  glow.addColorStop(0, `rgba(124,58,237,${0.2 + 0.1 * Math.sin(2 * t)})`);
  glow.addColorStop(1, 'rgba(124,58,237,0)');
  c.fillStyle = glow;
  c.beginPath();
  c.arc(cx, cy, r + 14, 0, 2 * Math.PI);
  c.fill();

  const body = c.createRadialGradient(cx + 0.3 * r * Math.cos(t), cy + 0.3 * r * Math.sin(t), 0, cx, cy, r);
  body.addColorStop(0, '#c084fc');
  body.addColorStop(0.3, '#a78bfa');
  body.addColorStop(0.6, '#8b5cf6');
  body.addColorStop(0.85, '#7c3aed');
  body.addColorStop(1, '#6d28d9');
  c.fillStyle = body;
  c.beginPath();
  c.arc(cx, cy, r, 0, 2 * Math.PI);
  c.fill();

  const sx = cx + 0.35 * r * Math.cos(1.3 * t), sy = cy + 0.35 * r * Math.sin(1.3 * t);
  const shimmer = c.createRadialGradient(sx, sy, 0, sx, sy, 0.45 * r);
  shimmer.addColorStop(0, 'rgba(255,255,255,0.28)');
  shimmer.addColorStop(1, 'rgba(255,255,255,0)');
  c.fillStyle = shimmer;
  c.beginPath();
  c.arc(sx, sy, 0.45 * r, 0, 2 * Math.PI);
  c.fill();

  c.fillStyle = c.strokeStyle = 'rgba(255,255,255,0.9)';
  c.beginPath();
  c.roundRect(cx - 5, cy - 8, 10, 14, 5);
  c.fill();
  c.lineWidth = 2;
  c.lineCap = 'round';
  c.beginPath();
  c.arc(cx, cy + 1, 9, 0.15 * Math.PI, 0.85 * Math.PI);
  c.stroke();
  c.beginPath();
  c.moveTo(cx, cy + 10);
  c.lineTo(cx, cy + 15);
  c.stroke();

  frame++;
  scheduleOrb();
}

function scheduleOrb() {
  const wait = ORB_FRAME_MS - (performance.now() % ORB_FRAME_MS);
  setTimeout(() => requestAnimationFrame(orbFrame), wait);
}

// While recording the orb is not displayed: the loop keeps its pace without drawing.
function orbFrame(now) {
  if (hostFeatures.drawsOrb) return;
  if (orb.offsetParent === null) scheduleOrb();
  else drawOrb(now);
}

// Shows or hides the orb, and has a host that draws it follow.
function showOrb(shown) {
  orb.style.display = shown ? 'block' : 'none';
  if (!hostFeatures.drawsOrb) return;
  try {
    Promise.resolve(hostBridge.invoke('show_orb', { shown })).catch(() => {});
  } catch (e) { /* the host's orb stays as it was */ }
}

// Once, when the bridge is found: anything but true is false.
function learnHostFeatures() {
  const told = hostBridge.features || {};
  hostFeatures = { drawsOrb: told.drawsOrb === true, needsCollectorNudge: told.needsCollectorNudge === true };
  if (hostFeatures.drawsOrb) orbCtx.clearRect(0, 0, 112, 112);
}

function drawWaveform(heard) {
  const samples = reducedMotion.matches ? [] : heard;
  const c = waveCtx;
  c.clearRect(0, 0, 200, 36);
  const step = Math.floor(samples.length / 20);
  for (let i = 0; i < 20; i++) {
    let sum = 0;
    for (let j = 0; j < step; j++) sum += Math.abs(samples[i * step + j] || 0);
    const avg = step > 0 ? sum / step : 0;
    const h = Math.max(2, avg * 140);
    const y = 18 - h / 2;
    const fill = c.createLinearGradient(0, y, 0, y + h);
    fill.addColorStop(0, '#a78bfa');
    fill.addColorStop(1, '#7c3aed');
    c.fillStyle = fill;
    c.beginPath();
    c.roundRect(10 * i, y, 7, h, 2);
    c.fill();
  }
}

function updateTimer() {
  const s = Math.floor((Date.now() - recStart) / 1000);
  recTimer.textContent = Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

let askedSize = null;
function setWindowSize(width, height) {
  askedSize = { width, height };
  if (!window.hostBridge) return;
  try {
    Promise.resolve(hostBridge.invoke('set_window_size', { width, height })).catch(() => {});
  } catch (e) { /* a refused resize leaves the window as it is */ }
}

function stopTimer() {
  if (timerInt) {
    clearInterval(timerInt);
    timerInt = null;
  }
}

function showPanel() {
  recPanel.style.display = 'flex';
  bubble.style.width = '280px';
  showHint(false);
  showOrb(false);
  fitWindow();
}

function showIdle() {
  stopTimer();
  recPanel.style.display = 'none';
  recPanel.classList.remove('finishing');
  bubble.style.width = '56px';
  showOrb(true);
  textPreview.style.display = 'none';
  if (keptWaiting) {
    const entry = keptWaiting;
    keptWaiting = null;
    showKept(entry);
  } else {
    fitWindow();
  }
}

const panelShown = () => recPanel.style.display === 'flex';

// The lines under the orb or the panel, top to bottom.
const NOTES = [tooltip, failMark, catchUpNote, textPreview, keptStatus, savedNote, savedWhy, laterNote, longestNote, micNote, desktopNote, copiedNote];
const NOTES_TOP = 60;
const NOTES_GAP = 4;
const WINDOW_HEIGHT = 140;
const noteShown = (el) => el.style.display === 'block';

// Stacks the shown lines; returns where the last one ends.
function placeNotes() {
  let top = NOTES_TOP;
  for (const el of NOTES) {
    if (!noteShown(el)) continue;
    el.style.top = `${top}px`;
    top += el.offsetHeight + NOTES_GAP;
  }
  return top;
}

// Under the idle orb the window widens for the lines while they show.
function idleWidth() {
  let width = 64;
  for (const el of NOTES) {
    if (noteShown(el)) width = Math.max(width, Math.ceil(el.getBoundingClientRect().right));
  }
  return width;
}

function windowSize() {
  const bottom = placeNotes();
  return { width: panelShown() ? 300 : idleWidth(), height: Math.max(WINDOW_HEIGHT, Math.ceil(bottom)) };
}

function fitWindow() {
  const { width, height } = windowSize();
  setWindowSize(width, height);
}

// For lines that come and go on their own: the host hears only of a size that changes.
function refitWindow() {
  const { width, height } = windowSize();
  if (!askedSize || askedSize.width !== width || askedSize.height !== height) setWindowSize(width, height);
}

let failTimer = null;
function showFailureMark() {
  failMark.style.display = 'block';
  announce(failMark.textContent, true);
  clearTimeout(failTimer);
  failTimer = setTimeout(hideFailureMark, FAILURE_SHOWN_MS);
}

function hideFailureMark() {
  clearTimeout(failTimer);
  failTimer = null;
  if (failMark.style.display !== 'block') return;
  failMark.style.display = 'none';
  if (!panelShown()) fitWindow();
}

// The preview shows what will land: with own words, the host's replacement of the newest text.
// An answer older than the text shown since is dropped.
let previewAsked = 0;
function previewText(text) {
  if (!settings.ownWords || !foundBridge()) return showPreview(text);
  const asked = ++previewAsked;
  invokeHost('apply_own_words', { text }).then(
    (replaced) => { if (asked === previewAsked && panelShown() && typeof replaced === 'string') showPreview(replaced); },
    () => { if (asked === previewAsked && panelShown()) showPreview(text); });
}

function showPreview(text) {
  const appearing = !noteShown(textPreview);
  textPreview.style.display = 'block';
  fitPreview(text);
  if (appearing) refitWindow();
}

// One line inside the window; a text too long for it shows its newest words after an ellipsis.
function fitPreview(text) {
  textPreview.textContent = text;
  if (textPreview.scrollWidth <= textPreview.clientWidth) return;
  const fits = (start) => {
    textPreview.textContent = '…' + text.slice(start);
    return textPreview.scrollWidth <= textPreview.clientWidth;
  };
  // Word starts first, so that the line begins with a whole word; a single word too long for the
  // line is cut inside.
  const starts = [];
  for (const match of text.matchAll(/\S+/g)) if (match.index > 0) starts.push(match.index);
  let low = 0, high = starts.length;  // the first word start that fits lies in [low, high]
  while (low < high) {
    const mid = (low + high) >> 1;
    if (fits(starts[mid])) high = mid; else low = mid + 1;
  }
  if (low < starts.length) {
    fits(starts[low]);
    return;
  }
  let from = starts.length ? starts[starts.length - 1] : 0, to = text.length;
  while (from < to) {
    const mid = (from + to) >> 1;
    if (fits(mid)) to = mid; else from = mid + 1;
  }
  fits(from);
}

// The hint sits under the orb, so the idle window widens while it shows.
function showHint(show) {
  tooltip.style.display = show ? 'block' : 'none';
  if (panelShown()) return;
  fitWindow();
}

// The hint would cover the lines that tell the user something.
bubble.addEventListener('pointerenter', () => { if (!panelShown() && !pressAt && !kept && !noteShown(micNote)) showHint(true); });
bubble.addEventListener('pointerleave', () => { if (!panelShown() && tooltip.style.display === 'block') showHint(false); });

// Moving the bubble. The host moves the window for a press whose own target bears data-drag-region;
// the orb and the panel do not, so that they keep their clicks. A press that travels 3 px with the
// button held becomes a move: the page then hands the host a press on `bubble`, which bears it.
let pressAt = null;
let moved = false;

bubble.addEventListener('mousedown', (event) => {
  if (!event.isTrusted || event.button !== 0 || event.target.closest('button')) return;
  pressAt = { x: event.screenX, y: event.screenY };
  moved = false;
}, true);

window.addEventListener('mousemove', (event) => {
  if (!pressAt) return;
  if (!(event.buttons & 1)) {
    pressAt = null;
    return;
  }
  if (Math.hypot(event.screenX - pressAt.x, event.screenY - pressAt.y) < 3) return;
  pressAt = null;
  moved = true;
  if (tooltip.style.display === 'block') showHint(false);
  bubble.dispatchEvent(new MouseEvent('mousedown', {
    bubbles: true, cancelable: true, button: 0, buttons: 1, detail: 1,
    clientX: event.clientX, clientY: event.clientY, screenX: event.screenX, screenY: event.screenY,
  }));
});

window.addEventListener('mouseup', () => { pressAt = null; }, true);
