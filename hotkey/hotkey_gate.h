#pragma once
// One push-to-talk for every source: the key hooks, the desktop's shortcut portal and the command
// line all report through this gate. It lets the chord's press and release through only in turn,
// whoever reported them, and turns them into a dictation's start and end by the mode (held,
// toggled, locked by a double press, ended after ten minutes), emitting what the pages hear:
// hotkey-pressed (start), hotkey-released (end and paste; {"limit":true} after ten minutes),
// hotkey-cancelled (end without pasting) and hotkey-locked (hands-free until the next press).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/app_handle.h"
#include "hotkey/chord.h"
#include "hotkey/talk_mode.h"

namespace dorvex {

inline constexpr std::string_view kHotkeyLocked = "hotkey-locked";

// What a source that sees no keys reports: `toggle` is for bindings that fire on the press only.
enum class TriggerAction : std::uint8_t { press, release, toggle };
std::optional<TriggerAction> parse_trigger_action(std::string_view word);

// Not a host itself: the key sources emit through source(), an emit-only handle, and the gate
// passes what the mode makes of it on to its target. Main thread.
class HotkeyGate {
 public:
  using Clock = TalkMode::Clock;
  // Runs `then` on the main thread after `delay`; the gate's own deadlines (the double press, the
  // ten minutes) need it. Without one they are settled at the next report only.
  using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> then)>;

  explicit HotkeyGate(AppHandle target = {});
  // Where the events go; set once at start-up before any source is installed (main thread).
  void set_target(AppHandle target);
  void set_schedule(Schedule schedule);
  // The steady clock unless told otherwise (tests).
  void set_clock(std::function<Clock::time_point()> clock);
  void set_mode(HotkeyMode mode);
  // While capturing a new chord no dictation starts.
  void set_capturing(bool capturing);
  // What a source of keys (a hook) emits through: the chord's hotkey events count only when they
  // change its state; every other event passes. Without a target nothing passes.
  AppHandle source() const;
  // What `action` means now: a press while the chord is down and a release while not are nothing.
  void trigger(TriggerAction action);
  // Whether the chord is down as the sources reported it.
  bool engaged() const;
  // Settles a passed deadline now (what the schedule's callbacks do).
  void tick();

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
};

}  // namespace dorvex
