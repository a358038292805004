#pragma once
// What the paste learns from the hotkey hook; the host connects the two once at start-up.
#include <cstdint>
#include <functional>

namespace dorvex {

// Any member may be empty: none linked means no key held and no notice wanted.
struct HotkeyLink {
  // Whether the user still holds a key of the hotkey chord: a paste sent now would reach the
  // target with it (as Ctrl+Win+V).
  std::function<bool()> chord_keys_held;
  // Told of each key event the paste is about to synthesise (the platform's key code), so the
  // hook never takes it for the user's, and of one that then could not be sent.
  std::function<void(std::uint32_t code, bool down)> expect_own_key;
  std::function<void()> withdraw_own_key;

  bool keys_held() const { return chord_keys_held && chord_keys_held(); }
};

}  // namespace dorvex
