// The chord rules by table: neutral key events in, verdicts and hotkey events out, no display.
#include <gtest/gtest.h>

#include <array>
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

// The last field tells the client's own events from the user's; the own_ helpers below set it.
ChordInput down(ChordKey key) { return {key, true, false}; }
ChordInput up(ChordKey key) { return {key, false, false}; }
ChordInput own_down(ChordKey key) { return {key, true, true}; }
ChordInput own_up(ChordKey key) { return {key, false, true}; }

// Per key event its verdict and event, e.g. "pass; consume +pressed; pass +released".
std::string play(Chord& chord, const std::vector<ChordInput>& keys) {
  std::string trace;
  // Each event adds one entry, so a trace has as many entries as the row has keys and a mismatch
  // can be matched to its key by counting.
  for (const ChordInput& key : keys) {
    const ChordOutcome outcome = chord.on_key(key);
    if (!trace.empty()) trace += "; ";
    trace += outcome.verdict == KeyVerdict::consume ? "consume" : "pass";
    if (outcome.event == HotkeyEvent::pressed) trace += " +pressed";
    if (outcome.event == HotkeyEvent::released) trace += " +released";
    if (outcome.event == HotkeyEvent::cancelled) trace += " +cancelled";
    // The mask is written last and on its own, since it can accompany a pressed event whether the
    // key itself passes or is consumed.
    if (outcome.mask) trace += " mask";
  }
  return trace;
}

// keys are played in order into a new chord, and trace is the full text that play() must return
// for them.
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
    // A chord built without a spec follows the Ctrl+Win rules that this table describes.
    Chord chord;
    EXPECT_EQ(play(chord, row.keys), row.trace);
    // Each row lets go of all the user's keys by its end, so anything still engaged or held here
    // would be state that leaked past its release.
    EXPECT_FALSE(chord.engaged());
    EXPECT_FALSE(chord.keys_held());
  }
}

// Any other chord. Named keys for the rows below.
constexpr ChordKey kLAlt = ChordKey::left_alt;
constexpr ChordKey kRAlt = ChordKey::right_alt;
constexpr ChordKey kShift = ChordKey::left_shift;
// T alone would be refused as a typing key, so the text carries a Ctrl that .key then leaves out.
const ChordKey kT = parse_chord("Ctrl+T").value().key;
const ChordKey kF9 = parse_chord("Ctrl+F9").value().key;
const ChordKey kPause = parse_chord("Pause").value().key;

// Like Row, with the text of the chord to build first; rows with the same chord are told apart by
// name.
struct SpecRow {
  const char* chord;
  const char* name;
  std::vector<ChordInput> keys;
  const char* trace;
};

