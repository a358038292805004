// The gate that every hold-to-talk source emits through: whatever order the sources report in,
// the pages see pressed and released strictly in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/emit_only_host.h"
#include "hotkey/hotkey_gate.h"

namespace dorvex {
namespace {

struct Recorder final : EmitOnlyHost {
  std::vector<std::string> events;
  Status emit(std::string_view event, std::string_view) override {
    events.emplace_back(event);
    return {};
  }
};

// Steps: "press", "release", "toggle" from a keyless source (the portal, the command line);
// "key-pressed" and "key-released" as the X11 hook emits them; "other" an unrelated event.
std::string run(const std::string& steps) {
  auto recorder = std::make_shared<Recorder>();
  HotkeyGate gate{AppHandle(recorder)};
  // A second between steps: no release falls within a double press.
  auto now = std::make_shared<HotkeyGate::Clock::time_point>();
  gate.set_clock([now] { return *now += std::chrono::seconds(1); });
  const AppHandle keys = gate.source();
  std::istringstream in(steps);
  for (std::string step; in >> step;) {
    if (auto action = parse_trigger_action(step)) {
      gate.trigger(*action);
    } else if (step == "key-pressed") {
      (void)keys->emit(kHotkeyPressed, "null");
    } else if (step == "key-released") {
      (void)keys->emit(kHotkeyReleased, "null");
    } else if (step == "key-cancelled") {
      (void)keys->emit(kHotkeyCancelled, "null");
    } else if (step == "capture") {
      gate.set_capturing(true);
    } else if (step == "captured") {
      gate.set_capturing(false);
    } else {
      (void)keys->emit(step, "null");
    }
  }
  std::string out;
  for (const auto& e : recorder->events) out += (out.empty() ? "" : " ") + e;
  return out;
}

TEST(HotkeyGate, PressAndReleaseAlternateWhateverTheSources) {
  const struct {
    const char* steps;
    const char* seen;
  } cases[] = {
      {"press release", "hotkey-pressed hotkey-released"},
      {"release", ""},
      {"press press release release", "hotkey-pressed hotkey-released"},
      {"toggle toggle toggle", "hotkey-pressed hotkey-released hotkey-pressed"},
      {"press toggle", "hotkey-pressed hotkey-released"},
      // Keys and a binding for the same hold: one press, one release.
      {"key-pressed press key-released release", "hotkey-pressed hotkey-released"},
      {"press key-pressed release key-released", "hotkey-pressed hotkey-released"},
      {"key-released key-pressed toggle", "hotkey-pressed hotkey-released"},
      {"other press other", "other hotkey-pressed other"},
      // Extended into the user's shortcut: dropped once, whoever reports it again.
      {"key-pressed key-cancelled key-cancelled key-released", "hotkey-pressed hotkey-cancelled"},
      // While a new chord is captured, no dictation starts; one running still ends.
      {"capture key-pressed key-released toggle captured key-pressed", "hotkey-pressed"},
      {"key-pressed capture key-released", "hotkey-pressed hotkey-released"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.seen) << c.steps;
}

// The gate's deadlines run on the schedule it is given: a tap's dictation ends when the double
// press's time is up, a double press locks, and the ten minutes end it with a word for the bubble.
TEST(HotkeyGate, SettlesItsDeadlinesOnTheSchedule) {
  struct Payloads final : EmitOnlyHost {
    std::vector<std::string> events;
    Status emit(std::string_view event, std::string_view payload) override {
      events.push_back(std::string(event) + " " + std::string(payload));
      return {};
    }
  };
  auto recorder = std::make_shared<Payloads>();
  HotkeyGate gate{AppHandle(recorder)};
  auto now = std::make_shared<HotkeyGate::Clock::time_point>();
  gate.set_clock([now] { return *now; });
  // Each callback with the time it is due.
  std::vector<std::pair<HotkeyGate::Clock::time_point, std::function<void()>>> timers;
  gate.set_schedule([&](std::chrono::milliseconds delay, std::function<void()> then) {
    timers.emplace_back(*now + delay, std::move(then));
  });
  const auto fire = [&] {
    auto pending = std::move(timers);
    std::sort(pending.begin(), pending.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [due, then] : pending) {
      *now = std::max(*now, due);
      then();
    }
  };
  const AppHandle keys = gate.source();

  (void)keys->emit(kHotkeyPressed, "null");
  *now += std::chrono::milliseconds(100);
  (void)keys->emit(kHotkeyReleased, "null");
  ASSERT_FALSE(timers.empty());
  EXPECT_EQ(timers.back().first, HotkeyGate::Clock::time_point{} + TalkMode::kDoublePress);
  fire();
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"hotkey-pressed null", "hotkey-released null"}));

  recorder->events.clear();
  *now = HotkeyGate::Clock::time_point{};
  timers.clear();
  for (const char* step : {"press", "release", "press"}) {
    gate.trigger(*parse_trigger_action(step));
    *now += std::chrono::milliseconds(100);
  }
  gate.trigger(TriggerAction::release);
  fire();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"hotkey-pressed null", "hotkey-locked null",
                                                        "hotkey-released {\"limit\":true}"}));
}

TEST(HotkeyGate, ParsesTheCommandWordsOnly) {
  EXPECT_EQ(parse_trigger_action("press"), TriggerAction::press);
  EXPECT_EQ(parse_trigger_action("release"), TriggerAction::release);
  EXPECT_EQ(parse_trigger_action("toggle"), TriggerAction::toggle);
  for (const char* bad : {"", "Press", "press ", "down", "--press"})
    EXPECT_FALSE(parse_trigger_action(bad)) << bad;
}

}  // namespace
}  // namespace dorvex
