// The chord rules by table: neutral key events in, verdicts and hotkey events out, no display.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/emit_only_host.h"
#include "hotkey/chord.h"

namespace dorvex {
namespace {

constexpr ChordKey kLCtrl = ChordKey::left_ctrl;
constexpr ChordKey kRCtrl = ChordKey::right_ctrl;
constexpr ChordKey kLWin = ChordKey::left_win;
constexpr ChordKey kRWin = ChordKey::right_win;
constexpr ChordKey kOther = ChordKey::other;

ChordInput down(ChordKey key) { return {key, true, false}; }
ChordInput up(ChordKey key) { return {key, false, false}; }
ChordInput own_down(ChordKey key) { return {key, true, true}; }
ChordInput own_up(ChordKey key) { return {key, false, true}; }

// Per key event its verdict and event, e.g. "pass; consume +pressed; pass +released".
std::string play(Chord& chord, const std::vector<ChordInput>& keys) {
  std::string trace;
  for (const ChordInput& key : keys) {
    const ChordOutcome outcome = chord.on_key(key);
    if (!trace.empty()) trace += "; ";
    trace += outcome.verdict == KeyVerdict::consume ? "consume" : "pass";
    if (outcome.event == HotkeyEvent::pressed) trace += " +pressed";
    if (outcome.event == HotkeyEvent::released) trace += " +released";
  }
  return trace;
}

struct Row {
  const char* name;
  std::vector<ChordInput> keys;
  const char* trace;
};

TEST(Chord, Table) {
  const Row rows[] = {
      // The four orders of pressing and letting go. A Win release is kept back exactly when its
      // press was: the system never sees half of a Win key stroke.
      {"ctrl win, win up, ctrl up",
       {down(kLCtrl), down(kLWin), up(kLWin), up(kLCtrl)},
       "pass; consume +pressed; consume +released; pass"},
      {"ctrl win, ctrl up, win up",
       {down(kLCtrl), down(kLWin), up(kLCtrl), up(kLWin)},
       "pass; consume +pressed; pass +released; consume"},
      {"win ctrl, ctrl up, win up",
       {down(kLWin), down(kLCtrl), up(kLCtrl), up(kLWin)},
       "pass; pass +pressed; pass +released; pass"},
      {"win ctrl, win up, ctrl up: the system saw that Win press, so it sees the release",
       {down(kLWin), down(kLCtrl), up(kLWin), up(kLCtrl)},
       "pass; pass +pressed; pass +released; pass"},
      {"right ctrl and right win",
       {down(kRCtrl), down(kRWin), up(kRWin), up(kRCtrl)},
       "pass; consume +pressed; consume +released; pass"},
      {"win alone", {down(kLWin), up(kLWin)}, "pass; pass"},
      {"ctrl held, win tapped three times",
       {down(kLCtrl), down(kLWin), up(kLWin), down(kLWin), up(kLWin), down(kRWin), up(kRWin),
        up(kLCtrl)},
       "pass; consume +pressed; consume +released; consume +pressed; consume +released; "
       "consume +pressed; consume +released; pass"},
      // One flag per pair: letting go of either Ctrl breaks the chord until a Ctrl goes down.
      {"left and right ctrl, one released",
       {down(kLCtrl), down(kRCtrl), down(kLWin), up(kRCtrl), down(kLWin), down(kLCtrl), up(kLWin),
        up(kLCtrl)},
       "pass; pass; consume +pressed; pass +released; consume; pass +pressed; "
       "consume +released; pass"},
      {"auto-repeats: Win's are kept back with its press, Ctrl's pass",
       {down(kLCtrl), down(kLCtrl), down(kLWin), down(kLWin), down(kLCtrl), up(kLWin), up(kLCtrl)},
       "pass; pass; consume +pressed; consume; pass; consume +released; pass"},
      {"a Win repeat after Ctrl went up stays with its consumed press",
       {down(kLCtrl), down(kLWin), up(kLCtrl), down(kLWin), up(kLWin)},
       "pass; consume +pressed; pass +released; consume; consume"},
      {"a Win release never seen pressed passes",
       {down(kLCtrl), up(kLWin), up(kLCtrl)},
       "pass; pass; pass"},
      {"other keys during the chord",
       {down(kLCtrl), down(kLWin), down(kOther), up(kOther), up(kLWin), up(kLCtrl)},
       "pass; consume +pressed; pass; pass; consume +released; pass"},
      // The paste's own keys: never a chord, never a release, never kept back.
      {"own Ctrl+V while the user still holds Win",
       {down(kLWin), own_down(kLCtrl), own_down(kOther), own_up(kOther), own_up(kLCtrl), up(kLWin)},
       "pass; pass; pass; pass; pass; pass"},
      {"own Ctrl up while the chord is held does not break it",
       {down(kLCtrl), down(kLWin), own_down(kLCtrl), own_up(kLCtrl), up(kLWin), up(kLCtrl)},
       "pass; consume +pressed; pass; pass; consume +released; pass"},
      {"own Win keys pass even with Ctrl held",
       {down(kLCtrl), own_down(kLWin), own_up(kLWin), up(kLCtrl)},
       "pass; pass; pass; pass"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Chord chord;
    EXPECT_EQ(play(chord, row.keys), row.trace);
    EXPECT_FALSE(chord.engaged());
    EXPECT_FALSE(chord.keys_held());
  }
}

// What the paste waits for: any Ctrl or Win key of the user's still down, whichever side.
TEST(Chord, KeysHeld) {
  Chord chord;
  const std::pair<ChordInput, bool> steps[] = {
      {down(kLCtrl), true},     {down(kRWin), true},  {up(kLCtrl), true},
      {own_down(kLCtrl), true}, {up(kRWin), false},   {own_down(kLWin), false},
      {down(kOther), false},    {down(kRCtrl), true}, {down(kLCtrl), true},
      {up(kRCtrl), true},       {up(kLCtrl), false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    (void)chord.on_key(steps[i].first);
    EXPECT_EQ(chord.keys_held(), steps[i].second) << "step " << i;
  }
}

// Long random streams: events alternate, engagement follows both pairs, and each Win release is
// consumed exactly when its press was.
TEST(Chord, RandomStreamsKeepTheRules) {
  const ChordKey keys[] = {kLCtrl, kRCtrl, kLWin, kRWin, kOther};
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(keys) - 1);
  std::bernoulli_distribution coin;
  std::uniform_int_distribution<int> own_odds(0, 9);

  for (int stream = 0; stream < 20; ++stream) {
    Chord chord;
    bool ctrl = false;
    bool win = false;
    HotkeyEvent last = HotkeyEvent::released;
    bool held[5] = {};
    bool swallowed[5] = {};
    for (int step = 0; step < 5000; ++step) {
      const ChordInput input{keys[pick(random)], coin(random), own_odds(random) == 0};
      const auto index = static_cast<std::size_t>(input.key);
      const ChordOutcome outcome = chord.on_key(input);
      if (input.own || input.key == kOther) {
        ASSERT_EQ(outcome, ChordOutcome{}) << "step " << step;
        continue;
      }
      const bool is_win = input.key == kLWin || input.key == kRWin;
      (is_win ? win : ctrl) = input.down;
      if (outcome.event != HotkeyEvent::none) {
        ASSERT_NE(outcome.event, last) << "step " << step;
        last = outcome.event;
      }
      ASSERT_EQ(chord.engaged(), ctrl && win) << "step " << step;
      if (is_win && input.down && !held[index])
        swallowed[index] = outcome.verdict == KeyVerdict::consume;
      if (is_win && !input.down) {
        ASSERT_EQ(outcome.verdict == KeyVerdict::consume, held[index] && swallowed[index])
            << "step " << step;
      }
      if (!is_win) {
        ASSERT_EQ(outcome.verdict, KeyVerdict::pass) << "step " << step;
      }
      held[index] = input.down;
    }
  }
}

TEST(OwnKeyEvents, TellsTheClientsKeysFromTheUsers) {
  using Clock = OwnKeyEvents::Clock;
  const Clock::time_point t0{};
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  OwnKeyEvents own;
  own.expect(37, true, t0);
  own.expect(55, true, t0);
  own.expect(55, false, t0);
  own.expect(37, false, t0);
  EXPECT_FALSE(own.take(50, true, t0 + ms(1))) << "another key is the user's";
  EXPECT_TRUE(own.take(37, true, t0 + ms(1)));
  EXPECT_FALSE(own.take(37, true, t0 + ms(1))) << "each expected event counts once";
  EXPECT_TRUE(own.expects(55, true));
  // A lost event (the server drops a release of a key that is not down) does not hold up those
  // after it.
  EXPECT_TRUE(own.take(55, false, t0 + ms(2)));
  EXPECT_TRUE(own.take(37, false, t0 + ms(2)));
  EXPECT_TRUE(own.expects(55, true));
  EXPECT_FALSE(own.take(55, true, t0 + OwnKeyEvents::kLifetime)) << "forgotten in time";

  own.expect(37, true, t0);
  own.withdraw_last();
  EXPECT_FALSE(own.take(37, true, t0));
}

class RecordingHost : public EmitOnlyHost {
 public:
  std::vector<std::string> events;
  bool fail = false;
  Status emit(std::string_view event, std::string_view payload) override {
    events.push_back(std::string(event) + " " + std::string(payload));
    if (fail) return dorvex::fail("event loop has ended");
    return {};
  }
};

TEST(Chord, EmitsThroughTheHandleAndDropsFailures) {
  auto host = std::make_shared<RecordingHost>();
  const AppHandle app(host);
  emit_hotkey_event(&app, HotkeyEvent::none);
  emit_hotkey_event(&app, HotkeyEvent::pressed);
  host->fail = true;
  emit_hotkey_event(&app, HotkeyEvent::released);
  emit_hotkey_event(nullptr, HotkeyEvent::pressed);
  const AppHandle empty;
  emit_hotkey_event(&empty, HotkeyEvent::pressed);
  EXPECT_EQ(host->events,
            (std::vector<std::string>{"hotkey-pressed null", "hotkey-released null"}));
}

}  // namespace
}  // namespace dorvex
