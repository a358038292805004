// The Windows backend of the hotkey: a low-level keyboard hook for the whole desktop. Windows
// calls it on the thread that installed it, while that thread waits for messages.
#include "hotkey/platform/windows/win32_keyboard_hook.h"

#include <windows.h>

#include <cstdio>
#include <utility>

#include "common/own_key.h"
#include "hotkey/chord.h"

namespace dorvex {
namespace {

ChordKey chord_key_of(DWORD vk_code) {
  switch (vk_code) {
    case VK_LCONTROL: return ChordKey::left_ctrl;
    case VK_RCONTROL: return ChordKey::right_ctrl;
    case VK_LWIN: return ChordKey::left_win;
    case VK_RWIN: return ChordKey::right_win;
    default: return ChordKey::other;  // the generic VK_CONTROL too: it names no key
  }
}

struct Win32Hook;

// A low-level hook procedure gets no user pointer, so the OS callback can reach its hook only
// through this one process-wide pointer: set while a hook is installed, cleared when it goes.
Win32Hook* installed_hook = nullptr;

struct Win32Hook final : KeyboardHook {
  ~Win32Hook() override {
    if (handle != nullptr) UnhookWindowsHookEx(handle);
    if (installed_hook == this) installed_hook = nullptr;
  }

  HHOOK handle = nullptr;
  AppHandle app;
  Chord chord;

  bool chord_keys_held() override { return chord.keys_held(); }
  // Windows marks synthesised events itself (dwExtraInfo).
  void expect_own_key(std::uint32_t, bool) override {}
  void withdraw_own_key() override {}
};

// The low-level keyboard procedure: 1 keeps the event from the rest of the desktop, otherwise
// the next hook's answer.
LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM wparam, LPARAM lparam) noexcept {
  Win32Hook* hook = installed_hook;
  if (code < 0 || hook == nullptr) return CallNextHookEx(nullptr, code, wparam, lparam);
  const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
  const bool down = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN;
  const ChordOutcome outcome =
      hook->chord.on_key({chord_key_of(event->vkCode), down, event->dwExtraInfo == kOwnKeyMarker});
  emit_hotkey_event(&hook->app, outcome.event);
  if (outcome.verdict == KeyVerdict::consume) return 1;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

std::unique_ptr<KeyboardHook> install_win32_keyboard_hook(AppHandle handle) {
  if (installed_hook != nullptr) {
    std::fputs("[Dorvex] Failed to install keyboard hook: one is installed already\n", stderr);
    return nullptr;
  }
  auto hook = std::make_unique<Win32Hook>();
  hook->app = std::move(handle);
  installed_hook = hook.get();
  hook->handle = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, nullptr, 0);
  if (hook->handle == nullptr) {
    std::fputs("[Dorvex] Failed to install keyboard hook\n", stderr);
    return nullptr;  // the hook's destructor clears the pointer
  }
  std::fputs("[Dorvex] Keyboard hook installed (Ctrl+Win hold-to-talk)\n", stderr);
  return hook;
}

}  // namespace dorvex
