/*
 * Turns timed key presses and releases into the events of a single dictation. press(), release(),
 * cancel(), toggle() and tick() first run settle(), which ends a dictation whose deadline has
 * passed, and then apply their own rule to the state that is left. One call can therefore return
 * two events: a press after the limit gives limit and then start. deadline() derives the due time
 * from state_, started_ and pressed_, and tick() is how a caller acts on it when no key arrives.
 */
#include "hotkey/talk_mode.h"

namespace dorvex {

std::optional<HotkeyMode> parse_hotkey_mode(std::string_view word) {
  if (word == "hold") return HotkeyMode::hold;
  if (word == "toggle") return HotkeyMode::toggle;
  return std::nullopt;
}

std::optional<TalkMode::Clock::time_point> TalkMode::deadline() const noexcept {
  switch (state_) {
    case State::idle: return std::nullopt;
    // The window runs from the press, not the release: pressed at 0 ms and let go at 150 ms, it
    // closes at 400 ms.
    case State::tapped: return std::min(pressed_ + kDoublePress, started_ + kLimit);
    case State::held:
    case State::free: return started_ + kLimit;
  }
  return std::nullopt;
}

void TalkMode::settle(Clock::time_point now, std::vector<TalkEvent>& out) {
  const auto due = deadline();
  if (!due || now < *due) return;
  // Only a tapped dictation can fall due before the ten minutes, and that end is an ordinary stop.
  out.push_back(now >= started_ + kLimit ? TalkEvent::limit : TalkEvent::stop);
  state_ = State::idle;
  this_press_ = false;
}

void TalkMode::start(Clock::time_point now, State state, std::vector<TalkEvent>& out) {
  out.push_back(TalkEvent::start);
  state_ = state;
  started_ = now;
}

std::vector<TalkEvent> TalkMode::press(Clock::time_point now) {
  std::vector<TalkEvent> out;
  settle(now, out);
  switch (state_) {
    case State::idle:
      start(now, mode_ == HotkeyMode::toggle ? State::free : State::held, out);
      this_press_ = true;
      break;
    case State::tapped:
      // The second press within the double press's time (settle() ended the dictation otherwise).
      out.push_back(TalkEvent::lock);
      state_ = State::free;
      this_press_ = true;
      break;
    case State::free:
      out.push_back(TalkEvent::stop);
      state_ = State::idle;
      this_press_ = false;
      break;
    case State::held: break;  // a press without its release in between: the same hold
  }
  pressed_ = now;
  return out;
}

std::vector<TalkEvent> TalkMode::release(Clock::time_point now) {
  std::vector<TalkEvent> out;
  settle(now, out);
  this_press_ = false;
  // A free dictation, locked or toggled on, outlives the release; idle has nothing to end.
  if (state_ != State::held) return out;
  if (now - pressed_ < kDoublePress) {
    // Maybe the first of a double press: the dictation goes on until its time is up.
    state_ = State::tapped;
  } else {
    out.push_back(TalkEvent::stop);
    state_ = State::idle;
  }
  return out;
}

std::vector<TalkEvent> TalkMode::cancel(Clock::time_point now) {
  std::vector<TalkEvent> out;
  settle(now, out);
  // release() clears this_press_, so a dictation left running by an earlier press is not dropped.
  if (this_press_ && state_ != State::idle) {
    out.push_back(TalkEvent::drop);
    state_ = State::idle;
  }
  this_press_ = false;
  return out;
}

std::vector<TalkEvent> TalkMode::toggle(Clock::time_point now) {
  std::vector<TalkEvent> out;
  settle(now, out);
  if (state_ == State::idle) {
    start(now, State::free, out);
  } else {
    out.push_back(TalkEvent::stop);
    state_ = State::idle;
  }
  this_press_ = false;
  return out;
}

std::vector<TalkEvent> TalkMode::tick(Clock::time_point now) {
  std::vector<TalkEvent> out;
  settle(now, out);
  return out;
}

}  // namespace dorvex
