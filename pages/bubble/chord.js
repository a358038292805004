// ---- The chord's modes ----
//
// A double press locks the recording hands-free until the next press; the host ends a recording
// nobody ends after ten minutes ({"limit": true} with the release) and drops one whose chord turned
// out to be the start of the user's own shortcut (hotkey-cancelled): nothing is pasted then.

const recLock = document.getElementById('rec-lock');
const limitNote = document.getElementById('limit-note');
NOTES.push(limitNote);

function showLocked(locked) {
  recPanel.classList.toggle('locked', locked);
  recLock.hidden = !locked;
}

function showLimitNote(shown) {
  if (noteShown(limitNote) === shown) return;
  limitNote.style.display = shown ? 'block' : 'none';
  refitWindow();
}

// The chord in the orb's hint, as the host shows it ("Ctrl + Alt + T"); the desktop's own (Wayland)
// has no text here and keeps the hint as it is.
function showChordHint(told) {
  if (told && typeof told.hotkey_text === 'string' && told.hotkey_text)
    tooltip.textContent = `${told.hotkey_text} — диктовка`;
}

function listenToChordModes(bridge) {
  bridge.listen('hotkey-locked', () => {
    console.log('[Dorvex] hotkey-locked');
    if (!isRec) return;
    showLocked(true);
    announce('Запись закреплена: нажмите сочетание ещё раз, чтобы закончить');
  });
  bridge.listen('hotkey-cancelled', () => {
    console.log('[Dorvex] hotkey-cancelled');
    chordHeld = false;
    showLocked(false);
    if (current && (isRec || current.phase === 'finishing')) {
      current.handle('abandon');
      announce('Запись отменена: текст не вставлен');
    }
    flushDeliveries();
  });
}

// Called at each hotkey-released; `limit`: the ten minutes ended it.
function chordReleased(event) {
  showLocked(false);
  if (event && event.payload && event.payload.limit === true && isRec) {
    showLimitNote(true);
    announce(limitNote.textContent, true);
  }
}
