// ---- Texts the host kept instead of pasting ----
//
// A paste that would land nowhere is not made: the host keeps the text in its history instead.
// The bubble says so for a while under the orb, with the text: a click on the text copies it, a
// click on the line opens the history. Why it was kept is told the first time only.
const KEPT_SHOWN_MS = 4000;
let kept = null;         // { id, text, why } on screen
let keptWaiting = null;  // the newest one that came while a dictation was on screen
let keptTimer = null;
let whyTold = false;

const COPIED_NOTE_MS = 2500;
let copiedTimer = null;

// The host answers with the text as it landed when the user's own words changed it, and says
// when the text was only copied, as the user chose.
function delivered(answer, text) {
  if (answer && typeof answer === 'object' && typeof answer.text === 'string') text = answer.text;
  if (answer && typeof answer === 'object' && answer.copied === true) {
    announce(`Текст скопирован: ${text}`);
    copiedNote.style.display = 'block';
    refitWindow();
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      copiedNote.style.display = 'none';
      refitWindow();
    }, COPIED_NOTE_MS);
    return;
  }
  if (answer === null || answer === undefined || (typeof answer === 'object' && !('saved' in answer) && typeof answer.text === 'string')) {
    announce(`Текст вставлен: ${text}`);
    return;
  }
  if (typeof answer !== 'object' || answer.saved !== true) {
    console.error('[Dorvex] Inject answer not understood:', JSON.stringify(answer));
    return;
  }
  const id = typeof answer.id === 'number' && Number.isFinite(answer.id) ? answer.id : null;
  if (id === null) console.error('[Dorvex] Inject answer without the entry:', JSON.stringify(answer));
  const entry = { id, text, why: typeof answer.why === 'string' ? answer.why.trim() : '' };
  announce(`${savedNote.textContent}${entry.why ? `. ${entry.why}` : ''}: ${text}`);
  if (panelShown()) keptWaiting = entry;
  else showKept(entry);
}

function showKept(entry) {
  kept = entry;
  bubble.classList.add('kept');
  tooltip.style.display = 'none';
  keptStatus.style.display = 'none';
  savedNote.style.display = 'block';
  const tellWhy = entry.why !== '' && !whyTold;
  if (tellWhy) {
    whyTold = true;
    savedWhy.textContent = entry.why;
  }
  savedWhy.style.display = tellWhy ? 'block' : 'none';
  textPreview.style.display = 'block';
  fitPreview(entry.text);
  fitWindow();
  keepKeptShown();
}

// Each click on it gives the user the whole time again.
function keepKeptShown() {
  clearTimeout(keptTimer);
  keptTimer = setTimeout(() => {
    hideKept();
    if (!panelShown()) fitWindow();
  }, KEPT_SHOWN_MS);
}

function hideKept() {
  clearTimeout(keptTimer);
  keptTimer = null;
  if (!kept) return;
  kept = null;
  bubble.classList.remove('kept');
  for (const el of [textPreview, keptStatus, savedNote, savedWhy]) el.style.display = 'none';
}

function tellKept(entry, text, failed) {
  if (kept !== entry) return;
  keptStatus.textContent = text;
  keptStatus.classList.toggle('failed', failed);
  keptStatus.style.display = 'block';
  announce(text, failed);
  refitWindow();
}

textPreview.addEventListener('click', () => {
  if (!kept || moved) return;
  const entry = kept;
  keepKeptShown();
  if (entry.id === null) {
    tellKept(entry, 'Не удалось скопировать: неверный ответ приложения', true);
    return;
  }
  invokeHost('history_copy', { id: entry.id })
    .then(() => tellKept(entry, 'Скопировано', false), (err) => tellKept(entry, errorText(err), true));
});

savedNote.addEventListener('click', () => {
  if (!kept || moved) return;
  const entry = kept;
  keepKeptShown();
  invokeHost('show_history').catch((err) => tellKept(entry, errorText(err), true));
});
