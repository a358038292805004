// The Windows backend of the hotkey: a low-level keyboard hook for the whole desktop. Windows
// calls it on the thread that installed it, while that thread waits for messages.
#include "hotkey/platform/windows/win32_keyboard_hook.h"

#include <windows.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

#include "common/own_key.h"
#include "hotkey/chord.h"

namespace dorvex {
namespace {

ChordKey offset(ChordKey first, DWORD n) {
  return static_cast<ChordKey>(static_cast<unsigned>(first) + static_cast<unsigned>(n));
}

ChordKey chord_key_of(DWORD vk_code) {
  if (vk_code >= 'A' && vk_code <= 'Z') return offset(ChordKey::a, vk_code - 'A');
  if (vk_code >= '0' && vk_code <= '9') return offset(ChordKey::digit0, vk_code - '0');
  if (vk_code >= VK_F1 && vk_code <= VK_F24) return offset(ChordKey::f1, vk_code - VK_F1);
  switch (vk_code) {
    case VK_LCONTROL: return ChordKey::left_ctrl;
    case VK_RCONTROL: return ChordKey::right_ctrl;
    case VK_LWIN: return ChordKey::left_win;
    case VK_RWIN: return ChordKey::right_win;
    case VK_LMENU: return ChordKey::left_alt;
    case VK_RMENU: return ChordKey::right_alt;
    case VK_LSHIFT: return ChordKey::left_shift;
    case VK_RSHIFT: return ChordKey::right_shift;
    case VK_SPACE: return ChordKey::space;
    case VK_RETURN: return ChordKey::enter;
    case VK_TAB: return ChordKey::tab;
    case VK_ESCAPE: return ChordKey::escape;
    case VK_BACK: return ChordKey::backspace;
    case VK_DELETE: return ChordKey::del;
    case VK_INSERT: return ChordKey::insert;
    case VK_HOME: return ChordKey::home;
    case VK_END: return ChordKey::end;
    case VK_PRIOR: return ChordKey::page_up;
    case VK_NEXT: return ChordKey::page_down;
    case VK_LEFT: return ChordKey::left;
    case VK_RIGHT: return ChordKey::right;
    case VK_UP: return ChordKey::up;
    case VK_DOWN: return ChordKey::down;
    case VK_PAUSE: return ChordKey::pause;
    case VK_SNAPSHOT: return ChordKey::print_screen;
    case VK_SCROLL: return ChordKey::scroll_lock;
    case VK_APPS: return ChordKey::menu;
    // The generic VK_CONTROL, VK_MENU and VK_SHIFT too: they name no key.
    default: return ChordKey::other;
  }
}

// A key no keyboard has and no application acts on: sent between a held Win or Alt key and its
// release, so the system takes no tap of it (the Start menu, a window's menu bar).
constexpr WORD kMaskKey = 0xE8;

void send_mask() noexcept {
  INPUT inputs[2]{};
  for (int i = 0; i < 2; ++i) {
    inputs[i].type = INPUT_KEYBOARD;
    inputs[i].ki.wVk = kMaskKey;
    inputs[i].ki.dwFlags = i == 0 ? 0 : KEYEVENTF_KEYUP;
    inputs[i].ki.dwExtraInfo = kOwnKeyMarker;
  }
  (void)SendInput(2, inputs, sizeof(INPUT));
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
  std::optional<ChordCapture> capture;
  std::function<void(const CapturedChord&)> captured;

  bool chord_keys_held() override { return chord.keys_held(); }
  void set_chord(const ChordSpec& spec) override {
    if (spec != chord.spec()) emit_hotkey_event(&app, chord.set_spec(spec));
  }
  bool start_capture(std::function<void(const CapturedChord&)> done) override {
    capture.emplace();
    captured = std::move(done);
    return true;
  }
  void cancel_capture() override {
    capture.reset();
    captured = nullptr;
  }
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
  const ChordInput input{chord_key_of(event->vkCode), down, event->dwExtraInfo == kOwnKeyMarker};
  const ChordOutcome outcome = hook->chord.on_key(input);
  emit_hotkey_event(&hook->app, outcome.event);
  if (hook->capture && !input.own) {
    // While capturing, the user's keys reach no application until the chord is known.
    std::optional<CapturedChord> chord;
    try {
      chord = hook->capture->on_key(input);
      if (chord) {
        auto report = std::move(hook->captured);
        hook->cancel_capture();
        if (report) report(*chord);
      }
    } catch (...) {
      hook->cancel_capture();
    }
    return 1;
  }
  if (outcome.mask) send_mask();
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
