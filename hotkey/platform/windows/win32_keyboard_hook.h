#pragma once
// The Windows hotkey backend's hook procedure, for code that installs or calls it directly.
#include <windows.h>

namespace dorvex {

// The low-level keyboard procedure: the chord rules on the event's virtual-key code and message
// id; returns 1 to keep the event from the rest of the desktop, otherwise the next hook's answer.
LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM wparam, LPARAM lparam) noexcept;

}  // namespace dorvex
