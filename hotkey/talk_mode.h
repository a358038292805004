#pragma once
// How the chord's presses and releases become a dictation's start and end: held (the default),
// toggled, or held with a double press that locks it hands-free; a dictation nobody ends stops
// itself after ten minutes. Times come from the caller, so the rules run without a clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace dorvex {

enum class HotkeyMode : std::uint8_t { hold, toggle };
// "hold" or "toggle", as settings.json keeps it.
std::optional<HotkeyMode> parse_hotkey_mode(std::string_view word);

// What the pages hear: start, stop (paste), drop (stop without pasting), lock (hands-free from
// now on), limit (stopped by the ten minutes, and pasted as at a release).
enum class TalkEvent : std::uint8_t { start, stop, drop, lock, limit };

class TalkMode {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDoublePress{400};
  static constexpr std::chrono::minutes kLimit{10};

  // Applies from the next press that starts a dictation.
  void set_mode(HotkeyMode mode) noexcept { mode_ = mode; }
  HotkeyMode mode() const noexcept { return mode_; }

  // Each first settles a deadline that has passed.
  std::vector<TalkEvent> press(Clock::time_point now);
  std::vector<TalkEvent> release(Clock::time_point now);
  // The chord turned into the user's own shortcut: a dictation this press started is dropped.
  std::vector<TalkEvent> cancel(Clock::time_point now);
  // A source that fires once per use (`dorvex --push-to-talk toggle`): stops a dictation, else
  // starts one hands-free.
  std::vector<TalkEvent> toggle(Clock::time_point now);
  // Settles the deadline if it has passed.
  std::vector<TalkEvent> tick(Clock::time_point now);

  // When tick() has something to do next; nullopt: nothing pending.
  std::optional<Clock::time_point> deadline() const noexcept;
  bool recording() const noexcept { return state_ != State::idle; }

 private:
  // held: until the release; tapped: let go within the double press, the dictation goes on until
  // the double press's time is up; free: hands-free (locked, or toggled on) until the next press.
  enum class State : std::uint8_t { idle, held, tapped, free };
  void settle(Clock::time_point now, std::vector<TalkEvent>& out);
  void start(Clock::time_point now, State state, std::vector<TalkEvent>& out);

  HotkeyMode mode_ = HotkeyMode::hold;
  State state_ = State::idle;
  Clock::time_point started_{};
  Clock::time_point pressed_{};
  bool this_press_ = false;  // the press now down started or locked the dictation
};

}  // namespace dorvex
