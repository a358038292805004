// The modes by table: presses, releases and ticks at given times in, the pages' events out.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "hotkey/talk_mode.h"

namespace dorvex {
namespace {

using std::chrono::milliseconds;

const char* name(TalkEvent event) {
  switch (event) {
    case TalkEvent::start: return "start";
    case TalkEvent::stop: return "stop";
    case TalkEvent::drop: return "drop";
    case TalkEvent::lock: return "lock";
    case TalkEvent::limit: return "limit";
  }
  return "?";
}

// Steps "press@ms", "release@ms", "cancel@ms", "toggle@ms", "tick@ms"; out "start@0 stop@900".
std::string run(HotkeyMode mode, const std::string& steps) {
  TalkMode talk;
  talk.set_mode(mode);
  std::istringstream in(steps);
  std::string out;
  for (std::string step; in >> step;) {
    const auto at = step.find('@');
    const std::string verb = step.substr(0, at);
    const long ms = std::stol(step.substr(at + 1));
    const TalkMode::Clock::time_point now{milliseconds(ms)};
    std::vector<TalkEvent> events;
    if (verb == "press") events = talk.press(now);
    if (verb == "release") events = talk.release(now);
    if (verb == "cancel") events = talk.cancel(now);
    if (verb == "toggle") events = talk.toggle(now);
    if (verb == "tick") events = talk.tick(now);
    for (TalkEvent e : events)
      out += (out.empty() ? "" : " ") + std::string(name(e)) + "@" + std::to_string(ms);
  }
  return out;
}

TEST(TalkMode, Table) {
  const struct {
    HotkeyMode mode;
    const char* steps;
    const char* heard;
  } rows[] = {
      {HotkeyMode::hold, "press@0 release@900", "start@0 stop@900"},
      {HotkeyMode::hold, "press@0 press@50 release@900", "start@0 stop@900"},
      {HotkeyMode::hold, "release@0 press@10 release@1000 release@1100", "start@10 stop@1000"},
      // A quick tap records on until the double press's time is up.
      {HotkeyMode::hold, "press@0 release@100 tick@399 tick@400", "start@0 stop@400"},
      {HotkeyMode::hold, "press@0 release@100 press@400", "start@0 stop@400 start@400"},
      // The double press locks: hands-free until the next press.
      {HotkeyMode::hold, "press@0 release@100 press@350 release@450 tick@5000 press@9000",
       "start@0 lock@350 stop@9000"},
      {HotkeyMode::hold, "press@0 release@100 press@399 release@500 press@9000 release@9100",
       "start@0 lock@399 stop@9000"},
      {HotkeyMode::toggle, "press@0 release@100 tick@5000 press@9000 release@9100",
       "start@0 stop@9000"},
      {HotkeyMode::toggle, "press@0 release@100 press@300 release@400", "start@0 stop@300"},
      // Extended into the user's own shortcut: the dictation this press started is dropped.
      {HotkeyMode::hold, "press@0 cancel@200 release@300", "start@0 drop@200"},
      {HotkeyMode::toggle, "press@0 cancel@200", "start@0 drop@200"},
      {HotkeyMode::toggle, "press@0 release@100 press@3000 cancel@3100", "start@0 stop@3000"},
      {HotkeyMode::hold, "press@0 release@100 press@300 release@400 cancel@500",
       "start@0 lock@300"},
      // The ten minutes, held, locked or toggled; a release after it is nothing.
      {HotkeyMode::hold, "press@0 tick@599999 tick@600000 release@600500", "start@0 limit@600000"},
      {HotkeyMode::hold, "press@0 release@100 press@200 tick@600001 press@700000",
       "start@0 lock@200 limit@600001 start@700000"},
      {HotkeyMode::toggle, "press@0 press@600002", "start@0 limit@600002 start@600002"},
      // The command line's toggle: a start hands-free, then a stop, in either mode.
      {HotkeyMode::hold, "toggle@0 tick@3000 toggle@5000", "start@0 stop@5000"},
      {HotkeyMode::hold, "press@0 toggle@1000 release@1100", "start@0 stop@1000"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(run(row.mode, row.steps), row.heard)
        << (row.mode == HotkeyMode::hold ? "hold: " : "toggle: ") << row.steps;
}

TEST(TalkMode, DeadlineIsTheNearestThingToSettle) {
  TalkMode talk;
  const TalkMode::Clock::time_point t0{};
  EXPECT_EQ(talk.deadline(), std::nullopt);
  (void)talk.press(t0);
  EXPECT_EQ(talk.deadline(), t0 + TalkMode::kLimit);
  (void)talk.release(t0 + milliseconds(100));
  EXPECT_EQ(talk.deadline(), t0 + TalkMode::kDoublePress);
  (void)talk.press(t0 + milliseconds(200));
  EXPECT_EQ(talk.deadline(), t0 + TalkMode::kLimit);
  (void)talk.press(t0 + milliseconds(900));
  EXPECT_EQ(talk.deadline(), std::nullopt);
}

TEST(TalkMode, ReadsTheSettingsWords) {
  EXPECT_EQ(parse_hotkey_mode("hold"), HotkeyMode::hold);
  EXPECT_EQ(parse_hotkey_mode("toggle"), HotkeyMode::toggle);
  for (const char* bad : {"", "Hold", "lock", "toggle "}) EXPECT_FALSE(parse_hotkey_mode(bad));
}

}  // namespace
}  // namespace dorvex
