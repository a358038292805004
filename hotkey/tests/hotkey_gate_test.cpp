// The gate that every hold-to-talk source emits through: whatever order the sources report in,
// the pages see pressed and released strictly in turn.
#include <gtest/gtest.h>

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
  const AppHandle keys = gate.source();
  std::istringstream in(steps);
  for (std::string step; in >> step;) {
    if (auto action = parse_trigger_action(step)) {
      gate.trigger(*action);
    } else if (step == "key-pressed") {
      (void)keys->emit(kHotkeyPressed, "null");
    } else if (step == "key-released") {
      (void)keys->emit(kHotkeyReleased, "null");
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
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.seen) << c.steps;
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
