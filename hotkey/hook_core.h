#pragma once
// The Ctrl+Win chord rules, shared by every backend: process-wide cells and the body of the hook
// procedure over a virtual-key code and a key message id. Backends translate their key events
// to these codes and put the returned verdict into effect.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/app_handle.h"
#include "hotkey/set_once_cell.h"

namespace dorvex {

// Virtual-key codes the chord looks at.
inline constexpr std::uint32_t kVkControl = 0x11;  // generic Ctrl: counts as neither key
inline constexpr std::uint32_t kVkLWin = 0x5B;
inline constexpr std::uint32_t kVkRWin = 0x5C;
inline constexpr std::uint32_t kVkLControl = 0xA2;
inline constexpr std::uint32_t kVkRControl = 0xA3;

// Key message ids. Only the two key-down ids mean "down"; every other id means "up".
inline constexpr std::uintptr_t kWmKeyDown = 0x100;
inline constexpr std::uintptr_t kWmKeyUp = 0x101;
inline constexpr std::uintptr_t kWmSysKeyDown = 0x104;
inline constexpr std::uintptr_t kWmSysKeyUp = 0x105;

inline constexpr std::string_view kHotkeyPressed = "hotkey-pressed";
inline constexpr std::string_view kHotkeyReleased = "hotkey-released";

// Process-wide cells. The hook runs on the main thread only; the atomics keep every other
// reader (and a later backend) safe without a lock.
extern SetOnceCell<AppHandle> hook_app_handle;
extern std::atomic<void*> hook_handle;  // the backend's installed hook, null until installed
extern std::atomic<bool> ctrl_down;
extern std::atomic<bool> win_down;
extern std::atomic<bool> hotkey_active;

enum class KeyVerdict { pass, consume };

// Updates the chord for one key event, emits hotkey-pressed / hotkey-released through
// `hook_app_handle` on a transition (a failed or impossible emission is dropped), and says
// whether the event must be kept from the rest of the desktop.
KeyVerdict process_key_event(std::uint32_t vk_code, std::uintptr_t message) noexcept;

// Stores the handle the hook emits through; a second handle is dropped.
void store_hook_app_handle(AppHandle handle);

// Back to the initial state: empty handle cell, no hook handle, all flags clear. Tests only.
void reset_hook_state_for_tests();

}  // namespace dorvex
