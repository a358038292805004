#pragma once
// The Ctrl+Win hold-to-talk rules as one value: a neutral key event in, a verdict and at most one
// host event out. Backends map their key codes to ChordKey, say which events the client itself
// synthesised, carry out the verdict and emit the event.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/app_handle.h"
#include "hotkey/chord_spec.h"

namespace dorvex {

struct ChordInput {
  ChordKey key = ChordKey::other;
  bool down = false;  // an auto-repeat comes as another down
  bool own = false;   // synthesised by this client: never the user's
};

enum class KeyVerdict : std::uint8_t { pass, consume };
enum class HotkeyEvent : std::uint8_t { none, pressed, released };

struct ChordOutcome {
  KeyVerdict verdict = KeyVerdict::pass;
  HotkeyEvent event = HotkeyEvent::none;
  friend bool operator==(const ChordOutcome&, const ChordOutcome&) = default;
};

inline constexpr std::string_view kHotkeyPressed = "hotkey-pressed";
inline constexpr std::string_view kHotkeyReleased = "hotkey-released";

class Chord {
 public:
  // Updates the chord for one key event. The chord is engaged while a Ctrl and a Win key are
  // both down (one flag per pair: the last event of either key decides it); becoming engaged
  // gives `pressed`, ceasing to be gives `released`. A Win key press is consumed while Ctrl is
  // down, and a Win key release exactly when the press it ends was consumed, so the system never
  // sees half of a Win key stroke. The client's own keys and all other keys pass and change
  // nothing.
  ChordOutcome on_key(ChordInput input) noexcept;

  bool engaged() const noexcept { return engaged_; }
  // Whether the user holds any Ctrl or Win key, as far as the events have told.
  bool keys_held() const noexcept { return held_ != 0; }

 private:
  static constexpr std::uint8_t bit(ChordKey key) noexcept {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(key));
  }

  bool ctrl_down_ = false;
  bool win_down_ = false;
  bool engaged_ = false;
  std::uint8_t held_ = 0;       // bit per ChordKey: down now
  std::uint8_t swallowed_ = 0;  // bit per Win key: its press was consumed
};

// Key events the client is about to synthesise where the system marks none as synthetic (X11),
// so a backend can tell them from the user's. An event the system never reports (a release of a
// key that is not down) is forgotten after `kLifetime`.
class OwnKeyEvents {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLifetime{1000};

  void expect(std::uint32_t code, bool down, Clock::time_point now);
  // The last expected event was not sent after all.
  void withdraw_last() noexcept;
  // True (and forgotten) when `code`/`down` is an expected event; the oldest match is taken.
  bool take(std::uint32_t code, bool down, Clock::time_point now) noexcept;
  // Whether `code`/`down` is expected, without taking it.
  bool expects(std::uint32_t code, bool down) const noexcept;

 private:
  struct Expected {
    std::uint32_t code;
    bool down;
    Clock::time_point until;
  };
  std::vector<Expected> expected_;
};

// Emits the outcome's host event through `app` (null or empty: nothing). The hook runs inside a C
// callback, so a failure, thrown or returned, is dropped.
void emit_hotkey_event(const AppHandle* app, HotkeyEvent event) noexcept;

}  // namespace dorvex