TEST(Chord, AnyChordTable) {
  // The mask depends on what the system saw last. For Ctrl+Alt+T pressed as Ctrl, Alt, T, the
  // system sees Alt go down and then nothing, because T is kept back, so the press carries a mask.
  // Pressed as Alt, Ctrl, T, it has already seen Ctrl after Alt and no mask is needed. A chord of
  // modifiers alone, such as Ctrl+Alt, has its last key passed through and still gets the mask.
  const SpecRow rows[] = {
      // A chord with a key: the key never reaches the focused window, the modifiers do; a Win or
      // Alt the system saw alone gets a mask key so its release is no tap.
      {"Ctrl+Alt+T",
       "in order",
       {down(kLCtrl), down(kLAlt), down(kT), down(kT), up(kT), up(kLAlt), up(kLCtrl)},
       "pass; pass; consume +pressed mask; consume; consume +released; pass; pass"},
      {"Ctrl+Alt+T",
       "a modifier let go first: the key's release is still kept back",
       {down(kLCtrl), down(kLAlt), down(kT), up(kLAlt), up(kT), up(kLCtrl)},
       "pass; pass; consume +pressed mask; pass +released; consume; pass"},
      {"Ctrl+Alt+T",
       "the key first types as usual and never engages",
       {down(kT), down(kLCtrl), down(kLAlt), up(kT), up(kLAlt), up(kLCtrl)},
       "pass; pass; pass; pass; pass; pass"},
      {"Ctrl+Alt+T",
       "Alt before Ctrl: the system saw Ctrl after Alt, no mask",
       {down(kLAlt), down(kLCtrl), down(kT), up(kT), up(kLCtrl), up(kLAlt)},
       "pass; pass; consume +pressed; consume +released; pass; pass"},
      {"Ctrl+Alt+T",
       "other keys while engaged pass and change nothing",
       {down(kLCtrl), down(kLAlt), down(kT), down(kOther), up(kOther), up(kT), up(kLAlt),
        up(kLCtrl)},
       "pass; pass; consume +pressed mask; pass; pass; consume +released; pass; pass"},
      {"RightCtrl+F9",
       "the other side's key is not the chord's",
       {down(kLCtrl), down(kF9), up(kF9), up(kLCtrl), down(kRCtrl), down(kF9), up(kF9), up(kRCtrl)},
       "pass; pass; pass; pass; pass; consume +pressed; consume +released; pass"},
      {"Pause", "a key alone", {down(kPause), up(kPause)}, "consume +pressed; consume +released"},
      // Modifiers alone: all pass; extended by another key they are the user's own shortcut.
      {"Ctrl+Alt",
       "held and let go",
       {down(kLCtrl), down(kLAlt), up(kLAlt), up(kLCtrl)},
       "pass; pass +pressed mask; pass +released; pass"},
      {"Ctrl+Alt",
       "extended by T: dropped, T passes, no release, engages again only once broken",
       {down(kLCtrl), down(kLAlt), down(kT), up(kT), down(kT), up(kT), up(kLAlt), down(kRAlt),
        up(kRAlt), up(kLCtrl)},
       "pass; pass +pressed mask; pass +cancelled; pass; pass; pass; pass; pass +pressed mask; "
       "pass +released; pass"},
      {"Ctrl+Alt",
       "another modifier extends it too",
       {down(kLCtrl), down(kLAlt), down(kShift), up(kShift), up(kLAlt), up(kLCtrl)},
       "pass; pass +pressed mask; pass +cancelled; pass; pass; pass"},
      {"Ctrl+Alt",
       "the client's own keys extend nothing",
       {down(kLCtrl), down(kLAlt), own_down(kLCtrl), own_down(kOther), own_up(kOther),
        own_up(kLCtrl), up(kLAlt), up(kLCtrl)},
       "pass; pass +pressed mask; pass; pass; pass; pass; pass +released; pass"},
      {"Ctrl+Alt",
       "auto-repeats of its own keys extend nothing",
       {down(kLCtrl), down(kLAlt), down(kLAlt), down(kLCtrl), up(kLCtrl), up(kLAlt)},
       "pass; pass +pressed mask; pass; pass; pass +released; pass"},
      {"Win", "tapped alone", {down(kLWin), up(kLWin)}, "pass +pressed mask; pass +released"},
      {"RightAlt",
       "a named side",
       {down(kLAlt), up(kLAlt), down(kRAlt), up(kRAlt)},
       "pass; pass; pass +pressed mask; pass +released"},
      // Ctrl+Win keeps its rules; Alt held inside it gets its mask.
      {"Ctrl+Win",
       "with Alt",
       {down(kLCtrl), down(kLAlt), down(kLWin), up(kLWin), up(kLAlt), up(kLCtrl)},
       "pass; pass; consume +pressed mask; consume +released; pass; pass"},
  };
  for (const SpecRow& row : rows) {
    // Several rows share a chord, so the trace names both the chord and the case.
    SCOPED_TRACE(std::string(row.chord) + ": " + row.name);
    // value() relies on the chord texts in the table being ones that parse_chord() accepts.
    Chord chord(parse_chord(row.chord).value());
    EXPECT_EQ(play(chord, row.keys), row.trace);
    // A row that was cancelled must end here too: after the drop and the releases, no engagement
    // and no held Ctrl or Win may remain.
    EXPECT_FALSE(chord.engaged());
    EXPECT_FALSE(chord.keys_held());
  }
}

TEST(Chord, ChangingTheChordEndsAHoldAndStartsNoneFromKeysDown) {
  Chord chord;
  (void)chord.on_key(down(kLCtrl));
  EXPECT_EQ(chord.on_key(down(kLWin)).event, HotkeyEvent::pressed);
  // The change itself returns the release, because the old chord was engaged and no later key
  // event would report its end. Ctrl is still down and alone satisfies the new chord, yet no press
  // is reported for it.
  EXPECT_EQ(chord.set_spec(parse_chord("Ctrl").value()), HotkeyEvent::released);
  EXPECT_FALSE(chord.engaged());
  // Step by step: the Win release is consumed because its press was; the Ctrl press is a repeat of
  // a key that was down before the change and does not engage; its release passes without an
  // event; only the next fresh Ctrl press and release engage and end the new chord.
  EXPECT_EQ(play(chord, {up(kLWin), down(kLCtrl), up(kLCtrl), down(kLCtrl), up(kLCtrl)}),
            "consume; pass; pass; pass +pressed; pass +released")
      << "the consumed Win's release is still kept back; Ctrl engages once let go";
  // Nothing is engaged at this point, so changing the chord has no hold to end and returns none.
  EXPECT_EQ(chord.set_spec(ChordSpec::ctrl_win()), HotkeyEvent::none);
}

