#include "hotkey/chord.h"

#include <algorithm>

namespace dorvex {

ChordOutcome Chord::on_key(ChordInput input) noexcept {
  if (input.own || input.key == ChordKey::other) return {};

  const std::uint8_t key_bit = bit(input.key);
  const bool is_win = input.key == ChordKey::left_win || input.key == ChordKey::right_win;
  const bool repeat = input.down && (held_ & key_bit) != 0;
  KeyVerdict verdict = KeyVerdict::pass;
  if (is_win) {
    if (!input.down) {
      verdict = (swallowed_ & key_bit) != 0 ? KeyVerdict::consume : KeyVerdict::pass;
      swallowed_ &= static_cast<std::uint8_t>(~key_bit);
    } else if (repeat) {
      // A repeat follows its press; one that comes while Ctrl is held is kept back too.
      verdict = (swallowed_ & key_bit) != 0 || ctrl_down_ ? KeyVerdict::consume : KeyVerdict::pass;
    } else if (ctrl_down_) {
      verdict = KeyVerdict::consume;
      swallowed_ |= key_bit;
    }
    win_down_ = input.down;
  } else {
    ctrl_down_ = input.down;
  }
  if (input.down) {
    held_ |= key_bit;
  } else {
    held_ &= static_cast<std::uint8_t>(~key_bit);
  }

  HotkeyEvent event = HotkeyEvent::none;
  const bool both = ctrl_down_ && win_down_;
  if (both && !engaged_) {
    event = HotkeyEvent::pressed;
  } else if (engaged_ && !both) {
    event = HotkeyEvent::released;
  }
  engaged_ = both;
  return {verdict, event};
}

void OwnKeyEvents::expect(std::uint32_t code, bool down, Clock::time_point now) {
  std::erase_if(expected_, [now](const Expected& e) { return e.until <= now; });
  expected_.push_back({code, down, now + kLifetime});
}

void OwnKeyEvents::withdraw_last() noexcept {
  if (!expected_.empty()) expected_.pop_back();
}

bool OwnKeyEvents::take(std::uint32_t code, bool down, Clock::time_point now) noexcept {
  if (expected_.empty()) return false;
  std::erase_if(expected_, [now](const Expected& e) { return e.until <= now; });
  const auto found = std::find_if(expected_.begin(), expected_.end(), [&](const Expected& e) {
    return e.code == code && e.down == down;
  });
  if (found == expected_.end()) return false;
  expected_.erase(found);
  return true;
}

bool OwnKeyEvents::expects(std::uint32_t code, bool down) const noexcept {
  return std::any_of(expected_.begin(), expected_.end(),
                     [&](const Expected& e) { return e.code == code && e.down == down; });
}

void emit_hotkey_event(const AppHandle* app, HotkeyEvent event) noexcept {
  if (event == HotkeyEvent::none || app == nullptr || !*app) return;
  try {
    (void)(*app)->emit(event == HotkeyEvent::pressed ? kHotkeyPressed : kHotkeyReleased, "null");
  } catch (...) {
  }
}

}  // namespace dorvex
