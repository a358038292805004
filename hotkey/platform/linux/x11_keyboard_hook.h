#pragma once
#include <memory>
#include <string>

#include "common/app_handle.h"
#include "desktop/linux/x11_display.h"
#include "hotkey/keyboard_hook.h"

namespace dorvex {

// Installs the system-wide Ctrl+Super hold-to-talk hook on `connection` (shared with the paste),
// watched from the calling thread's main loop, emitting hotkey-pressed / hotkey-released through
// `handle`. Writes one line to standard error saying whether it worked; null when there is no
// connection or the display has no XInput2.
std::unique_ptr<KeyboardHook> install_x11_keyboard_hook(AppHandle handle,
                                                        std::shared_ptr<X11Connection> connection);

}  // namespace dorvex
