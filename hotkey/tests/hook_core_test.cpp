// The chord rules over virtual-key codes and message ids: which events go out and which key
// events are kept from the desktop.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/emit_only_host.h"
#include "hotkey/hook_core.h"

namespace dorvex {
namespace {

constexpr std::uint32_t kVkA = 0x41;
constexpr std::uint32_t kVkLMenu = 0xA4;  // left Alt
constexpr std::uintptr_t kWmChar = 0x102;

// Records what the hook emits, and the chord flag as the listener sees it.
class RecordingHost : public EmitOnlyHost {
 public:
  struct Emission {
    std::string event;
    std::string payload;
    // The flag's value read during the emission itself; checking it afterwards could not tell
    // whether it changed before or after the listener was called.
    bool active_at_emit;
  };
  std::vector<Emission> emissions;
  bool fail_emits = false;

  Status emit(std::string_view event, std::string_view payload_json) override {
    // Stored before fail_emits is looked at, so a failed emission still appears in the trace.
    emissions.push_back({std::string(event), std::string(payload_json), hotkey_active.load()});
    if (fail_emits) return fail("event loop has ended");
    return {};
  }
};

// The message id is kept raw rather than as down or up, so that rows can send ids that are
// neither.
struct Key {
  std::uint32_t vk;
  std::uintptr_t message;
};
Key down(std::uint32_t vk) { return {vk, kWmKeyDown}; }
Key up(std::uint32_t vk) { return {vk, kWmKeyUp}; }
// Windows sends the WM_SYSKEY messages instead of the plain ones while Alt is held, so the chord
// has to work with both kinds.
Key sys_down(std::uint32_t vk) { return {vk, kWmSysKeyDown}; }
Key sys_up(std::uint32_t vk) { return {vk, kWmSysKeyUp}; }

// The hook's state is global to the process, so it is reset before each test and again after it,
// leaving nothing for the next one.
class HookCore : public ::testing::Test {
 protected:
  void SetUp() override { reset_hook_state_for_tests(); }
  void TearDown() override { reset_hook_state_for_tests(); }

  // Stores a handle to a new host. The first handle stored stays, so this takes effect only when
  // no handle has been stored since the last reset.
  std::shared_ptr<RecordingHost> attach_host() {
    auto host = std::make_shared<RecordingHost>();
    store_hook_app_handle(AppHandle(host));
    return host;
  }

