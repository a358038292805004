// The X11 backend of the hotkey: XInput2 raw key events on the root window show every key of the
// desktop, whichever window has the focus; a passive grab of the chord's key with its modifiers
// (Super with Control for Ctrl+Win) keeps that key from the focused window. A chord of modifiers
// alone grabs nothing: its keys pass.

// Project headers first: Xlib defines Status, Bool and None as macros.
#include "hotkey/chord.h"
#include "hotkey/keyboard_hook.h"
#include "hotkey/platform/linux/x11_keyboard_hook.h"

#include "desktop/linux/x11_connection.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dorvex {
namespace {

struct X11Hook final : KeyboardHook {
  ~X11Hook() override {
    if (!connection) return;
    connection->remove_event_handler(handler);
    if (keyboard_grabbed) XUngrabKeyboard(display, CurrentTime);
    for (KeyCode keycode : grabbed_keycodes) XUngrabKey(display, keycode, AnyModifier, root);
    XIEventMask none{XIAllMasterDevices, 0, nullptr};
    XISelectEvents(display, root, &none, 1);
    (void)connection->sync_errors();
  }
  // Shared with the paste; its events come to us through our handler, ours first at each turn.
  std::shared_ptr<X11Connection> connection;
  X11Connection::HandlerId handler = 0;
  Display* display = nullptr;
  Window root = 0;
  int xi_opcode = 0;
  AppHandle app;
  Chord chord;
  // While a chord is captured: the capture, and its report; the keyboard is grabbed meanwhile.
  std::optional<ChordCapture> capture;
  std::function<void(const CapturedChord&)> captured;
  bool keyboard_grabbed = false;
  // XTest events carry no sender: the client's key sender says what it is about to send.
  OwnKeyEvents own_keys;
  std::array<ChordKey, 256> key_of_keycode{};
  std::vector<KeyCode> grabbed_keycodes;
  // The last raw event, whose verdict the grabbed copy of the same key event carries out.
  struct {
    bool pending = false;
    unsigned keycode = 0;
    bool press = false;
    KeyVerdict verdict = KeyVerdict::pass;
  } last_raw;

  bool chord_keys_held() override {
    // Events still unread on the socket may say the keys are up by now.
    connection->dispatch_urgent();
    return chord.keys_held();
  }
  void expect_own_key(std::uint32_t code, bool down) override {
    own_keys.expect(code, down, OwnKeyEvents::Clock::now());
  }
  void withdraw_own_key() override { own_keys.withdraw_last(); }
  void set_chord(const ChordSpec& spec) override;
  bool start_capture(std::function<void(const CapturedChord&)> done) override;
  void cancel_capture() override;
};

ChordKey offset(ChordKey first, KeySym n) {
  return static_cast<ChordKey>(static_cast<unsigned>(first) + static_cast<unsigned>(n));
}

ChordKey chord_key_of_keysym(KeySym keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return offset(ChordKey::a, keysym - XK_a);
  if (keysym >= XK_0 && keysym <= XK_9) return offset(ChordKey::digit0, keysym - XK_0);
  if (keysym >= XK_F1 && keysym <= XK_F24) return offset(ChordKey::f1, keysym - XK_F1);
  switch (keysym) {
    case XK_Control_L: return ChordKey::left_ctrl;
    case XK_Control_R: return ChordKey::right_ctrl;
    case XK_Super_L: return ChordKey::left_win;
    case XK_Super_R: return ChordKey::right_win;
    case XK_Alt_L: return ChordKey::left_alt;
    case XK_Alt_R:
    case XK_ISO_Level3_Shift: return ChordKey::right_alt;  // AltGr where the layout has one
    case XK_Shift_L: return ChordKey::left_shift;
    case XK_Shift_R: return ChordKey::right_shift;
    case XK_space: return ChordKey::space;
    case XK_Return: return ChordKey::enter;
    case XK_Tab: return ChordKey::tab;
    case XK_Escape: return ChordKey::escape;
    case XK_BackSpace: return ChordKey::backspace;
    case XK_Delete: return ChordKey::del;
    case XK_Insert: return ChordKey::insert;
    case XK_Home: return ChordKey::home;
    case XK_End: return ChordKey::end;
    case XK_Prior: return ChordKey::page_up;
    case XK_Next: return ChordKey::page_down;
    case XK_Left: return ChordKey::left;
    case XK_Right: return ChordKey::right;
    case XK_Up: return ChordKey::up;
    case XK_Down: return ChordKey::down;
    case XK_Pause: return ChordKey::pause;
    case XK_Print: return ChordKey::print_screen;
    case XK_Scroll_Lock: return ChordKey::scroll_lock;
    case XK_Menu: return ChordKey::menu;
    default: return ChordKey::other;
  }
}

// The modifier bit the key of `keysym` sets in the server's state, or `fallback`.
unsigned modifier_mask(Display* display, KeySym keysym, unsigned fallback) {
  unsigned mask = 0;
  const KeyCode keycode = XKeysymToKeycode(display, keysym);
  if (XModifierKeymap* map = XGetModifierMapping(display)) {
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        if (keycode != 0 && map->modifiermap[mod * map->max_keypermod + i] == keycode)
          mask = 1u << mod;
      }
    }
    XFreeModifiermap(map);
  }
  return mask != 0 ? mask : fallback;
}