// Random streams over other chords: events alternate (a press, then a release or a drop), a
// key's release is consumed exactly when its press was, and a modifier is never consumed.
TEST(Chord, AnyChordRandomStreamsKeepTheRules) {
  const ChordKey keys[] = {kLCtrl, kRCtrl, kLWin, kRWin, kOther, kLAlt, kRAlt, kShift, kT, kF9};
  // A new seed on each run widens what is covered over time; the trace prints it, so a failing
  // stream can be replayed by fixing the seed to that value.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(keys) - 1);
  // Down or up with equal odds, independent of the key's real state, so streams include repeated
  // presses and releases of keys that never went down.
  std::bernoulli_distribution coin;
  // Ctrl+Win is left out on purpose of the checks: that chord consumes its Win key, which would
  // break the rule below that modifiers pass.
  for (const char* spec : {"Ctrl+Alt+T", "RightAlt+F9", "Ctrl+Alt", "Win", "LeftCtrl+Shift"}) {
    SCOPED_TRACE(spec);
    Chord chord(parse_chord(spec).value());
    // A small model kept beside the chord: whether a press is still open, and for each key whether
    // it is down and whether its first press was consumed.
    bool engaged = false;
    std::array<bool, kChordKeyCount> held{};
    std::array<bool, kChordKeyCount> swallowed{};
    for (int step = 0; step < 5000; ++step) {
      const ChordInput input{keys[pick(random)], coin(random), false};
      const auto index = static_cast<std::size_t>(input.key);
      const ChordOutcome outcome = chord.on_key(input);
      // A press is allowed only while nothing is engaged. Released and cancelled both close the
      // hold, so a second end without a press in between fails in the other branch.
      if (outcome.event == HotkeyEvent::pressed) {
        ASSERT_FALSE(engaged) << "step " << step;
        engaged = true;
      } else if (outcome.event != HotkeyEvent::none) {
        ASSERT_TRUE(engaged) << "step " << step;
        engaged = false;
      }
      // engaged() must agree with the events after each step, also after a cancel while the
      // chord's keys are still down.
      ASSERT_EQ(chord.engaged(), engaged) << "step " << step;
      if (modifier_of(input.key)) {
        ASSERT_EQ(outcome.verdict, KeyVerdict::pass) << "step " << step;
      }
      // Only the first press sets the verdict to remember; a repeat finds held already true and
      // leaves it alone. Other is skipped because it stands for every key without a name, and one
      // slot cannot follow several keys.
      if (input.key != kOther && input.down && !held[index])
        swallowed[index] = outcome.verdict == KeyVerdict::consume;
      // For example, T pressed alone passes, so its release must pass as well even if Ctrl and Alt
      // have gone down since. A release with no press before it has held false and must also pass.
      if (input.key != kOther && !input.down) {
        ASSERT_EQ(outcome.verdict == KeyVerdict::consume, held[index] && swallowed[index])
            << "step " << step;
      }
      // Updated last, because the checks above need to know whether the key was down before this
      // event.
      if (input.key != kOther) held[index] = input.down;
    }
  }
}