  // Plays `keys` and describes, per key event, the verdict and the events emitted during it,
  // e.g. "pass; consume +pressed; pass +released".
  static std::string play(const std::vector<Key>& keys, RecordingHost* host) {
    std::string trace;
    for (const Key& key : keys) {
      // The count before the event marks where its own emissions start, which ties each one to the
      // key that caused it. Without a host the trace holds verdicts only.
      const std::size_t before = host != nullptr ? host->emissions.size() : 0;
      const KeyVerdict verdict = process_key_event(key.vk, key.message);
      if (!trace.empty()) trace += "; ";
      trace += verdict == KeyVerdict::consume ? "consume" : "pass";
      if (host != nullptr) {
        for (std::size_t i = before; i < host->emissions.size(); ++i) {
          const std::string& event = host->emissions[i].event;
          // An unexpected event is written under its own name, so it shows up in the mismatch
          // instead of being lost.
          trace += event == kHotkeyPressed    ? " +pressed"
                   : event == kHotkeyReleased ? " +released"
                                              : " +" + event;
        }
      }
      // The rule that holds after each event: the chord is active exactly while both flags are
      // set.
      EXPECT_EQ(hotkey_active.load(), ctrl_down.load() && win_down.load());
    }
    return trace;
  }
};

struct Row {
  const char* name;
  std::vector<Key> keys;
  const char* trace;
};

// Built once and shared by the tests with and without a listener. A Win event is consumed when
// Ctrl is down at that moment, whatever happened to its press: after Win, Ctrl, the Win release is
// consumed, while after Ctrl, Win, Ctrl up it passes.
const std::vector<Row>& chord_table() {
  static const std::vector<Row> rows = {
      // The four orders of pressing and letting go.
      {"ctrl win, win up, ctrl up",
       {down(kVkLControl), down(kVkLWin), up(kVkLWin), up(kVkLControl)},
       "pass; consume +pressed; consume +released; pass"},
      {"ctrl win, ctrl up, win up",
       {down(kVkLControl), down(kVkLWin), up(kVkLControl), up(kVkLWin)},
       "pass; consume +pressed; pass +released; pass"},
      {"win ctrl, ctrl up, win up",
       {down(kVkLWin), down(kVkLControl), up(kVkLControl), up(kVkLWin)},
       "pass; pass +pressed; pass +released; pass"},
      {"win ctrl, win up, ctrl up",
       {down(kVkLWin), down(kVkLControl), up(kVkLWin), up(kVkLControl)},
       "pass; pass +pressed; consume +released; pass"},
      // Right-hand keys count like left-hand ones.
      {"right ctrl and right win",
       {down(kVkRControl), down(kVkRWin), up(kVkRWin), up(kVkRControl)},
       "pass; consume +pressed; consume +released; pass"},
      {"win alone", {down(kVkLWin), up(kVkLWin)}, "pass; pass"},
      {"ctrl held, win tapped three times",
       {down(kVkLControl), down(kVkLWin), up(kVkLWin), down(kVkLWin), up(kVkLWin), down(kVkRWin),
        up(kVkRWin), up(kVkLControl)},
       "pass; consume +pressed; consume +released; consume +pressed; consume +released; consume "
       "+pressed; "
       "consume +released; pass"},
      // One flag for both Ctrl keys: releasing either breaks the chord until a Ctrl key goes down.
      {"left and right ctrl, one released",
       {down(kVkLControl), down(kVkRControl), down(kVkLWin), up(kVkRControl), down(kVkLWin),
        down(kVkLControl), up(kVkLWin), up(kVkLControl)},
       "pass; pass; consume +pressed; pass +released; pass; pass +pressed; consume +released; "
       "pass"},
      {"generic VK_CONTROL is neither key",
       {down(kVkControl), down(kVkLWin), up(kVkLWin), up(kVkControl)},
       "pass; pass; pass; pass"},
      {"ctrl alt win through WM_SYSKEYDOWN / WM_SYSKEYUP",
       {sys_down(kVkLMenu), sys_down(kVkLControl), sys_down(kVkLWin), sys_up(kVkLWin),
        sys_up(kVkLControl), up(kVkLMenu)},
       "pass; pass; consume +pressed; consume +released; pass; pass"},
      {"auto-repeats",
       {down(kVkLControl), down(kVkLControl), down(kVkLWin), down(kVkLWin), down(kVkLWin),
        down(kVkLControl), up(kVkLWin), up(kVkLControl)},
       "pass; pass; consume +pressed; consume; consume; pass; consume +released; pass"},
      {"other keys during the chord",
       {down(kVkLControl), down(kVkLWin), down(kVkA), up(kVkA), sys_down(kVkA), up(kVkLWin),
        up(kVkLControl)},
       "pass; consume +pressed; pass; pass; pass; consume +released; pass"},
      {"any other message id counts as up",
       {down(kVkLControl),
        down(kVkLWin),
        {kVkLWin, kWmChar},
        down(kVkLWin),
        {kVkLControl, 0},
        up(kVkLWin)},
       "pass; consume +pressed; consume +released; consume +pressed; pass +released; pass"},
  };
  return rows;
}

TEST_F(HookCore, ChordTable) {
  for (const Row& row : chord_table()) {
    SCOPED_TRACE(row.name);
    // The fixture resets only once per test, not per row. Without this, flags would carry over and
    // the first row's host would go on receiving the events of all later rows.
    reset_hook_state_for_tests();
    auto host = attach_host();
    EXPECT_EQ(play(row.keys, host.get()), row.trace);
    for (const auto& emission : host->emissions) {
      EXPECT_EQ(emission.payload, "null");
      // The flag has changed before listeners hear of it.
      EXPECT_EQ(emission.active_at_emit, emission.event == kHotkeyPressed);
    }
  }
}

TEST_F(HookCore, WithoutHandleFlagsAndVerdictsAreTheSame) {
  for (const Row& row : chord_table()) {
    SCOPED_TRACE(row.name);
    reset_hook_state_for_tests();
    // The expected text is derived from the same table by removing the event marks, so only the
    // verdicts remain to compare.
    std::string expected = row.trace;
    for (const char* mark : {" +pressed", " +released"}) {
      // Searches again from the beginning after each erase; it ends because every pass removes one
      // mark. "pass; consume +pressed" becomes "pass; consume".
      for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark)) {
        expected.erase(at, std::string(mark).size());
      }
    }
    // With no host play() cannot see events, but it still checks the flags after each key.
    EXPECT_EQ(play(row.keys, nullptr), expected);
  }
  // The chord engaged without a listener is still released once a handle is there.
  reset_hook_state_for_tests();
  (void)process_key_event(kVkLControl, kWmKeyDown);
  (void)process_key_event(kVkLWin, kWmKeyDown);
  EXPECT_TRUE(hotkey_active.load());
  auto host = attach_host();
  // The release is announced although this host never heard the press, since it follows from the
  // flags and not from what was emitted.
  EXPECT_EQ(play({up(kVkLWin), down(kVkLWin)}, host.get()), "consume +released; consume +pressed");
}