// Rebuilds the keycode table from the current keymap and grabs Super + Control anew. A grab that
// another client already holds fails alone (its error is the connection's, and dropped); the
// watching goes on without it.
void refresh_keys(X11Hook& hook) {
  for (KeyCode keycode : hook.grabbed_keycodes)
    XUngrabKey(hook.display, keycode, AnyModifier, hook.root);
  hook.grabbed_keycodes.clear();
  hook.key_of_keycode.fill(ChordKey::other);

  int min_keycode = 0;
  int max_keycode = 0;
  XDisplayKeycodes(hook.display, &min_keycode, &max_keycode);
  int per_keycode = 0;
  KeySym* keysyms = XGetKeyboardMapping(hook.display, static_cast<KeyCode>(min_keycode),
                                        max_keycode - min_keycode + 1, &per_keycode);
  if (keysyms != nullptr && per_keycode > 0) {
    for (int keycode = min_keycode; keycode <= max_keycode && keycode < 256; ++keycode) {
      hook.key_of_keycode[static_cast<std::size_t>(keycode)] =
          chord_key_of_keysym(keysyms[(keycode - min_keycode) * per_keycode]);
    }
  }
  if (keysyms != nullptr) XFree(keysyms);

  // The grab matches the modifier state exactly, so the chord's modifiers are grabbed together
  // with every combination of the lock modifiers and of the modifiers the chord ignores.
  const unsigned masks[kModifierCount] = {
      ControlMask, modifier_mask(hook.display, XK_Alt_L, Mod1Mask), ShiftMask,
      modifier_mask(hook.display, XK_Super_L, Mod4Mask)};
  const std::array<bool, kModifierCount> holders = hook.chord.holders();
  unsigned required = 0;
  std::vector<unsigned> extra = {LockMask, modifier_mask(hook.display, XK_Num_Lock, Mod2Mask)};
  for (std::size_t m = 0; m < kModifierCount; ++m) {
    if (holders[m]) {
      required |= masks[m];
    } else if (!hook.chord.is_trigger(modifier_key(static_cast<Modifier>(m), false)) &&
               !hook.chord.is_trigger(modifier_key(static_cast<Modifier>(m), true))) {
      extra.push_back(masks[m]);
    }
  }
  for (int keycode = min_keycode; keycode <= max_keycode && keycode < 256; ++keycode) {
    if (!hook.chord.is_trigger(hook.key_of_keycode[static_cast<std::size_t>(keycode)])) continue;
    for (unsigned combo = 0; combo < (1u << extra.size()); ++combo) {
      unsigned modifiers = required;
      for (std::size_t bit = 0; bit < extra.size(); ++bit) {
        if ((combo & (1u << bit)) != 0) modifiers |= extra[bit];
      }
      // Keyboard frozen on activation: each following key event waits for our verdict, so a
      // passed key can be replayed to the focused window instead of being swallowed.
      XGrabKey(hook.display, keycode, modifiers, hook.root, False, GrabModeAsync, GrabModeSync);
    }
    hook.grabbed_keycodes.push_back(static_cast<KeyCode>(keycode));
  }
  (void)hook.connection->sync_errors();
}

ChordKey key_of(const X11Hook& hook, unsigned keycode) {
  return keycode < hook.key_of_keycode.size() ? hook.key_of_keycode[keycode] : ChordKey::other;
}

KeyVerdict apply(X11Hook& hook, unsigned keycode, bool press, bool own) {
  const ChordOutcome outcome = hook.chord.on_key({key_of(hook, keycode), press, own});
  emit_hotkey_event(&hook.app, outcome.event);
  return outcome.verdict;
}

void on_raw_key(X11Hook& hook, unsigned keycode, bool press) {
  const bool own = hook.own_keys.take(keycode, press, OwnKeyEvents::Clock::now());
  hook.last_raw = {true, keycode, press, apply(hook, keycode, press, own)};
  if (hook.capture) {
    if (auto chord = hook.capture->on_key({key_of(hook, keycode), press, own})) {
      auto report = std::move(hook.captured);
      hook.cancel_capture();
      if (report) report(*chord);
    }
  }
}

