// The paste sequence over recording fakes: every clipboard call, key batch and wait, in order,
// stamped with the fake clock's time in milliseconds.
#include "inject/paste_sequence.h"

#include "inject/paste_chord.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorvex::inject {
namespace {

using Log = std::vector<std::string>;

class FakeTiming final : public Timing {
 public:
  explicit FakeTiming(Log& log) : log_(log) {}

  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(Millis(now_ms_));
  }
  void sleep(Millis d) override {
    note("sleep " + std::to_string(d.count()));
    now_ms_ += d.count();  // the thread is held: nothing scheduled runs meanwhile
  }
  TaskId schedule(Millis delay, std::function<void()> task) override {
    note("schedule " + std::to_string(delay.count()));
    tasks_[++last_id_] = {now_ms_ + delay.count(), std::move(task)};
    return last_id_;
  }
  void cancel(TaskId id) override {
    note("cancel");
    tasks_.erase(id);
  }

  // Lets the main loop run until `ms`, firing due tasks in time order.
  void run_until(long long ms) {
    for (;;) {
      auto next = tasks_.end();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (next == tasks_.end() || it->second.at < next->second.at) next = it;
      }
      if (next == tasks_.end() || next->second.at > ms) break;
      now_ms_ = next->second.at;
      auto task = std::move(next->second.run);
      tasks_.erase(next);
      task();
    }
    now_ms_ = std::max(now_ms_, ms);
  }
  long long now_ms() const { return now_ms_; }
  void note(const std::string& what) { log_.push_back("@" + std::to_string(now_ms_) + " " + what); }

 private:
  struct Task {
    long long at;
    std::function<void()> run;
  };
  Log& log_;
  long long now_ms_ = 0;
  TaskId last_id_ = 0;
  std::map<TaskId, Task> tasks_;
};

class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(FakeTiming& timing) : timing_(timing) {}

  std::optional<std::string> text = "old";  // nullopt: no text on it (an image, nothing)
  int failing_opens = 0;                    // attempts that fail before one succeeds; -1: all
  bool place_fails = false;
  bool tells_reads = true;
  bool answers_late = false;  // the owner answers only when owner_answers() says so

  bool open() override {
    if (failing_opens != 0) {
      if (failing_opens > 0) --failing_opens;
      timing_.note("open failed");
      return false;
    }
    timing_.note("open");
    return true;
  }
  void close() override { timing_.note("close"); }
  void read_text(std::function<void(std::optional<std::string>)> done) override {
    timing_.note("read");
    if (answers_late) {
      waiting_ = std::move(done);
    } else {
      done(text);
    }
  }
  void cancel_read() override {
    timing_.note("cancel read");
    waiting_ = nullptr;
  }
  bool place_text(const std::string& t) override {
    if (place_fails) {
      timing_.note("place \"" + t + "\" failed");
      text.reset();
      ours_ = false;
      return false;
    }
    timing_.note("place \"" + t + "\"");
    text = t;
    ours_ = true;
    read_ = false;
    return true;
  }
  bool holds_placed_text() override { return ours_; }
  bool placed_text_read() override { return !tells_reads || read_; }

  void someone_copies(const std::string& t) {
    timing_.note("someone copies \"" + t + "\"");
    text = t;
    ours_ = false;
  }
  void target_reads() { read_ = true; }
  void owner_answers() {
    timing_.note("owner answers");
    if (auto done = std::exchange(waiting_, nullptr)) done(text);
  }
  bool read_waiting() const { return waiting_ != nullptr; }

 private:
  FakeTiming& timing_;
  bool ours_ = false;
  bool read_ = false;
  std::function<void(std::optional<std::string>)> waiting_;
};

class FakeKeys final : public KeySender {
 public:
  explicit FakeKeys(FakeTiming& timing) : timing_(timing) {}

  std::optional<std::uint32_t> v_key = 0x56;
  std::optional<std::uint32_t> v_scan = 0x2f;
  int refused_batch = 0;  // 1-based number of the send() that is refused; 0: none
  std::size_t inserted_of_refused = 0;
  std::function<void()> on_v;               // the focused application, reacting to V
  std::optional<long long> delivered_from;  // a facility still delivering the keys until then