TEST_F(HookCore, FailedEmissionIsDroppedAndTheFlagsMoveOn) {
  auto host = attach_host();
  host->fail_emits = true;
  // The trace still shows the press because the host records before failing; the verdict stays
  // consume.
  EXPECT_EQ(play({down(kVkLControl), down(kVkLWin)}, host.get()), "pass; consume +pressed");
  EXPECT_TRUE(hotkey_active.load());
  host->fail_emits = false;
  // Ctrl goes up first and ends the chord, so the Win release that follows finds Ctrl up and
  // passes.
  EXPECT_EQ(play({up(kVkLControl), up(kVkLWin)}, host.get()), "pass +released; pass");
}

TEST_F(HookCore, FirstHandleStays) {
  auto first = attach_host();
  auto second = std::make_shared<RecordingHost>();
  // A second store without a reset in between must be ignored.
  store_hook_app_handle(AppHandle(second));
  (void)play({down(kVkLControl), down(kVkLWin), up(kVkLWin)}, nullptr);
  // One press and one release, both at the first host.
  EXPECT_EQ(first->emissions.size(), 2u);
  EXPECT_TRUE(second->emissions.empty());
}

// Long random key streams, including the keys the chord ignores and unusual message ids.
TEST_F(HookCore, RandomSequencesKeepTheInvariant) {
  // Besides the four chord keys, the generic Ctrl code, a letter and Alt, none of which may move
  // the flags.
  const std::uint32_t codes[] = {kVkLWin,    kVkRWin, kVkLControl, kVkRControl,
                                 kVkControl, kVkA,    kVkLMenu};
  const std::uintptr_t messages[] = {kWmKeyDown, kWmKeyUp, kWmSysKeyDown, kWmSysKeyUp, kWmChar};
  // Printed through the trace, so that a failing run can be repeated with the same seed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick_code(0, std::size(codes) - 1);
  std::uniform_int_distribution<std::size_t> pick_message(0, std::size(messages) - 1);

  for (int sequence = 0; sequence < 20; ++sequence) {
    // Starts each sequence with no chord engaged and with its own host, which the count and order
    // checks below depend on.
    reset_hook_state_for_tests();
    auto host = attach_host();
    for (int step = 0; step < 5000; ++step) {
      const std::uint32_t vk = codes[pick_code(random)];
      const std::uintptr_t message = messages[pick_message(random)];
      // Read before the event, because process_key_event() changes the flags.
      const bool was_engaged = ctrl_down.load() && win_down.load();
      const std::size_t before = host->emissions.size();
      const KeyVerdict verdict = process_key_event(vk, message);
      const bool engaged = ctrl_down.load() && win_down.load();

      ASSERT_EQ(hotkey_active.load(), engaged) << "step " << step;
      // Exactly one emission when the engagement changes and none otherwise, so repeats and
      // unrelated keys stay silent.
      ASSERT_EQ(host->emissions.size() - before, was_engaged != engaged ? 1u : 0u)
          << "step " << step;
      const bool is_win = vk == kVkLWin || vk == kVkRWin;
      // ctrl_down is read after the event. A Win event does not change it, so this is the same
      // value the verdict was based on.
      ASSERT_EQ(verdict == KeyVerdict::consume, is_win && ctrl_down.load()) << "step " << step;
    }
    for (std::size_t i = 0; i < host->emissions.size(); ++i) {
      // Starting disengaged, events must alternate: even positions are presses and odd ones
      // releases. A sequence may end on a press if the chord is still engaged at its last step.
      ASSERT_EQ(host->emissions[i].event, i % 2 == 0 ? kHotkeyPressed : kHotkeyReleased)
          << "emission " << i;
    }
  }
}

}  // namespace
}  // namespace dorvex
