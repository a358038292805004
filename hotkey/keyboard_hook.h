#pragma once
#include <cstdint>
#include <functional>

#include "common/app_handle.h"
#include "hotkey/chord_capture.h"

namespace dorvex {

// The installed hook as the rest of the client sees it: made by the host with its platform's
// factory, owned by the host; destroying it removes it from the system. Main thread only.
class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // The chord from now on (Ctrl+Win until told); a hold of the old one ends with a release.
  virtual void set_chord(const ChordSpec&) {}
  // Reports the next chord the user presses anywhere, once, on the main thread; its keys reach
  // no application. False where the hook sees no keys (the desktop owns the chord).
  virtual bool start_capture(std::function<void(const CapturedChord&)>) { return false; }
  // Ends a capture without a report.
  virtual void cancel_capture() {}
  // Opens the desktop's own dialog for changing the chord, where the desktop owns the chord and
  // has one (the GlobalShortcuts portal's ConfigureShortcuts); false where it has none.
  virtual bool configure_shortcuts() { return false; }
  // Whether the user holds a key of the chord now, as far as the hook has seen.
  virtual bool chord_keys_held() = 0;
  // The client is about to synthesise this key event (the platform's key code): the hook lets it
  // pass without counting it. Only where the system marks no event as synthetic (X11); elsewhere
  // it does nothing.
  virtual void expect_own_key(std::uint32_t code, bool down) = 0;
  // The last expected event was not sent after all.
  virtual void withdraw_own_key() = 0;
  // The user is about to dictate (signed in): a source that needs the desktop's consent asks for
  // it now. Later calls do nothing.
  virtual void get_ready() {}
};

}  // namespace dorvex
