#pragma once
#include <memory>

#include "common/app_handle.h"
#include "hotkey/keyboard_hook.h"

namespace dorvex {

// Installs the system-wide Ctrl+Win hold-to-talk hook (a low-level keyboard hook) on the calling
// thread, which must run a message loop, emitting hotkey-pressed / hotkey-released through
// `handle`. Writes one line to standard error saying whether it worked; null when it could not be
// installed. One at a time: the hook procedure reaches its hook through one pointer.
std::unique_ptr<KeyboardHook> install_win32_keyboard_hook(AppHandle handle);

}  // namespace dorvex
