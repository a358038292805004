// The X11 backend of the hotkey: XInput2 raw key events on the root window show every key of the
// desktop, whichever window has the focus; a passive grab of the Super keys with Control keeps
// Super from the focused window while Ctrl is held.

// Project headers first: Xlib defines Status, Bool and None as macros.
#include "hotkey/hook_core.h"
#include "hotkey/keyboard_hook.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <glib-unix.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace dorvex {
namespace {

// Any code the chord ignores.
constexpr std::uint32_t kVkOther = 0;

struct X11Hook {
  Display* display = nullptr;
  Window root = 0;
  int xi_opcode = 0;
  std::array<std::uint32_t, 256> vk_of_keycode{};
  std::vector<KeyCode> grabbed_keycodes;
  // The last raw event, whose verdict the grabbed copy of the same key event carries out.
  struct {
    bool pending = false;
    unsigned keycode = 0;
    bool press = false;
    KeyVerdict verdict = KeyVerdict::pass;
  } last_raw;
};

// Lives as long as the process, like the hook itself.
X11Hook* x11_hook = nullptr;

std::uint32_t vk_of_keysym(KeySym keysym) {
  switch (keysym) {
    case XK_Control_L: return kVkLControl;
    case XK_Control_R: return kVkRControl;
    case XK_Super_L: return kVkLWin;
    case XK_Super_R: return kVkRWin;
    default: return kVkOther;
  }
}

int ignore_x_error(Display*, XErrorEvent*) noexcept { return 0; }

unsigned num_lock_mask(Display* display) {
  unsigned mask = 0;
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  if (XModifierKeymap* map = XGetModifierMapping(display)) {
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        if (num_lock != 0 && map->modifiermap[mod * map->max_keypermod + i] == num_lock)
          mask = 1u << mod;
      }
    }
    XFreeModifiermap(map);
  }
  return mask != 0 ? mask : Mod2Mask;
}

// Rebuilds the keycode table from the current keymap and grabs Super + Control anew. A grab that
// another client already holds fails alone; the watching goes on without it.
void refresh_keys(X11Hook& hook) {
  XErrorHandler previous = XSetErrorHandler(ignore_x_error);
  for (KeyCode keycode : hook.grabbed_keycodes)
    XUngrabKey(hook.display, keycode, AnyModifier, hook.root);
  hook.grabbed_keycodes.clear();
  hook.vk_of_keycode.fill(kVkOther);

  int min_keycode = 0;
  int max_keycode = 0;
  XDisplayKeycodes(hook.display, &min_keycode, &max_keycode);
  int per_keycode = 0;
  KeySym* keysyms = XGetKeyboardMapping(hook.display, static_cast<KeyCode>(min_keycode),
                                        max_keycode - min_keycode + 1, &per_keycode);
  if (keysyms != nullptr && per_keycode > 0) {
    for (int keycode = min_keycode; keycode <= max_keycode && keycode < 256; ++keycode) {
      hook.vk_of_keycode[static_cast<std::size_t>(keycode)] =
          vk_of_keysym(keysyms[(keycode - min_keycode) * per_keycode]);
    }
  }
  if (keysyms != nullptr) XFree(keysyms);

  // The grab matches the modifier state exactly, so Ctrl is grabbed together with every
  // combination of the lock modifiers (and of Shift and Alt, which the chord ignores).
  const unsigned extra[] = {LockMask, num_lock_mask(hook.display), ShiftMask, Mod1Mask};
  for (int keycode = min_keycode; keycode <= max_keycode && keycode < 256; ++keycode) {
    const std::uint32_t vk = hook.vk_of_keycode[static_cast<std::size_t>(keycode)];
    if (vk != kVkLWin && vk != kVkRWin) continue;
    for (unsigned combo = 0; combo < 16; ++combo) {
      unsigned modifiers = ControlMask;
      for (unsigned bit = 0; bit < 4; ++bit) {
        if ((combo & (1u << bit)) != 0) modifiers |= extra[bit];
      }
      // Keyboard frozen on activation: each following key event waits for our verdict, so a
      // passed key can be replayed to the focused window instead of being swallowed.
      XGrabKey(hook.display, keycode, modifiers, hook.root, False, GrabModeAsync, GrabModeSync);
    }
    hook.grabbed_keycodes.push_back(static_cast<KeyCode>(keycode));
  }
  XSync(hook.display, False);
  XSetErrorHandler(previous);
}