// What the paste waits for: any Ctrl or Win key of the user's still down, whichever side.
TEST(Chord, KeysHeld) {
  Chord chord;
  // Each pair is an event and the expected answer after it. Once the right Win goes up the answer
  // is false although the client's own Ctrl is down, as own keys do not count. At the end both
  // Ctrl keys are down and letting go of the right one still gives true: here the sides are
  // counted separately, unlike the one flag per pair that engages the chord.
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
  // Ten equally likely values, of which only 0 marks an event as own: about one in ten.
  std::uniform_int_distribution<int> own_odds(0, 9);

  for (int stream = 0; stream < 20; ++stream) {
    Chord chord;
    bool ctrl = false;
    bool win = false;
    // Starting from released makes the first event have to be a press; after that, no event may
    // equal the one before it.
    HotkeyEvent last = HotkeyEvent::released;
    // Indexed by the key's enum value, so the four Ctrl and Win keys must have values below 5.
    // Other never reaches these arrays, as the loop continues before using them.
    bool held[5] = {};
    bool swallowed[5] = {};
    for (int step = 0; step < 5000; ++step) {
      const ChordInput input{keys[pick(random)], coin(random), own_odds(random) == 0};
      const auto index = static_cast<std::size_t>(input.key);
      const ChordOutcome outcome = chord.on_key(input);
      // Own and unnamed keys must give the default outcome, with no event and no mask, and the
      // model skips them, so the next checks also prove that they changed nothing.
      if (input.own || input.key == kOther) {
        ASSERT_EQ(outcome, ChordOutcome{}) << "step " << step;
        continue;
      }
      // The model has one flag per pair, set by the latest event of either side. With both Ctrl
      // keys down, releasing the right one makes ctrl false though the left is still held.
      const bool is_win = input.key == kLWin || input.key == kRWin;
      (is_win ? win : ctrl) = input.down;
      if (outcome.event != HotkeyEvent::none) {
        ASSERT_NE(outcome.event, last) << "step " << step;
        last = outcome.event;
      }
      // The chord is compared with the model on each step, not only when an event is reported, so
      // a change that goes unannounced is caught as well.
      ASSERT_EQ(chord.engaged(), ctrl && win) << "step " << step;
      // A Win press is judged when the key first goes down. Win pressed before Ctrl passes, and a
      // repeat after Ctrl is down does not turn its release into a consumed one.
      if (is_win && input.down && !held[index])
        swallowed[index] = outcome.verdict == KeyVerdict::consume;
      if (is_win && !input.down) {
        // A mismatch either way would show the system half a key stroke: a Win press without its
        // release, or a release without its press.
        ASSERT_EQ(outcome.verdict == KeyVerdict::consume, held[index] && swallowed[index])
            << "step " << step;
      }
      // Ctrl is let through in all states of this chord; only Win is ever kept back.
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
  // Times are offsets from a fixed start, so the lifetime is tested without waiting.
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  OwnKeyEvents own;
  // Two keys nested: 37 goes down, 55 goes down and up, 37 goes up. The steps below take these in
  // order but leave out the press of 55.
  own.expect(37, true, t0);
  own.expect(55, true, t0);
  own.expect(55, false, t0);
  own.expect(37, false, t0);
  EXPECT_FALSE(own.take(50, true, t0 + ms(1))) << "another key is the user's";
  EXPECT_TRUE(own.take(37, true, t0 + ms(1)));
  EXPECT_FALSE(own.take(37, true, t0 + ms(1))) << "each expected event counts once";
  // expects() only asks: the entry is still there afterwards, as the same question further down
  // shows.
  EXPECT_TRUE(own.expects(55, true));
  // A lost event (the server drops a release of a key that is not down) does not hold up those
  // after it.
  EXPECT_TRUE(own.take(55, false, t0 + ms(2)));
  // Taking 55's release and then this one skips over the missing press of 55, which stays on the
  // list.
  EXPECT_TRUE(own.take(37, false, t0 + ms(2)));
  EXPECT_TRUE(own.expects(55, true));
  // The lifetime's end is exclusive: at exactly kLifetime after the expect() the entry no longer
  // matches.
  EXPECT_FALSE(own.take(55, true, t0 + OwnKeyEvents::kLifetime)) << "forgotten in time";

  own.expect(37, true, t0);
  // Takes back the newest expectation, so the same code at the same moment now counts as the
  // user's.
  own.withdraw_last();
  EXPECT_FALSE(own.take(37, true, t0));
}

// Keeps each emission as "event payload" in order, and can be told to fail.
class RecordingHost : public EmitOnlyHost {
 public:
  std::vector<std::string> events;
  bool fail = false;
  Status emit(std::string_view event, std::string_view payload) override {
    // Recorded before the failure is returned, so the test can see that a failing emission was
    // attempted.
    events.push_back(std::string(event) + " " + std::string(payload));
    if (fail) return dorvex::fail("event loop has ended");
    return {};
  }
};

TEST(Chord, EmitsThroughTheHandleAndDropsFailures) {
  auto host = std::make_shared<RecordingHost>();
  const AppHandle app(host);
  // None stands for no event and must not reach the host.
  emit_hotkey_event(&app, HotkeyEvent::none);
  emit_hotkey_event(&app, HotkeyEvent::pressed);
  host->fail = true;
  // The host refuses this one; the failure must end inside emit_hotkey_event(), as the call has no
  // result to check.
  emit_hotkey_event(&app, HotkeyEvent::released);
  // A null pointer and a handle without a host are both accepted and emit nothing.
  emit_hotkey_event(nullptr, HotkeyEvent::pressed);
  const AppHandle empty;
  emit_hotkey_event(&empty, HotkeyEvent::pressed);
  // Five calls leave two entries: the press and the refused release.
  EXPECT_EQ(host->events,
            (std::vector<std::string>{"hotkey-pressed null", "hotkey-released null"}));
}

}  // namespace
}  // namespace dorvex
