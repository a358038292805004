#include "hotkey/hook_core.h"

#include <utility>

namespace dorvex {

SetOnceCell<AppHandle> hook_app_handle;
std::atomic<void*> hook_handle{nullptr};
std::atomic<bool> ctrl_down{false};
std::atomic<bool> win_down{false};
std::atomic<bool> hotkey_active{false};

namespace {

bool is_win_key(std::uint32_t vk) { return vk == kVkLWin || vk == kVkRWin; }
bool is_ctrl_key(std::uint32_t vk) { return vk == kVkLControl || vk == kVkRControl; }

void emit_hotkey_event(std::string_view event) noexcept {
  const AppHandle* handle = hook_app_handle.get();
  if (handle == nullptr || !*handle) return;
  // The hook procedure is a C callback: a failure, thrown or returned, is dropped here.
  try {
    (void)(*handle)->emit(event, "null");
  } catch (...) {
  }
}

}  // namespace

KeyVerdict process_key_event(std::uint32_t vk_code, std::uintptr_t message) noexcept {
  const bool went_down = message == kWmKeyDown || message == kWmSysKeyDown;
  const bool win_key = is_win_key(vk_code);
  if (win_key) {
    win_down.exchange(went_down);
  } else if (is_ctrl_key(vk_code)) {
    ctrl_down.exchange(went_down);
  }

  const bool ctrl = ctrl_down.load();
  const bool win = win_down.load();
  const bool active = hotkey_active.load();
  // The flag changes before the event goes out, so a listener that calls back sees the new state.
  if (ctrl && win && !active) {
    hotkey_active.exchange(true);
    emit_hotkey_event(kHotkeyPressed);
  } else if (active && !(ctrl && win)) {
    hotkey_active.exchange(false);
    emit_hotkey_event(kHotkeyReleased);
  }

  return win_key && ctrl_down.load() ? KeyVerdict::consume : KeyVerdict::pass;
}

void store_hook_app_handle(AppHandle handle) { (void)hook_app_handle.set(std::move(handle)); }

void reset_hook_state_for_tests() {
  hook_app_handle.clear_for_tests();
  hook_handle.exchange(nullptr);
  ctrl_down.exchange(false);
  win_down.exchange(false);
  hotkey_active.exchange(false);
}

}  // namespace dorvex
