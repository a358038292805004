// The Windows backend of the hotkey: a low-level keyboard hook for the whole desktop. Windows
// calls it on the thread that installed it, while that thread waits for messages.
#include <windows.h>

#include <cstdio>
#include <utility>

#include "hotkey/hook_core.h"
#include "hotkey/keyboard_hook.h"

namespace dorvex {

// The low-level keyboard procedure: the chord rules on the event's virtual-key code and message
// id; 1 keeps the event from the rest of the desktop, otherwise the next hook's answer.
LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM wparam, LPARAM lparam) noexcept {
  HHOOK hook = static_cast<HHOOK>(hook_handle.load());
  if (code < 0) return CallNextHookEx(hook, code, wparam, lparam);
  const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
  if (process_key_event(event->vkCode, wparam) == KeyVerdict::consume) return 1;
  return CallNextHookEx(hook, code, wparam, lparam);
}

void install_keyboard_hook(AppHandle handle) {
  store_hook_app_handle(std::move(handle));
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, nullptr, 0);
  if (hook == nullptr) {
    std::fputs("[Dorvex] Failed to install keyboard hook\n", stderr);
    return;
  }
  hook_handle.exchange(hook);
  std::fputs("[Dorvex] Keyboard hook installed (Ctrl+Win hold-to-talk)\n", stderr);
}

}  // namespace dorvex
