#pragma once
#include <cstdint>

#include "common/app_handle.h"

namespace dorvex {

// The installed hook as the rest of the client sees it. Main thread only.
class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // Whether the user holds a Ctrl or Windows key now, as far as the hook has seen.
  virtual bool chord_keys_held() = 0;
  // The client is about to synthesise this key event (the platform's key code): the hook lets it
  // pass without counting it. Only where the system marks no event as synthetic (X11); elsewhere
  // it does nothing.
  virtual void expect_own_key(std::uint32_t code, bool down) = 0;
  // The last expected event was not sent after all.
  virtual void withdraw_own_key() = 0;
};

// Installs the system-wide Ctrl+Win hold-to-talk hook on the calling (main) thread, emitting
// hotkey-pressed / hotkey-released through `handle`. Writes one line to standard error saying
// whether it worked. Returns the hook, which lives as long as the process, or null when it could
// not be installed. Called once per process.
KeyboardHook* install_keyboard_hook(AppHandle handle);

}  // namespace dorvex