// A key event that reached us through an active Super grab: the keyboard stays frozen until we
// say whether it is consumed (and the next one comes to us) or replayed to the focused window
// (which also ends the grab).
void on_grabbed_key(X11Hook& hook, unsigned keycode, bool press) {
  if (hook.keyboard_grabbed) {
    // While capturing, the whole keyboard is ours, and the server sends the grabbing client no
    // raw copies: this is the one report, unless a raw copy came first after all.
    const bool seen =
        hook.last_raw.pending && hook.last_raw.keycode == keycode && hook.last_raw.press == press;
    hook.last_raw.pending = false;
    if (!seen) on_raw_key(hook, keycode, press);
    hook.last_raw.pending = false;
    return;
  }
  KeyVerdict verdict;
  if (hook.last_raw.pending && hook.last_raw.keycode == keycode && hook.last_raw.press == press) {
    verdict = hook.last_raw.verdict;
  } else {
    // No raw event came first: a repeat the server made for a held key (raw events report none),
    // which counts like a press, or the raw copy is still on its way (the server sends a
    // grabbed release before it), which then finds the chord already updated and changes nothing.
    // An event of the client's own passes and is left for its raw copy to account for.
    const bool own = hook.own_keys.expects(keycode, press);
    verdict = own ? KeyVerdict::pass : apply(hook, keycode, press, false);
  }
  hook.last_raw.pending = false;
  XAllowEvents(hook.display, verdict == KeyVerdict::consume ? SyncKeyboard : ReplayKeyboard,
               CurrentTime);
  XFlush(hook.display);
}

bool is_key_event(const X11Hook& hook, const XEvent& event) {
  return (event.type == GenericEvent && event.xcookie.extension == hook.xi_opcode) ||
         event.type == KeyPress || event.type == KeyRelease || event.type == MappingNotify;
}

void on_event(X11Hook& hook, XEvent& event) {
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
    // The connection has refreshed Xlib's copy of the mapping already.
    if (event.xmapping.request != MappingPointer) refresh_keys(hook);
  }
}

void X11Hook::set_chord(const ChordSpec& spec) {
  if (spec == chord.spec()) return;
  emit_hotkey_event(&app, chord.set_spec(spec));
  refresh_keys(*this);
}

bool X11Hook::start_capture(std::function<void(const CapturedChord&)> done) {
  cancel_capture();
  capture.emplace();
  captured = std::move(done);
  // The chord's keys reach no window meanwhile, Super's tap no desktop shell. Raw events still
  // come while the grab is ours. Another client's grab leaves the keys passing, nothing worse.
  keyboard_grabbed =
      XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  XFlush(display);
  return true;
}

void X11Hook::cancel_capture() {
  capture.reset();
  captured = nullptr;
  if (keyboard_grabbed) {
    XUngrabKeyboard(display, CurrentTime);
    XFlush(display);
    keyboard_grabbed = false;
  }
}

std::unique_ptr<X11Hook> install_x11_hook(AppHandle handle,
                                          std::shared_ptr<X11Connection> connection) {
  if (!connection) return nullptr;
  Display* display = connection->display();
  int opcode = 0;
  int first_event = 0;
  int first_error = 0;
  int major = 2;
  int minor = 2;  // 2.1 and later deliver raw events whatever client holds a grab
  if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error) ||
      XIQueryVersion(display, &major, &minor) != Success || major < 2)
    return nullptr;

  auto hook = std::make_unique<X11Hook>();
  hook->app = std::move(handle);
  hook->connection = std::move(connection);
  hook->display = display;
  hook->root = DefaultRootWindow(display);
  hook->xi_opcode = opcode;

  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
  XISetMask(bits.data(), XI_RawKeyPress);
  XISetMask(bits.data(), XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
  XISelectEvents(display, hook->root, &mask, 1);
  refresh_keys(*hook);

  X11Hook* h = hook.get();
  hook->handler = hook->connection->add_event_handler(
      [h](XEvent& event) { on_event(*h, event); },
      [h](const XEvent& event) { return is_key_event(*h, event); });
  // The set-up round trips may already have queued events that the socket will not announce.
  hook->connection->dispatch_urgent();
  return hook;
}

}  // namespace

std::unique_ptr<KeyboardHook> install_x11_keyboard_hook(AppHandle handle,
                                                        std::shared_ptr<X11Connection> connection) {
  auto hook = install_x11_hook(std::move(handle), std::move(connection));
  if (hook == nullptr) {
    std::fputs("[Dorvex] Failed to install keyboard hook\n", stderr);
    return nullptr;
  }
  std::fputs("[Dorvex] Keyboard hook installed (Ctrl+Win hold-to-talk)\n", stderr);
  return hook;
}

}  // namespace dorvex