  std::optional<std::uint32_t> key_for(char32_t ch) override {
    timing_.note(std::string("key_for ") + static_cast<char>(ch));
    return v_key;
  }
  std::optional<std::uint32_t> scan_code(std::uint32_t layout_key) override {
    timing_.note("scan_code " + hex(layout_key));
    return v_scan;
  }
  bool delivered() override { return !delivered_from || timing_.now_ms() >= *delivered_from; }
  std::size_t send(std::span<const KeyEvent> events) override {
    std::string line = "send";
    for (const KeyEvent& e : events) {
      switch (e.key.kind) {
        case Key::Kind::control: line += " ctrl"; break;
        case Key::Kind::shift: line += " shift"; break;
        case Key::Kind::insert: line += " insert"; break;
        case Key::Kind::scan_code: line += " scan " + hex(e.key.scan_code); break;
      }
      line += e.down ? " down" : " up";
      line += " #" + std::to_string(e.marker);
    }
    const bool refused = ++batches_ == refused_batch;
    const std::size_t inserted = refused ? inserted_of_refused : events.size();
    if (refused) line += " -> " + std::to_string(inserted);
    timing_.note(line);
    for (std::size_t i = 0; i < inserted; ++i) {
      const bool pastes =
          events[i].key.kind == Key::Kind::scan_code || events[i].key.kind == Key::Kind::insert;
      if (pastes && events[i].down && on_v) on_v();
    }
    return inserted;
  }

 private:
  static std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", v);
    return buf;
  }
  FakeTiming& timing_;
  int batches_ = 0;
};

// The user's chord keys: held until a time on the fake clock (none: up from the start).
struct FakeHeldKeys {
  explicit FakeHeldKeys(FakeTiming& timing) : timing_(timing) {}
  std::optional<long long> held_until;  // nullopt: held for ever
  bool chord_keys_held() const { return !held_until || timing_.now_ms() < *held_until; }

 private:
  FakeTiming& timing_;
};

struct Rig {
  Log log;
  FakeTiming timing{log};
  FakeClipboard clipboard{timing};
  FakeKeys keys{timing};
  FakeHeldKeys held{timing};
  HotkeyLink link{[this] { return held.chord_keys_held(); }, {}, {}};
  PasteSequence paste{clipboard, keys, timing, nullptr, &link};

  Rig() {
    keys.on_v = [this] { clipboard.target_reads(); };
    held.held_until = 0;
  }
  Log take_log() { return std::exchange(log, {}); }

  Status run(const std::string& text, PasteChord chord = PasteChord::ctrl_v);
};

// A call whose clipboard answers at once finishes inside run().
Status run_now(PasteSequence& paste, const std::string& text,
               PasteChord chord = PasteChord::ctrl_v) {
  std::optional<Status> outcome;
  paste.run(text, chord, [&outcome](Status s) { outcome = std::move(s); });
  EXPECT_TRUE(outcome.has_value()) << "the call did not finish at once";
  return outcome.value_or(fail("unfinished"));
}

Status Rig::run(const std::string& text, PasteChord chord) { return run_now(paste, text, chord); }

const Log kChord = {
    "@50 send ctrl down #100", "@50 key_for v",
    "@50 scan_code 0x56",      "@50 send scan 0x2f down #100 scan 0x2f up #100",
    "@50 send ctrl up #100",
};

