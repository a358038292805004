#include "hotkey/chord.h"

#include <algorithm>

namespace dorvex {

HotkeyEvent Chord::set_spec(ChordSpec spec) noexcept {
  spec_ = spec;
  const bool ctrl_win = spec.has(Modifier::ctrl) && spec.has(Modifier::win) &&
                        !spec.has(Modifier::alt) && !spec.has(Modifier::shift);
  if (spec.key != ChordKey::other) {
    trigger_ = Trigger::key;
  } else if (ctrl_win) {
    // Ctrl+Win has always kept Win from the system while Ctrl is down: a tapped Win never opens
    // the Start menu, and the system's Win shortcuts never fire while it is held.
    trigger_ = Trigger::win;
  } else {
    trigger_ = Trigger::none;
  }
  named_.reset();
  for (std::size_t k = 1; k < kChordKeyCount; ++k)
    if (spec.names(static_cast<ChordKey>(k))) named_.set(k);
  for (std::size_t k = 0; k < kChordKeyCount; ++k) {
    const auto m = modifier_of(static_cast<ChordKey>(k));
    relevant_[k] = named_[k] || m == Modifier::win || m == Modifier::alt;
  }
  // What each check reads, worked out once: the hook runs for every key of the desktop.
  for (std::size_t k = 0; k < kChordKeyCount; ++k)
    trigger_key_[k] = is_trigger(static_cast<ChordKey>(k));
  holder_count_ = 0;
  for (std::size_t m = 0; m < kModifierCount; ++m) {
    const auto modifier = static_cast<Modifier>(m);
    if (spec.side(modifier) == Side::none) continue;
    const Need need = need_of(modifier);
    if (trigger_ == Trigger::win && modifier == Modifier::win)
      win_need_ = need;
    else
      holders_[holder_count_++] = need;
  }
  const bool was = engaged_;
  engaged_ = false;
  // Keys already down when the chord changes do not start a dictation.
  spoiled_ = complete();
  return was ? HotkeyEvent::released : HotkeyEvent::none;
}

bool Chord::is_trigger(ChordKey key) const noexcept {
  switch (trigger_) {
    case Trigger::key: return key == spec_.key;
    case Trigger::win: return modifier_of(key) == Modifier::win && named_[at(key)];
    case Trigger::none: return false;
  }
  return false;
}

std::array<bool, kModifierCount> Chord::holders() const noexcept {
  std::array<bool, kModifierCount> out{};
  if (trigger_ == Trigger::none) return out;
  for (std::size_t m = 0; m < kModifierCount; ++m)
    out[m] = spec_.modifiers[m] != Side::none &&
             !(trigger_ == Trigger::win && static_cast<Modifier>(m) == Modifier::win);
  return out;
}

Chord::Need Chord::need_of(Modifier m) const noexcept {
  switch (spec_.side(m)) {
    case Side::left: return {static_cast<std::uint8_t>(at(modifier_key(m, false))), false};
    case Side::right: return {static_cast<std::uint8_t>(at(modifier_key(m, true))), false};
    default: return {static_cast<std::uint8_t>(m), true};
  }
}

bool Chord::down(Need need) const noexcept {
  return need.by_class ? class_down_[need.index] : held_[need.index];
}

bool Chord::holders_down() const noexcept {
  for (std::uint8_t i = 0; i < holder_count_; ++i)
    if (!down(holders_[i])) return false;
  return true;
}

bool Chord::complete() const noexcept {
  switch (trigger_) {
    case Trigger::key: return holders_down() && swallowed_[at(spec_.key)];
    case Trigger::win: return holders_down() && down(win_need_);
    case Trigger::none: return holders_down();
  }
  return false;
}

bool Chord::keys_held() const noexcept { return (held_ & named_).any(); }

ChordOutcome Chord::on_key(ChordInput input) noexcept {
  const ChordKey key = input.key;
  if (input.own) {
    // The system sees it between a held Win or Alt and its release: no tap any more.
    if (input.down) tap_.reset();
    return {};
  }
  const std::size_t index = at(key);
  const bool known = key != ChordKey::other;
  const bool repeat = input.down && known && held_[index];
  // Typing: a key that is not the chord's, no Win or Alt, and no chord of modifiers alone that it
  // could extend. Only whether the system saw a key after a held Win or Alt changes. (Such keys'
  // own repeats are not told from presses: either way the system sees a key.)
  if (!relevant_[index] && !(engaged_ && trigger_ == Trigger::none)) {
    if (input.down && tap_.any()) tap_.reset();
    return {};
  }
  KeyVerdict verdict = KeyVerdict::pass;
  if (!input.down && swallowed_[index]) {
    // Also after the chord changed: the system never sees half a stroke.
    verdict = KeyVerdict::consume;
    swallowed_[index] = false;
  } else if (trigger_key_[index]) {
    if (!input.down) {
      verdict = swallowed_[index] ? KeyVerdict::consume : KeyVerdict::pass;
      swallowed_[index] = false;
    } else if (repeat) {
      // A repeat follows its press; one that comes while the other keys are down is kept back too.
      verdict = swallowed_[index] || holders_down() ? KeyVerdict::consume : KeyVerdict::pass;
    } else if (holders_down()) {
      verdict = KeyVerdict::consume;
      swallowed_[index] = true;
    }
  }
  if (known) held_[index] = input.down;
  const std::optional<Modifier> modifier = modifier_of(key);
  if (modifier) class_down_[static_cast<std::size_t>(*modifier)] = input.down;

  if (input.down && !repeat && verdict == KeyVerdict::pass) {
    tap_.reset();
    if (modifier == Modifier::win || modifier == Modifier::alt) tap_[index] = true;
  } else if (!input.down && known) {
    tap_[index] = false;
  }

  ChordOutcome outcome{verdict, HotkeyEvent::none, false};
  const bool now = complete();
  if (!now) spoiled_ = false;
  if (engaged_ && trigger_ == Trigger::none && input.down && !repeat && !named_[index]) {
    outcome.event = HotkeyEvent::cancelled;
    engaged_ = false;
    spoiled_ = true;
  } else if (now && !engaged_ && !spoiled_) {
    outcome.event = HotkeyEvent::pressed;
    engaged_ = true;
  } else if (engaged_ && !now) {
    outcome.event = HotkeyEvent::released;
    engaged_ = false;
  }
  const bool acted =
      outcome.event == HotkeyEvent::pressed || (input.down && verdict == KeyVerdict::consume);
  if (acted && tap_.any()) {
    outcome.mask = true;
    tap_.reset();
  }
  return outcome;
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
    const std::string_view name = event == HotkeyEvent::pressed    ? kHotkeyPressed
                                  : event == HotkeyEvent::released ? kHotkeyReleased
                                                                   : kHotkeyCancelled;
    (void)(*app)->emit(name, "null");
  } catch (...) {
  }
}

}  // namespace dorvex
