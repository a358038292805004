#pragma once
#include <memory>
#include <string>

#include "common/app_handle.h"
#include "hotkey/keyboard_hook.h"

namespace dorvex {

// Installs the system-wide Ctrl+Super hold-to-talk hook on `display_name` (empty: $DISPLAY),
// watched from the calling thread's main loop, emitting hotkey-pressed / hotkey-released through
// `handle`. Writes one line to standard error saying whether it worked; null when the display or
// its XInput2 extension cannot be had.
std::unique_ptr<KeyboardHook> install_x11_keyboard_hook(AppHandle handle,
                                                        const std::string& display_name);

}  // namespace dorvex