std::uint32_t vk_of(const X11Hook& hook, unsigned keycode) {
  return keycode < hook.vk_of_keycode.size() ? hook.vk_of_keycode[keycode] : kVkOther;
}

std::uintptr_t message_of(bool press) { return press ? kWmKeyDown : kWmKeyUp; }

void on_raw_key(X11Hook& hook, unsigned keycode, bool press) {
  const KeyVerdict verdict = process_key_event(vk_of(hook, keycode), message_of(press));
  hook.last_raw = {true, keycode, press, verdict};
}

// A key event that reached us through an active Super grab: the keyboard stays frozen until we
// say whether it is consumed (and the next one comes to us) or replayed to the focused window
// (which also ends the grab).
void on_grabbed_key(X11Hook& hook, unsigned keycode, bool press) {
  KeyVerdict verdict;
  if (hook.last_raw.pending && hook.last_raw.keycode == keycode && hook.last_raw.press == press) {
    verdict = hook.last_raw.verdict;
  } else {
    // No raw event came first: a repeat the server made for a held key (raw events report none),
    // which counts like a press, or the raw copy is still on its way (the server sends a
    // grabbed release before it), which then finds the chord already updated and changes nothing.
    verdict = process_key_event(vk_of(hook, keycode), message_of(press));
  }
  hook.last_raw.pending = false;
  XAllowEvents(hook.display, verdict == KeyVerdict::consume ? SyncKeyboard : ReplayKeyboard,
               CurrentTime);
  XFlush(hook.display);
}

void drain_events(X11Hook& hook) {
  while (XPending(hook.display) > 0) {
    XEvent event;
    XNextEvent(hook.display, &event);
    if (event.type == GenericEvent && event.xcookie.extension == hook.xi_opcode) {
      if (XGetEventData(hook.display, &event.xcookie)) {
        const int type = event.xcookie.evtype;
        if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
          const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
          on_raw_key(hook, static_cast<unsigned>(raw->detail), type == XI_RawKeyPress);
        }
        XFreeEventData(hook.display, &event.xcookie);
      }
    } else if (event.type == KeyPress || event.type == KeyRelease) {
      on_grabbed_key(hook, event.xkey.keycode, event.type == KeyPress);
    } else if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request != MappingPointer) refresh_keys(hook);
    }
  }
}

gboolean on_display_readable(gint, GIOCondition, gpointer) noexcept {
  if (x11_hook != nullptr) drain_events(*x11_hook);
  return G_SOURCE_CONTINUE;
}

bool install_x11_hook() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int opcode = 0;
  int first_event = 0;
  int first_error = 0;
  int major = 2;
  int minor = 2;  // 2.1 and later deliver raw events whatever client holds a grab
  if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error) ||
      XIQueryVersion(display, &major, &minor) != Success || major < 2) {
    XCloseDisplay(display);
    return false;
  }

  auto* hook = new X11Hook;
  hook->display = display;
  hook->root = DefaultRootWindow(display);
  hook->xi_opcode = opcode;

  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
  XISetMask(bits.data(), XI_RawKeyPress);
  XISetMask(bits.data(), XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
  XISelectEvents(display, hook->root, &mask, 1);
  refresh_keys(*hook);

  x11_hook = hook;
  g_unix_fd_add(ConnectionNumber(display), G_IO_IN, on_display_readable, nullptr);
  // The set-up round trips may already have queued events that the socket will not announce.
  drain_events(*hook);
  return true;
}

}  // namespace

void install_keyboard_hook(AppHandle handle) {
  store_hook_app_handle(std::move(handle));
  if (!install_x11_hook()) {
    std::fputs("[Dorvex] Failed to install keyboard hook\n", stderr);
    return;
  }
  hook_handle.exchange(x11_hook->display);
  std::fputs("[Dorvex] Keyboard hook installed (Ctrl+Win hold-to-talk)\n", stderr);
}

}  // namespace dorvex
