/*
 * Puts one gate between the key sources and the target that hears dictation events. A report,
 * whether it arrives through the source handle or trigger, is checked against the engaged state
 * under the mutex and handed to TalkMode, whose resulting events are sent after the lock is
 * released. Each delivery then plans a callback for the next deadline, and that callback runs the
 * same path again through tick.
 */
#include "hotkey/hotkey_gate.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "common/emit_only_host.h"

namespace dorvex {

std::optional<TriggerAction> parse_trigger_action(std::string_view word) {
  if (word == "press") return TriggerAction::press;
  if (word == "release") return TriggerAction::release;
  if (word == "toggle") return TriggerAction::toggle;
  return std::nullopt;
}

// The state lives with the source handle, which a hook may hold longer than the gate.
struct HotkeyGate::Gate final : EmitOnlyHost, std::enable_shared_from_this<Gate> {
  AppHandle target;
  Schedule schedule;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  std::mutex mutex;  // the sources report on the main thread; tests and tools may not
  bool engaged = false;
  bool capturing = false;
  TalkMode talk;
  std::optional<Clock::time_point> scheduled;

  Status emit(std::string_view event, std::string_view payload_json) override {
    if (!target) return {};
    if (event == kHotkeyPressed || event == kHotkeyReleased || event == kHotkeyCancelled) {
      // The chord's three events are absorbed here and reach the target only as TalkMode's
      // decisions; the payload they came with is not used.
      report(event == kHotkeyPressed    ? TriggerAction::press
             : event == kHotkeyReleased ? TriggerAction::release
                                        : std::optional<TriggerAction>());
      return {};
    }
    return target->emit(event, payload_json);
  }

  // A press, a release, a toggle, or (nullopt) the chord turned into the user's shortcut.
  void report(std::optional<TriggerAction> action) {
    std::vector<TalkEvent> events;
    {
      std::lock_guard lock(mutex);
      const Clock::time_point now = clock();
      if (!action) {
        // Only the state change counts; a repeated report of the same state is dropped.
        if (!engaged) return;
        engaged = false;
        events = talk.cancel(now);
      } else if (*action == TriggerAction::toggle) {
        // During a capture a toggle may still end a running dictation but cannot begin one. A
        // toggle leaves engaged alone, as no key is known to be down.
        if (capturing && !talk.recording()) return;
        events = talk.toggle(now);
      } else {
        const bool press = *action == TriggerAction::press;
        if (engaged == press) return;
        // Recorded even when the capture check below drops the press, so that the matching release
        // is still seen as a change.
        engaged = press;
        if (press && capturing && !talk.recording()) return;
        events = press ? talk.press(now) : talk.release(now);
      }
    }
    // Called without the lock: plan takes the same non-recursive mutex, and a listener may call
    // back into engaged().
    deliver(events);
  }

  void tick() {
    std::vector<TalkEvent> events;
    {
      std::lock_guard lock(mutex);
      // Cleared first, so the plan that follows can schedule the next deadline instead of waiting
      // for this spent callback.
      scheduled.reset();
      events = talk.tick(clock());
    }
    deliver(events);
  }

  // Requires a target: emit, trigger and the public tick test for one before coming here.
  void deliver(const std::vector<TalkEvent>& events) {
    for (TalkEvent event : events) {
      switch (event) {
        case TalkEvent::start: (void)target->emit(kHotkeyPressed, "null"); break;
        case TalkEvent::stop: (void)target->emit(kHotkeyReleased, "null"); break;
        case TalkEvent::limit: (void)target->emit(kHotkeyReleased, R"({"limit":true})"); break;
        case TalkEvent::drop: (void)target->emit(kHotkeyCancelled, "null"); break;
        case TalkEvent::lock: (void)target->emit(kHotkeyLocked, "null"); break;
      }
    }
    plan();
  }

  // One callback for the nearest deadline; a stale one settles nothing.
  void plan() {
    std::optional<Clock::time_point> due;
    {
      std::lock_guard lock(mutex);
      due = talk.deadline();
      // An earlier or equal pending callback is enough, since its tick plans again. A nearer
      // deadline gets an additional callback, and the later one is left to fire.
      if (!schedule || !due || (scheduled && *scheduled <= *due)) return;
      scheduled = due;
    }
    // Rounded up so the callback is not asked for before the deadline: 250.3 ms becomes 251. A
    // deadline already passed is raised to zero below.
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(*due - clock());
    // The weak pointer lets the schedule hold the callback without keeping the gate's state alive.
    schedule(std::max(delay, std::chrono::milliseconds(0)), [weak = weak_from_this()] {
      if (auto gate = weak.lock()) gate->tick();
    });
  }
};

HotkeyGate::HotkeyGate(AppHandle target) : gate_(std::make_shared<Gate>()) {
  gate_->target = std::move(target);
}

void HotkeyGate::set_target(AppHandle target) { gate_->target = std::move(target); }

void HotkeyGate::set_schedule(Schedule schedule) { gate_->schedule = std::move(schedule); }

void HotkeyGate::set_clock(std::function<Clock::time_point()> clock) {
  gate_->clock = std::move(clock);
}

void HotkeyGate::set_mode(HotkeyMode mode) {
  std::lock_guard lock(gate_->mutex);
  gate_->talk.set_mode(mode);
}

void HotkeyGate::set_capturing(bool capturing) {
  std::lock_guard lock(gate_->mutex);
  gate_->capturing = capturing;
}

AppHandle HotkeyGate::source() const { return AppHandle(gate_); }

bool HotkeyGate::engaged() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->engaged;
}

void HotkeyGate::trigger(TriggerAction action) {
  if (gate_->target) gate_->report(action);
}

void HotkeyGate::tick() {
  if (gate_->target) gate_->tick();
}

}  // namespace dorvex
