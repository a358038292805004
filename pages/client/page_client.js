// The page's side of the host bridge, the same in every window. The host installs `hostBridge`
// before the page's scripts; a page opened in a plain browser has none, and a test may install it
// late, so it is looked up at each use.
const BRIDGE_LOOK_MS = 100;

function foundBridge() {
  const found = window.hostBridge;
  return found && typeof found.invoke === 'function' ? found : null;
}

// Calls `ready` with the bridge once it is there.
function whenBridge(ready) {
  const found = foundBridge();
  if (found) ready(found);
  else setTimeout(() => whenBridge(ready), BRIDGE_LOOK_MS);
}

function invokeHost(name, args) {
  const found = foundBridge();
  if (!found) return Promise.reject('Нет связи с приложением');
  try {
    return Promise.resolve(found.invoke(name, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// Host commands reject with the text for the user itself, never with an error object.
function errorText(err, fallback = 'Ошибка') {
  if (typeof err === 'string' && err) return err;
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return fallback;
}

// ---- The user's choices from the tray ----
//
// Read when the page asks and followed as the host changes them; a host that cannot tell them
// leaves the page's defaults. An answer to get_settings older than a settings-changed is stale.
let settingsChanges = 0;

function followSettings(bridge, take) {
  bridge.listen('settings-changed', (event) => {
    settingsChanges++;
    take(event && event.payload);
  });
}

function readSettings(take) {
  const asked = settingsChanges;
  invokeHost('get_settings').then(
    (told) => { if (asked === settingsChanges) take(told); },
    () => { /* a host without settings: the defaults */ },
  );
}

// ---- Words for a screen reader ----
//
// A page that has the two regions (`announce-status`, polite, and `announce-alert`, for failures)
// says what happened through them: each text is a line added to its region, which screen readers
// say once, and which goes again after a while unheard. Screen readers may not follow the live
// regions of a window that never has the focus: a host that says so (features.announces) is handed
// the same words to announce through the desktop.
const ANNOUNCED_KEPT_MS = 10000;

function announce(text, urgent = false) {
  const region = document.getElementById(urgent ? 'announce-alert' : 'announce-status');
  if (!text || !region) return;
  const line = document.createElement('p');
  line.textContent = text;
  region.append(line);
  setTimeout(() => line.remove(), ANNOUNCED_KEPT_MS);
  const found = foundBridge();
  if (found && found.features && found.features.announces === true) {
    invokeHost('announce', { text, urgent }).catch(() => { /* the page's own region still says it */ });
  }
}