Log concat(std::initializer_list<Log> parts) {
  Log all;
  for (const Log& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct SuccessCase {
  const char* name;
  std::optional<std::string> before;
  std::string text;
  Log saved;  // what the call does before its pause
  std::string restored;
};

TEST(PasteSequence, SuccessfulCallsRunInOrderAndRestoreAfter300ms) {
  const SuccessCase cases[] = {
      {"text over text",
       "old",
       "Привет,\tмир\n😀",
       {"@0 open", "@0 read", "@0 close", "@0 open", "@0 place \"Привет,\tмир\n😀\"", "@0 close"},
       "old"},
      {"empty text",
       "old",
       "",
       {"@0 open", "@0 read", "@0 close", "@0 open", "@0 place \"\"", "@0 close"},
       "old"},
      {"clipboard without text comes back as empty text",
       std::nullopt,
       "x",
       {"@0 open", "@0 read", "@0 close", "@0 open", "@0 place \"x\"", "@0 close"},
       ""},
  };
  for (const SuccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.clipboard.text = c.before;

    ASSERT_TRUE(rig.run(c.text).has_value());
    EXPECT_EQ(rig.take_log(), concat({c.saved, {"@0 sleep 50"}, kChord, {"@50 schedule 300"}}));
    EXPECT_EQ(rig.clipboard.text, c.text) << "the call returns before the restore";

    rig.timing.run_until(5000);
    EXPECT_EQ(rig.take_log(),
              (Log{"@350 open", "@350 place \"" + c.restored + "\"", "@350 close"}));
    EXPECT_EQ(rig.clipboard.text, c.restored);
    EXPECT_FALSE(rig.paste.restore_pending());
  }
}

// The thread is never held for the clipboard's owner: the call goes on when the text or the
// time limit arrives, and the main loop runs meanwhile.
TEST(PasteSequence, ASlowClipboardOwnerDelaysTheCallNotTheThread) {
  struct Case {
    const char* name;
    std::optional<long long> answer_at;
    Log until_pasted;
    long long done_at;
    std::string restored;
  };
  const Case cases[] = {
      {"owner answers at 400 ms",
       400,
       {"@0 open", "@0 read", "@0 schedule 1000", "@400 owner answers", "@400 cancel", "@400 close",
        "@400 open", "@400 place \"dictated\"", "@400 close", "@400 sleep 50"},
       450,
       "old"},
      {"owner never answers",
       std::nullopt,
       {"@0 open", "@0 read", "@0 schedule 1000", "@1000 cancel read", "@1000 close", "@1000 open",
        "@1000 place \"dictated\"", "@1000 close", "@1000 sleep 50"},
       1050,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.clipboard.answers_late = true;
    std::optional<long long> done_at;
    rig.paste.run("dictated", [&](Status s) {
      EXPECT_TRUE(s.has_value());
      done_at = rig.timing.now_ms();
    });
    EXPECT_FALSE(done_at.has_value()) << "run() returned before the owner answered";
    if (c.answer_at) {
      rig.timing.run_until(*c.answer_at);
      rig.clipboard.owner_answers();
    }
    rig.timing.run_until(c.done_at);
    const std::string at = "@" + std::to_string(c.done_at) + " ";
    Log chord;
    for (const std::string& line : kChord) chord.push_back(at + line.substr(4));
    EXPECT_EQ(rig.take_log(), concat({c.until_pasted, chord, {at + "schedule 300"}}));
    EXPECT_EQ(done_at, c.done_at);
    rig.clipboard.owner_answers();  // too late: changes nothing
    rig.timing.run_until(5000);
    EXPECT_EQ(rig.clipboard.text, c.restored);
  }
}

TEST(PasteSequence, CallsMadeDuringASlowReadFollowInOrder) {
  Rig rig;
  rig.clipboard.answers_late = true;
  std::vector<std::string> finished;
  rig.paste.run("one ", [&](Status s) { finished.push_back(s ? "one" : s.error()); });
  rig.timing.run_until(100);
  rig.paste.run("two", [&](Status s) { finished.push_back(s ? "two" : s.error()); });
  EXPECT_TRUE(finished.empty());
  rig.timing.run_until(300);
  rig.take_log();
  rig.clipboard.owner_answers();
  EXPECT_EQ(finished, (std::vector<std::string>{"one", "two"}));
  Log places;
  for (const std::string& line : rig.take_log()) {
    if (line.find(" place ") != std::string::npos || line.find(" read") != std::string::npos)
      places.push_back(line);
  }
  // The second call keeps the text the first one saved; it does not read its own paste.
  EXPECT_EQ(places, (Log{"@300 place \"one \"", "@350 place \"two\""}));
  rig.timing.run_until(5000);
  EXPECT_EQ(rig.clipboard.text, "old");
}

TEST(PasteSequence, ASequenceGoneMidReadLeavesNothingBehind) {
  Log log;
  FakeTiming timing{log};
  FakeClipboard clipboard{timing};
  FakeKeys keys{timing};
  clipboard.answers_late = true;
  bool finished = false;
  {
    PasteSequence paste{clipboard, keys, timing};
    paste.run("dictated", [&](Status) { finished = true; });
  }
  EXPECT_FALSE(clipboard.read_waiting());
  timing.run_until(5000);
  EXPECT_FALSE(finished);
  EXPECT_EQ(log, (Log{"@0 open", "@0 read", "@0 schedule 1000", "@0 cancel", "@0 cancel read",
                      "@0 close"}));
}

struct FailureCase {
  const char* name;
  std::function<void(Rig&)> setup;
  std::string_view error;
  Log log;  // everything from the call's start on; no restore follows
  std::optional<std::string> clipboard_after;
};

Log open_failing_six_times(long long start) {
  Log log;
  for (int i = 0; i < 6; ++i) {
    log.push_back("@" + std::to_string(start + 5 * i) + " open failed");
    if (i < 5) log.push_back("@" + std::to_string(start + 5 * i) + " sleep 5");
  }
  return log;
}

TEST(PasteSequence, FailuresReportTheirTextAndLeaveNoRestore) {
  const Log placed = {"@0 open",  "@0 read",    "@0 close", "@0 open", "@0 place \"dictated\"",
                      "@0 close", "@0 sleep 50"};
  const FailureCase cases[] = {
      {"clipboard held by another party", [](Rig& r) { r.clipboard.failing_opens = -1; },
       kClipboardHeldText, concat({open_failing_six_times(0), open_failing_six_times(25)}), "old"},
      {"text cannot be placed",
       [](Rig& r) { r.clipboard.place_fails = true; },
       kClipboardPlaceText,
       {"@0 open", "@0 read", "@0 close", "@0 open", "@0 place \"dictated\" failed", "@0 close"},
       std::nullopt},
      {"Ctrl down refused", [](Rig& r) { r.keys.refused_batch = 1; }, kInputBlockedText,
       concat({placed, {"@50 send ctrl down #100 -> 0"}}), "dictated"},
      {"V refused, Ctrl released", [](Rig& r) { r.keys.refused_batch = 2; }, kInputBlockedText,
       concat({placed,
               {"@50 send ctrl down #100", "@50 key_for v", "@50 scan_code 0x56",
                "@50 send scan 0x2f down #100 scan 0x2f up #100 -> 0", "@50 send ctrl up #100"}}),
       "dictated"},
      {"V half inserted, Ctrl released",
       [](Rig& r) {
         r.keys.refused_batch = 2;
         r.keys.inserted_of_refused = 1;
       },
       kInputBlockedText,
       concat({placed,
               {"@50 send ctrl down #100", "@50 key_for v", "@50 scan_code 0x56",
                "@50 send scan 0x2f down #100 scan 0x2f up #100 -> 1", "@50 send ctrl up #100"}}),
       "dictated"},
      {"Ctrl up refused, tried once more", [](Rig& r) { r.keys.refused_batch = 3; },
       kInputBlockedText,
       concat({placed,
               {"@50 send ctrl down #100", "@50 key_for v", "@50 scan_code 0x56",
                "@50 send scan 0x2f down #100 scan 0x2f up #100", "@50 send ctrl up #100 -> 0",
                "@50 send ctrl up #100"}}),
       "dictated"},
      {"no key gives v", [](Rig& r) { r.keys.v_key.reset(); }, kInvalidInputText,
       concat({placed, {"@50 send ctrl down #100", "@50 key_for v", "@50 send ctrl up #100"}}),
       "dictated"},
      {"no scan code for v", [](Rig& r) { r.keys.v_scan.reset(); }, kKeyMappingText,
       concat({placed,
               {"@50 send ctrl down #100", "@50 key_for v", "@50 scan_code 0x56",
                "@50 send ctrl up #100"}}),
       "dictated"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);

    const Status status = rig.run("dictated");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.error);
    rig.timing.run_until(5000);
    EXPECT_EQ(rig.take_log(), c.log);
    EXPECT_EQ(rig.clipboard.text, c.clipboard_after);
    EXPECT_FALSE(rig.paste.restore_pending());
  }
}

TEST(PasteSequence, OpeningRetriesUntilTheClipboardIsFree) {
  Rig rig;
  rig.clipboard.failing_opens = 2;
  ASSERT_TRUE(rig.run("x").has_value());
  const Log log = rig.take_log();
  EXPECT_EQ(Log(log.begin(), log.begin() + 6),
            (Log{"@0 open failed", "@0 sleep 5", "@5 open failed", "@5 sleep 5", "@10 open",
                 "@10 read"}));
}

// Restores wait for the target; which read times matter, and what the platform can tell.
TEST(PasteSequence, RestoreWaitsForALateReaderAtMostTwoSeconds) {
  struct Case {
    const char* name;
    std::optional<long long> read_at;
    bool tells_reads;
    long long restored_at;
    std::optional<long long> keys_delivered_at = std::nullopt;
  };
  const Case cases[] = {
      {"read during the paste", 50, true, 350},
      {"read at 900 ms", 900, true, 910},  // the first check after the read (every 20 ms from 350)
      {"never read", std::nullopt, true, 2050},
      {"platform cannot tell", std::nullopt, false, 350},
      // A facility that delivers the keys late: the two seconds count from the last check before.
      {"keys delivered at 1000 ms, never read", std::nullopt, true, 2990, 1000},
      {"keys delivered at 3000 ms, read then", 3000, true, 3010, 3000},
      {"keys delivered late, platform cannot tell", std::nullopt, false, 1010, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.keys.on_v = nullptr;
    rig.keys.delivered_from = c.keys_delivered_at;
    rig.clipboard.tells_reads = c.tells_reads;
    ASSERT_TRUE(rig.run("dictated").has_value());
    if (c.read_at) {
      rig.timing.run_until(*c.read_at);
      rig.clipboard.target_reads();
      EXPECT_EQ(rig.clipboard.text, "dictated") << "no restore before the target read";
    }
    rig.take_log();
    rig.timing.run_until(5000);
    Log places;
    for (const std::string& line : rig.take_log()) {
      if (line.find(" place ") != std::string::npos) places.push_back(line);
    }
    EXPECT_EQ(places, Log{"@" + std::to_string(c.restored_at) + " place \"old\""});
  }
}

TEST(PasteSequence, WhatSomeoneElseCopiedBeforeTheRestoreStays) {
  Rig rig;
  ASSERT_TRUE(rig.run("dictated").has_value());
  rig.timing.run_until(200);
  rig.clipboard.someone_copies("mine");
  rig.take_log();
  rig.timing.run_until(5000);
  EXPECT_EQ(rig.take_log(), (Log{"@350 open", "@350 read", "@350 close"}));
  EXPECT_EQ(rig.clipboard.text, "mine");
}

// A clipboard manager that takes the clipboard over after every copy holds our text, not the
// user's: judged by content, the restore and an overlapping call go on as if we still owned it.
TEST(PasteSequence, AClipboardManagersCopyOfTheDictatedTextDoesNotStopTheRestore) {
  {
    Rig rig;
    ASSERT_TRUE(rig.run("dictated").has_value());
    rig.timing.run_until(100);
    rig.clipboard.someone_copies("dictated");
    rig.timing.run_until(5000);
    EXPECT_EQ(rig.clipboard.text, "old");
  }
  {
    Rig rig;
    ASSERT_TRUE(rig.run("one").has_value());
    rig.timing.run_until(100);
    rig.clipboard.someone_copies("one");
    ASSERT_TRUE(rig.run("two").has_value());
    rig.timing.run_until(5000);
    EXPECT_EQ(rig.clipboard.text, "old");
  }
}

// Telling a manager's copy from the user's own needs the owner's answer, which takes time: the
// restore must neither be dropped nor lose the user's text to a paste that starts meanwhile.
TEST(PasteSequence, ARestoreThatMustAskAManagerIsNotLost) {
  {  // the restore falls due while a new paste is still reading the manager's copy
    Rig rig;
    ASSERT_TRUE(rig.run("one").has_value());
    rig.timing.run_until(100);
    rig.clipboard.someone_copies("one");
    rig.clipboard.answers_late = true;
    std::optional<Status> two;
    rig.paste.run("two", [&two](Status s) { two = std::move(s); });
    rig.timing.run_until(600);
    rig.clipboard.answers_late = false;
    rig.clipboard.owner_answers();
    ASSERT_TRUE(two.has_value() && two->has_value());
    rig.timing.run_until(5000);
    EXPECT_EQ(rig.clipboard.text, "old");
  }
  {  // a new paste arrives while the restore waits for the manager's answer
    Rig rig;
    ASSERT_TRUE(rig.run("one").has_value());
    rig.timing.run_until(100);
    rig.clipboard.someone_copies("one");
    rig.clipboard.answers_late = true;
    rig.timing.run_until(400);
    ASSERT_TRUE(rig.paste.reading());
    std::optional<Status> two;
    rig.paste.run("two", [&two](Status s) { two = std::move(s); });
    EXPECT_FALSE(two.has_value()) << "the paste waits for the restore";
    rig.clipboard.answers_late = false;
    rig.clipboard.owner_answers();
    ASSERT_TRUE(two.has_value() && two->has_value());
    rig.timing.run_until(5000);
    EXPECT_EQ(rig.clipboard.text, "old");
  }
  {  // the process ends while the manager holds the copy: the read it starts is answered
    Rig rig;
    ASSERT_TRUE(rig.run("dictated").has_value());
    rig.timing.run_until(100);
    rig.clipboard.someone_copies("dictated");
    rig.clipboard.answers_late = true;
    rig.paste.finish_pending_restore();
    ASSERT_TRUE(rig.paste.reading()) << "the caller must know to wait for the answer";
    rig.clipboard.owner_answers();
    EXPECT_FALSE(rig.paste.reading());
    EXPECT_EQ(rig.clipboard.text, "old");
  }
}

TEST(PasteSequence, APendingRestoreIsDoneAtOnceBeforeTheProcessEnds) {
  Rig rig;
  rig.keys.on_v = nullptr;  // a target that has not read yet does not hold it back either
  ASSERT_TRUE(rig.run("dictated").has_value());
  rig.timing.run_until(100);
  rig.take_log();
  rig.paste.finish_pending_restore();
  EXPECT_EQ(rig.take_log(), (Log{"@100 cancel", "@100 open", "@100 place \"old\"", "@100 close"}));
  EXPECT_FALSE(rig.paste.restore_pending());
  rig.timing.run_until(5000);
  EXPECT_EQ(rig.take_log(), Log{}) << "nothing is left to run";

  rig.paste.finish_pending_restore();
  EXPECT_EQ(rig.take_log(), Log{}) << "without a pending restore it does nothing";
}

// Quitting while the chord still waits for the user's keys: nobody will read the text, so no
// chord goes out and the user's own clipboard is back at once.
TEST(PasteSequence, AChordStillWaitingAtTheEndIsDroppedAndTheClipboardRestored) {
  Rig rig;
  rig.held.held_until = std::nullopt;
  ASSERT_TRUE(rig.run("dictated").has_value());
  ASSERT_TRUE(rig.paste.chord_waiting());
  rig.timing.run_until(100);
  rig.take_log();
  rig.paste.finish_pending_restore();
  EXPECT_EQ(rig.take_log(), (Log{"@100 cancel", "@100 open", "@100 place \"old\"", "@100 close"}));
  EXPECT_FALSE(rig.paste.chord_waiting());
  rig.timing.run_until(5000);
  EXPECT_EQ(rig.take_log(), Log{}) << "no chord is sent later";
  EXPECT_EQ(rig.clipboard.text, "old");
}

TEST(PasteSequence, AnOverlappingCallTakesOverTheEarlierRestore) {
  Rig rig;
  ASSERT_TRUE(rig.run("one").has_value());
  rig.timing.run_until(100);
  rig.take_log();

  ASSERT_TRUE(rig.run("two").has_value());
  rig.timing.run_until(5000);
  EXPECT_EQ(rig.take_log(),
            concat({{"@100 open", "@100 place \"two\"", "@100 close", "@100 cancel",
                     "@100 sleep 50", "@150 send ctrl down #100", "@150 key_for v",
                     "@150 scan_code 0x56", "@150 send scan 0x2f down #100 scan 0x2f up #100",
                     "@150 send ctrl up #100", "@150 schedule 300"},
                    {"@450 open", "@450 place \"old\"", "@450 close"}}));
  EXPECT_EQ(rig.clipboard.text, "old");
}

TEST(PasteSequence, AnOverlappingCallSavesWhatTheUserCopiedMeanwhile) {
  Rig rig;
  ASSERT_TRUE(rig.run("one").has_value());
  rig.timing.run_until(80);
  rig.clipboard.someone_copies("mine");
  rig.timing.run_until(100);
  ASSERT_TRUE(rig.run("two").has_value());
  rig.timing.run_until(5000);
  EXPECT_EQ(rig.clipboard.text, "mine");
}

TEST(PasteSequence, AFailedOverlappingCallLeavesTheEarlierRestoreAlone) {
  Rig rig;
  ASSERT_TRUE(rig.run("one").has_value());
  rig.timing.run_until(100);
  rig.clipboard.failing_opens = 6;  // the second call's placing step cannot open it
  EXPECT_FALSE(rig.run("two").has_value());
  rig.timing.run_until(5000);
  EXPECT_EQ(rig.clipboard.text, "old");
}

// Terminals paste with their own chord; the xterm family reads PRIMARY, which is offered and
// restored like the clipboard, and whose read is what the restore waits for.
TEST(PasteSequence, TerminalChordsAndThePrimarySelection) {
  Log log;
  FakeTiming timing{log};
  FakeClipboard clipboard{timing}, primary{timing};
  primary.text = "selected";
  FakeKeys keys{timing};
  PasteSequence paste{clipboard, keys, timing, &primary};

  keys.on_v = [&clipboard] { clipboard.target_reads(); };
  ASSERT_TRUE(run_now(paste, "dictated", PasteChord::ctrl_shift_v).has_value());
  EXPECT_EQ(Log(log.end() - 8, log.end() - 1),
            (Log{"@50 send ctrl down #100", "@50 send shift down #100", "@50 key_for v",
                 "@50 scan_code 0x56", "@50 send scan 0x2f down #100 scan 0x2f up #100",
                 "@50 send shift up #100", "@50 send ctrl up #100"}));
  EXPECT_EQ(primary.text, "selected") << "Ctrl+Shift+V leaves PRIMARY alone";
  timing.run_until(1000);
  EXPECT_EQ(clipboard.text, "old");

  log.clear();
  keys.on_v = [&primary] { primary.target_reads(); };  // xterm reads PRIMARY only
  ASSERT_TRUE(run_now(paste, "dictated", PasteChord::shift_insert).has_value());
  EXPECT_EQ(log, (Log{"@1000 open", "@1000 read", "@1000 close", "@1000 open", "@1000 read",
                      "@1000 close", "@1000 open", "@1000 place \"dictated\"", "@1000 close",
                      "@1000 open", "@1000 place \"dictated\"", "@1000 close", "@1000 sleep 50",
                      "@1050 send shift down #100", "@1050 send insert down #100 insert up #100",
                      "@1050 send shift up #100", "@1050 schedule 300"}));
  log.clear();
  timing.run_until(5000);
  EXPECT_EQ(log, (Log{"@1350 open", "@1350 place \"old\"", "@1350 close", "@1350 open",
                      "@1350 place \"selected\"", "@1350 close"}));
  EXPECT_EQ(primary.text, "selected");

  // A Ctrl+V paste within the restore time of a Shift+Insert one gives PRIMARY back at once.
  ASSERT_TRUE(run_now(paste, "one", PasteChord::shift_insert).has_value());
  timing.run_until(5100);
  ASSERT_TRUE(run_now(paste, "two").has_value());
  EXPECT_EQ(primary.text, "selected");
  timing.run_until(9000);
  EXPECT_EQ(clipboard.text, "old");
}

TEST(PasteChord, ByWindowClass) {
  struct Case {
    const char* instance;
    const char* window_class;
    PasteChord chord;
  };
  const Case cases[] = {
      {"xterm", "XTerm", PasteChord::shift_insert},
      {"uxterm", "UXTerm", PasteChord::shift_insert},
      {"urxvt", "URxvt", PasteChord::shift_insert},
      {"lxterminal", "Lxterminal", PasteChord::ctrl_shift_v},
      {"gnome-terminal-server", "Gnome-terminal-server", PasteChord::ctrl_shift_v},
      {"xfce4-terminal", "Xfce4-terminal", PasteChord::ctrl_shift_v},
      {"kitty", "kitty", PasteChord::ctrl_shift_v},
      {"konsole", "konsole", PasteChord::ctrl_shift_v},
      {"Alacritty", "Alacritty", PasteChord::ctrl_shift_v},
      {"", "XTerm", PasteChord::shift_insert},  // either name may tell
      {"gedit", "Gedit", PasteChord::ctrl_v},
      {"Navigator", "firefox-esr", PasteChord::ctrl_v},
      {"xtermish", "Xterminal", PasteChord::ctrl_v},  // whole names only
      {"", "", PasteChord::ctrl_v},                   // nothing focused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.instance) + " / " + c.window_class);
    EXPECT_EQ(paste_chord_for(c.instance, c.window_class), c.chord);
  }
}

// Lines of the log that matter for the timing of a waiting chord.
Log chord_and_restore(const Log& log) {
  Log kept;
  for (const std::string& line : log) {
    if (line.find("send ctrl down") != std::string::npos ||
        line.find(" sleep ") != std::string::npos || line.find(" place ") != std::string::npos)
      kept.push_back(line);
  }
  return kept;
}

// A chord key still held when the call comes: the text goes onto the clipboard, the call returns
// without holding the main thread, and the chord follows once the keys are up (after the
// settling pause at the earliest, after a second at the latest).
TEST(PasteSequence, TheChordWaitsForTheUsersKeys) {
  struct Case {
    const char* name;
    std::optional<long long> held_until;
    Log log;
  };
  const Case cases[] = {
      {"released at 137 ms: the next check sends it",
       137,
       {"@0 place \"dictated\"", "@140 send ctrl down #100", "@440 place \"old\""}},
      {"released within the settling pause",
       20,
       {"@0 place \"dictated\"", "@50 send ctrl down #100", "@350 place \"old\""}},
      {"never released: sent after a second",
       std::nullopt,
       {"@0 place \"dictated\"", "@1000 send ctrl down #100", "@1300 place \"old\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.held.held_until = c.held_until;
    ASSERT_TRUE(rig.run("dictated").has_value());
    EXPECT_TRUE(rig.paste.chord_waiting());
    EXPECT_EQ(rig.timing.now_ms(), 0) << "the call returns at once";
    rig.timing.run_until(5000);
    EXPECT_EQ(chord_and_restore(rig.take_log()), c.log);
    EXPECT_FALSE(rig.paste.chord_waiting());
    EXPECT_EQ(rig.clipboard.text, "old");
  }
}

// A second call while the first still waits: the first text is pasted first, at once, and the
// user's own clipboard text is what finally comes back.
TEST(PasteSequence, ACallWhileAChordWaitsSendsThatOneFirst) {
  Rig rig;
  rig.held.held_until = std::nullopt;
  ASSERT_TRUE(rig.run("one").has_value());
  rig.timing.run_until(30);
  rig.held.held_until = 30;
  ASSERT_TRUE(rig.run("two").has_value());
  rig.timing.run_until(5000);
  EXPECT_EQ(chord_and_restore(rig.take_log()),
            (Log{"@0 place \"one\"", "@30 sleep 20", "@50 send ctrl down #100", "@50 place \"two\"",
                 "@50 sleep 50", "@100 send ctrl down #100", "@400 place \"old\""}));
}

}  // namespace
}  // namespace dorvex::inject

namespace dorvex::inject {
namespace {

Status run_with(Rig& rig, const std::string& text, Delivery how,
                PasteChord chord = PasteChord::ctrl_v) {
  std::optional<Status> outcome;
  rig.paste.run(
      text, chord, [&outcome](Status s) { outcome = std::move(s); }, how);
  EXPECT_TRUE(outcome.has_value()) << "the call did not finish at once";
  return outcome.value_or(fail("unfinished"));
}

// "Только скопировать": the text is placed to stay, no key goes out and nothing comes back; an
// earlier paste's restore still due would take the copy away, so it is dropped.
TEST(PasteSequence, ACopyOnlyCallPlacesTheTextToStayAndSendsNoKey) {
  Rig rig;
  ASSERT_TRUE(run_with(rig, "dictated", {.paste = false}).has_value());
  EXPECT_EQ(rig.take_log(), (Log{"@0 open", "@0 place \"dictated\"", "@0 close"}));
  rig.timing.run_until(5000);
  EXPECT_EQ(rig.take_log(), Log{});
  EXPECT_EQ(rig.clipboard.text, "dictated");

  ASSERT_TRUE(rig.run("pasted").has_value());
  rig.timing.run_until(5100);
  ASSERT_TRUE(rig.run("again").has_value());  // its restore is due at 5450
  rig.take_log();
  ASSERT_TRUE(run_with(rig, "copied", {.paste = false}).has_value());
  EXPECT_EQ(rig.take_log(),
            (Log{"@5150 cancel", "@5150 open", "@5150 place \"copied\"", "@5150 close"}));
  EXPECT_FALSE(rig.paste.restore_pending());
  rig.timing.run_until(9000);
  EXPECT_EQ(rig.clipboard.text, "copied");

  rig.clipboard.failing_opens = 6;
  EXPECT_FALSE(run_with(rig, "x", {.paste = false}).has_value());
}

// "Возвращать прежний буфер обмена" off: the paste as usual, without reading or restoring the
// earlier text, also when the chord waits for the user's keys and when the process ends.
TEST(PasteSequence, WithoutRestoreTheDictatedTextStaysOnTheClipboard) {
  Rig rig;
  ASSERT_TRUE(run_with(rig, "dictated", {.paste = true, .restore = false}).has_value());
  EXPECT_EQ(rig.take_log(),
            concat({{"@0 open", "@0 place \"dictated\"", "@0 close", "@0 sleep 50"}, kChord}));
  EXPECT_FALSE(rig.paste.restore_pending());
  rig.timing.run_until(5000);
  EXPECT_EQ(rig.take_log(), Log{});
  EXPECT_EQ(rig.clipboard.text, "dictated");

  rig.held.held_until = std::nullopt;
  ASSERT_TRUE(run_with(rig, "held", {.paste = true, .restore = false}).has_value());
  ASSERT_TRUE(rig.paste.chord_waiting());
  rig.paste.finish_pending_restore();
  EXPECT_EQ(rig.clipboard.text, "held") << "nothing to give back at the end either";
}

}  // namespace
}  // namespace dorvex::inject
