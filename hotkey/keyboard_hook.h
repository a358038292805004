#pragma once
#include "common/app_handle.h"

namespace dorvex {

// Installs the system-wide Ctrl+Win hold-to-talk hook on the calling (main) thread and keeps
// `handle` for emitting hotkey-pressed / hotkey-released. Writes one line to standard error
// saying whether it worked; never fails otherwise.
void install_keyboard_hook(AppHandle handle);

}  // namespace dorvex
