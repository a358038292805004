// The local store on the real file system: what it keeps, across restarts, with files that are
// damaged or cannot be written, and with the process killed at each moment of a write.
#include "store/local_store.h"
#include "store/kept_token.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/platform/linux/posix_files.h"

namespace dorvex::store {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Gives each test a temporary root of its own and a profile folder path inside it that does not
// exist yet. Stores made by open() share the folder and the log, so opening a second one plays the
// part of a restart, and log_ has to be cleared when only the lines of the next start count.
class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the pattern
    // holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "dorvex-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = (root_ / "profile" / "ru.dorvex.app").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // The store calls back into log_ through this, so a store must not outlive the fixture. The
  // tests keep theirs as locals or temporaries.
  LocalStore open(SettingsCheck check = {}) {
    return LocalStore(
        files_, folder_, [this](const std::string& line) { log_.push_back(line); },
        std::move(check));
  }
  std::string file(const char* name) const { return folder_ + "/" + name; }
  // Reads the bytes unchanged. A file that cannot be opened comes back as an empty string, not as
  // a test failure.
  static std::string read(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  }
  // Returns 0 for a path that cannot be examined, which differs from both 0600 and 0700, so a
  // missing file fails the comparison.
  static unsigned mode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
  }
  static std::vector<std::string> texts(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.text);
    return out;
  }

  PosixFiles files_;
  fs::path root_;
  std::string folder_;
  std::vector<std::string> log_;
};

// Of 205 texts the newest 200 stay, so the list runs from 205 down to 205 - 200 + 1 = 6. The first
// store is closed by its block before the second one reads the files.
TEST_F(LocalStoreTest, KeepsTheNewestTwoHundredAcrossRestartsAndNothingEmpty) {
  {
    LocalStore store = open();
    EXPECT_EQ(store.settings(), Settings{});
    // Odd numbers are marked as pasted, which is why the entry numbered 205 is expected to be
    // pasted below.
    for (int i = 1; i <= 205; ++i) ASSERT_TRUE(store.add("текст " + std::to_string(i), i % 2, i));
    auto empty = store.add("", true, 999);
    // Adding an empty text is not a failure: the call succeeds and its optional is empty, as no
    // entry was made.
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty.value().has_value());
  }
  LocalStore again = open();
  const auto history = again.history();
  ASSERT_EQ(history.size(), kHistoryLimit);
  EXPECT_EQ(history.front().text, "текст 205");
  EXPECT_EQ(history.front().time_ms, 205);
  EXPECT_TRUE(history.front().pasted);
  EXPECT_EQ(history.back().text, "текст 6");
  // Ids stay unique after a restart.
  auto next = again.add("ещё", false, 300);
  ASSERT_TRUE(next && next.value());
  // The id is compared with the newest one read back from disk; counting from one again after a
  // restart would fail here.
  EXPECT_GT(next.value()->id, history.front().id);
  EXPECT_TRUE(log_.empty());
}

TEST_F(LocalStoreTest, OnlyTheUserCanReadIt) {
  fs::create_directories(folder_);
  // The folder starts as 0755, so the 0700 expected below can only come from the store narrowing a
  // folder that it did not create.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                               fs::perms::group_exec | fs::perms::others_exec);
  LocalStore store = open();
  ASSERT_TRUE(store.add("секрет", true, 1));
  ASSERT_TRUE(store.set_settings({.keep_history = true, .sounds = true, .microphone = "mic-1"}));
  // The permissions are checked after both files have been written, since each write makes a new
  // file and renames it over the old one.
  EXPECT_EQ(mode(folder_), 0700u);
  EXPECT_EQ(mode(file("history.json")), 0600u);
  EXPECT_EQ(mode(file("settings.json")), 0600u);
}

TEST_F(LocalStoreTest, DeleteClearAndTurningHistoryOff) {
  LocalStore store = open();
  // Two layers are unwrapped: the result of the call, then the optional that is empty when no
  // entry was made.
  auto a = store.add("a", true, 1).value().value();
  auto b = store.add("b", true, 2).value().value();
  ASSERT_TRUE(store.add("c", false, 3));
  ASSERT_TRUE(store.remove(b.id));
  ASSERT_TRUE(store.remove(12345));  // gone already: no failure
  EXPECT_EQ(texts(store.history()), (std::vector<std::string>{"c", "a"}));
  ASSERT_TRUE(store.clear());
  EXPECT_TRUE(store.history().empty());
  // A fresh store reads the folder, so this shows that clearing reached the disk and not just the
  // list in memory.
  EXPECT_TRUE(open().history().empty());

  ASSERT_TRUE(store.add("kept", true, 4));
  // Turning history off also drops what was kept before, both in memory and in the file.
  ASSERT_TRUE(store.set_settings({.keep_history = false, .sounds = false}));
  EXPECT_TRUE(store.history().empty());
  EXPECT_EQ(read(file("history.json")).find("kept"), std::string::npos) << "deleted from disk";

  // Off: a pasted text is not kept; one that could not be pasted stays in memory until the next
  // dictation, never on disk.
  ASSERT_TRUE(store.add("pasted", true, 5));
  EXPECT_TRUE(store.history().empty());
  ASSERT_TRUE(store.add("nowhere", false, 6));
  // The text that could not be pasted is the only one listed; "pasted", added just before it, left
  // no trace.
  EXPECT_EQ(texts(store.history()), std::vector<std::string>{"nowhere"});
  EXPECT_EQ(read(file("history.json")).find("nowhere"), std::string::npos);
  EXPECT_TRUE(open().history().empty());
  // The next dictation pushes out the text held in memory and, being pasted itself, is not held
  // either.
  ASSERT_TRUE(store.add("next", true, 7));
  EXPECT_TRUE(store.history().empty());
  (void)a;
}

// The cases are JSON cut off in the middle, an id of the wrong type, bytes that are not valid
// UTF-8, and valid JSON whose top level is a list instead of an object. All have to end the same
// way: defaults, one log line and the original bytes under a new name.
TEST_F(LocalStoreTest, ADamagedFileIsMovedAsideAndDefaultsUsed) {
  const struct {
    const char* name;
    const char* bytes;
  } cases[] = {
      {"history.json", "{\"entries\": [{\"id\": 1, \"te"},
      {"history.json", "{\"entries\": [{\"id\": \"one\", \"text\": \"x\"}]}"},
      {"history.json", "\xff\xfe garbage"},
      {"settings.json", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.bytes);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the store opens the file.
    std::ofstream(file(c.name), std::ios::binary) << c.bytes;
    log_.clear();
    LocalStore store = open();
    EXPECT_EQ(store.settings(), Settings{});
    EXPECT_TRUE(store.history().empty());
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find(c.name), std::string::npos) << log_[0];
    // Nothing of it is lost: the damaged bytes wait beside, under another name.
    std::vector<fs::path> aside;
    for (const auto& f : fs::directory_iterator(folder_))
      if (f.path().filename().string().starts_with(std::string(c.name) + ".unreadable-"))
        aside.push_back(f.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0].string()), c.bytes);
    // The log line has to name the new path in full, so that the user can find the damaged file.
    EXPECT_NE(log_[0].find(aside[0].string()), std::string::npos) << log_[0];
    // And the store works on.
    EXPECT_TRUE(store.add("после", true, 1));
    // Read through another store, to show that a new history file was written in place of the one
    // moved aside.
    EXPECT_EQ(texts(open().history()), std::vector<std::string>{"после"});
  }
}

// settings.json as a user or an administrator writes it before the first start.
TEST_F(LocalStoreTest, AHandWrittenSettingsFileIsReadAndItsUnknownMembersKept) {
  fs::create_directories(folder_);
  std::ofstream(file("settings.json"), std::ios::binary) << R"({
    "hotkey": "RightCtrl", "hotkey_mode": "toggle", "after_dictation": "copy",
    "restore_clipboard": false, "sounds": true, "note": {"by": "admin"},
    "own_words": [{"said": "дорвекс", "written": "Dorvex"}, {"said": "адрес", "written": "a\nb"}]
  })";
  // Members not set here keep their defaults, so the comparison also shows that members absent
  // from the file are filled in.
  Settings expected;
  expected.hotkey = "RightCtrl";
  expected.hotkey_mode = HotkeyMode::toggle;
  expected.after_dictation = AfterDictation::copy;
  expected.restore_clipboard = false;
  expected.sounds = true;
  // The \n in the raw string above is a JSON escape of two characters, while here it is a real
  // line break, so the escape has to be decoded on reading.
  expected.own_words = {{"дорвекс", "Dorvex"}, {"адрес", "a\nb"}};
  LocalStore store = open();
  EXPECT_EQ(store.settings(), expected);
  EXPECT_TRUE(log_.empty());
  // One known setting is changed to force a rewrite of the file; the unknown "note" has to come
  // through that rewrite.
  expected.sounds = false;
  ASSERT_TRUE(store.set_settings(expected));
  EXPECT_EQ(open().settings(), expected);
  const std::string written = read(file("settings.json"));
  // The space after the colon appears in nlohmann's indented output but not in its compact form,
  // so this line depends on the layout of the file as well as on the member.
  EXPECT_NE(written.find(R"("note": {)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("by": "admin")"), std::string::npos) << written;
}

// A value the client cannot use costs one line and its default, and stays in the file until the
// user sets that member; the rest of the file is used.
TEST_F(LocalStoreTest, AnUnusableValueIsIgnoredWithALineAndNeverLost) {
  const auto set_hotkey = [](Settings& s) { s.hotkey = "Ctrl+Alt"; };
  const auto set_mode = [](Settings& s) { s.hotkey_mode = HotkeyMode::toggle; };
  const auto set_after = [](Settings& s) { s.after_dictation = AfterDictation::copy; };
  const auto set_restore = [](Settings& s) { s.restore_clipboard = false; };
  const auto set_keep = [](Settings& s) { s.keep_history = false; };
  const auto set_words = [](Settings& s) { s.own_words = {{"раз", "1"}}; };
  // Twice the limit plus two bytes of plain ASCII, so it is too long whether bytes or characters
  // are counted.
  const std::string long_said(2 * (text::kSaidLimit + 1), 'x');
  // In each case words_used is what the store should still take from the member, lines is how many
  // complaints it logs, and user_sets gives the member a usable value. The last case has one good
  // pair and three bad items, a blank said, one that is too long and a number, hence one word used
  // and three lines.
  const struct {
    std::string member;  // as written in the file
    std::vector<text::OwnWord> words_used;
    std::size_t lines;
    std::function<void(Settings&)> user_sets;
  } cases[] = {
      {R"("keep_history": "yes")", {}, 1, set_keep},
      {R"("hotkey": 5)", {}, 1, set_hotkey},
      {R"("hotkey": "")", {}, 1, set_hotkey},
      {R"("hotkey": "Ctrl+Alt+Del")", {}, 1, set_hotkey},  // refused by the check below
      {R"("hotkey_mode": "sideways")", {}, 1, set_mode},
      {R"("after_dictation": true)", {}, 1, set_after},
      {R"("restore_clipboard": "no")", {}, 1, set_restore},
      {R"("own_words": {"said": "a"})", {}, 1, set_words},
      {R"("own_words": [{"said": "дорвекс", "written": "Dorvex"}, {"said": " ", "written": "x"},
                        {"said": ")" +
           long_said + R"(", "written": "x"}, 7])",
       {{"дорвекс", "Dorvex"}},
       3,
       set_words},
  };
  // Stands in for the platform's chord check: a returned text is the reason for refusal, and
  // nullopt accepts the chord.
  SettingsCheck check{[](const std::string& chord) -> std::optional<std::string> {
    if (chord == "Ctrl+Alt+Del") return "a chord the system owns";
    return std::nullopt;
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::ofstream(file("settings.json"), std::ios::binary)
        << "{" << c.member << R"(, "sounds": true, "future": [1, 2]})";
    const std::string as_written = Json::parse(read(file("settings.json"))).dump();
    log_.clear();
    // The same check has to be passed at every start. Without it the refused chord would meet no
    // objection and its line would be missing.
    LocalStore store = open(check);
    Settings expected;
    expected.sounds = true;
    expected.own_words = c.words_used;
    EXPECT_EQ(store.settings(), expected);
    ASSERT_EQ(log_.size(), c.lines);
    for (const std::string& line : log_) {
      EXPECT_NE(line.find("settings.json"), std::string::npos) << line;
      // A complaint has to stay on one line, even when it is about a member that spans several
      // lines in the file.
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    // Nothing has been saved yet, so the folder holds just the settings file. A badly typed member
    // must not send the whole file aside, as broken JSON does.
    EXPECT_EQ(fs::directory_iterator(folder_)->path().filename(), "settings.json")
        << "nothing moved aside";

    // Another setting changes: the unusable value and the unknown member stay as they were.
    expected.sounds = false;
    ASSERT_TRUE(store.set_settings(expected));
    Json kept = Json::parse(read(file("settings.json")));
    Json original = Json::parse(as_written);
    const std::string key = original.begin().key();
    EXPECT_EQ(kept[key], original[key]);
    EXPECT_EQ(kept["future"], original["future"]);
    EXPECT_EQ(kept["sounds"], false);
    log_.clear();
    EXPECT_EQ(open(check).settings(), expected);
    // The same number of lines as at the first start means that the save did not replace the
    // unusable value with a default.
    EXPECT_EQ(log_.size(), c.lines) << "still said at the next start";

    // The user sets that member: now the file holds the new value.
    c.user_sets(expected);
    ASSERT_TRUE(store.set_settings(expected));
    log_.clear();
    EXPECT_EQ(open(check).settings(), expected);
    EXPECT_TRUE(log_.empty());
  }
}

// The walk that makes the folders passes over "blocker", because mkdir answers EEXIST for a file
// too, and then fails one level deeper, where the parent is not a directory. This does not depend
// on permissions, so it holds for root as well.
TEST_F(LocalStoreTest, AFolderThatCannotBeWrittenCostsALineNotTheClient) {
  // The profile's parent is a file: no folder can be made there, whoever runs the test.
  fs::create_directories(root_ / "profile");
  std::ofstream(root_ / "profile" / "blocker") << "x";
  folder_ = (root_ / "profile" / "blocker" / "ru.dorvex.app").string();
  LocalStore store = open();
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("not kept"), std::string::npos) << log_[0];
  EXPECT_EQ(store.settings(), Settings{});
  auto added = store.add("text", false, 1);
  // The call reports that saving failed, yet the entry is in the list below: a failed write does
  // not undo the change in memory.
  EXPECT_FALSE(added);
  EXPECT_EQ(texts(store.history()), std::vector<std::string>{"text"}) << "kept in memory";
  EXPECT_FALSE(store.set_settings({.keep_history = false, .sounds = true}));
}

// The desktop's single-use token: nothing at first, then the newest one, which replaces the
// spent one, readable by the user alone; a folder that cannot be made fails with a text.
TEST_F(LocalStoreTest, AKeptTokenIsReplacedByTheNextAndOnlyTheUserReadsIt) {
  // No folder has been made yet. Reading succeeds with an empty text, so "no token" is not an
  // error, and the first keep has to create the folder.
  KeptToken token(files_, folder_, "remote-input-token");
  auto none = token.read();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none.value(), "");

  ASSERT_TRUE(token.keep("first"));
  ASSERT_TRUE(token.keep("second"));
  // A second object on the same name reads the token, so the value comes from the file and not
  // from a copy held by the first.
  EXPECT_EQ(KeptToken(files_, folder_, "remote-input-token").read().value(), "second");
  EXPECT_EQ(mode(file("remote-input-token")), 0600u);
  EXPECT_EQ(mode(folder_), 0700u);

  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "blocker") << "x";
  KeptToken blocked(files_, (root_ / "elsewhere" / "blocker" / "app").string(),
                    "remote-input-token");
  Status kept = blocked.keep("third");
  ASSERT_FALSE(kept);
  // The error has to name the path that failed, which lets the reader see which part of it is in
  // the way.
  EXPECT_NE(kept.error().find("blocker"), std::string::npos) << kept.error();
}

// A child writes the history and is killed at one moment of the write; what the next start
// reads is the whole earlier history or the whole new one, never a part.
TEST_F(LocalStoreTest, AProcessKilledMidWriteLeavesOneWholeVersion) {
  // The rename is the turning point: killed at any step before it, the old history is read; killed
  // right after it, the new one.
  const struct {
    WriteStep moment;
    bool new_version;
  } moments[] = {
      {WriteStep::temporary_opened, false},
      {WriteStep::half_written, false},
      {WriteStep::written_and_synced, false},
      {WriteStep::renamed, true},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(static_cast<int>(m.moment));
    fs::remove_all(folder_);
    {
      // The block closes this store before the fork, so the child does not inherit one that is
      // open.
      LocalStore store = open();
      ASSERT_TRUE(store.add("старое", true, 1));
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The long text makes the new version far larger than the old, so a half-written one would
      // be cut inside the text. The old entry is included because the write replaces the whole
      // file.
      const std::vector<HistoryEntry> next = {{2, 2, std::string(100000, 'n'), true},
                                              {1, 1, "старое", true}};
      (void)files_.write_atomically(file("history.json"), history_json(next), [&m](WriteStep step) {
        // SIGKILL cannot be caught, so no destructor or cleanup runs in the child. The kernel
        // keeps what was already written, so this tests the order of the steps and not the effect
        // of fsync.
        if (step == m.moment) ::kill(::getpid(), SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the hook never fires, the child ends through _exit(0) and this fails. _exit also keeps
    // the child from running the teardown, which would delete the parent's folder.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to die at its moment";
    log_.clear();
    LocalStore after = open();
    // A kill must not leave anything that the next start reports as damaged.
    EXPECT_TRUE(log_.empty()) << log_.front();
    const auto history = after.history();
    ASSERT_EQ(history.size(), m.new_version ? 2u : 1u);
    EXPECT_EQ(history.back().text, "старое");
    // A leftover new file does not get in the way of the next write.
    EXPECT_TRUE(after.add("дальше", true, 3));
    // A kill before the rename leaves history.json.new behind. The next write opens the same name,
    // cuts it to zero length and goes on.
    EXPECT_EQ(open().history().front().text, "дальше");
  }
}

// ---- Dictations kept with their audio until the service has heard them ----

std::string pcm(std::size_t bytes, char fill) { return std::string(bytes, fill); }

// The order is whatever the directory gives, so callers compare counts or take a single name. A
// leftover ending in .pcm.new has the extension .new and is not counted.
std::vector<std::string> audio_files(const std::string& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& item : fs::directory_iterator(folder))
    if (item.path().extension() == ".pcm") names.push_back(item.path().filename().string());
  return names;
}

TEST_F(LocalStoreTest, AKeptDictationWaitsWithItsAudioUntilHeardAcrossRestarts) {
  // 24579 bytes, more than the 16384-byte read buffer, so the file takes more than one read. The
  // explicit length 3 keeps the zero byte, which would otherwise end the literal.
  const std::string audio = pcm(8192 * 3, '\x11') + std::string("\0\x01\xff", 3);
  std::uint64_t id = 0;
  {
    LocalStore store = open();
    ASSERT_TRUE(store.add("раньше", true, 1));
    auto kept = store.keep_unheard("начало фразы", audio, 2);
    ASSERT_TRUE(kept) << kept.error();
    id = kept.value().id;
    EXPECT_TRUE(kept.value().waiting);
    // Newest first: the dictation just kept stands ahead of the older plain entry.
    EXPECT_EQ(store.history().front(), kept.value());
  }
  const auto files = audio_files(folder_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode(folder_ + "/" + files[0]), 0600u);

  LocalStore store = open();  // a restart
  ASSERT_EQ(store.waiting().size(), 1u);
  EXPECT_EQ(store.waiting()[0].text, "начало фразы");
  auto back = store.kept_audio(id);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value(), audio);

  auto heard = store.heard(id, "начало фразы и её конец");
  // The first test is for the call itself, the second for the optional, which is empty when no
  // entry with that id was waiting.
  ASSERT_TRUE(heard && heard.value());
  EXPECT_FALSE(heard.value()->waiting);
  // Once heard, the entry keeps its place with the new text, while its audio file is deleted and
  // can no longer be asked for.
  EXPECT_TRUE(audio_files(folder_).empty());
  EXPECT_FALSE(store.kept_audio(id));
  EXPECT_EQ(texts(open().history()),
            (std::vector<std::string>{"начало фразы и её конец", "раньше"}));
  EXPECT_TRUE(open().waiting().empty());
  EXPECT_TRUE(store.heard(id, "again") && !store.heard(id, "again").value()) << "no longer waiting";
}

// All cases run on one store, which is cleared before each. Each act ends the waiting in a
// different way, and afterwards the audio file, the waiting list and the history have to agree, in
// memory and on disk.
TEST_F(LocalStoreTest, AKeptDictationGoesWithItsAudio) {
  LocalStore store = open();
  struct Case {
    const char* name;
    std::function<void(std::uint64_t id)> act;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"deleted", [&](std::uint64_t id) { ASSERT_TRUE(store.remove(id)); }, {"другая"}},
      {"cleared", [&](std::uint64_t) { ASSERT_TRUE(store.clear()); }, {}},
      {"heard as nothing", [&](std::uint64_t id) { ASSERT_TRUE(store.heard(id, "")); }, {"другая"}},
      {"its audio lost",
       [&](std::uint64_t id) {
         for (const auto& name : audio_files(folder_)) fs::remove(folder_ + "/" + name);
         // With the file gone the audio cannot be returned. The entry stops waiting but stays in
         // the history, because the text heard so far is still of use.
         EXPECT_FALSE(store.kept_audio(id));
       },
       {"что было", "другая"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.clear());
    ASSERT_TRUE(store.add("другая", true, 1));
    // Only the lost-audio case has a partial text, as it is the one whose entry is expected to
    // remain.
    auto kept = store.keep_unheard(std::string(c.name) == "its audio lost" ? "что было" : "",
                                   pcm(100, 'a'), 2);
    ASSERT_TRUE(kept);
    // An ASSERT inside the lambda returns from the lambda alone, so the checks below run even when
    // it fails.
    c.act(kept.value().id);
    EXPECT_TRUE(audio_files(folder_).empty());
    EXPECT_TRUE(store.waiting().empty());
    EXPECT_EQ(texts(store.history()), c.left);
    EXPECT_EQ(texts(open().history()), c.left);
  }
}

// With history off nothing goes to the disk: the audio waits in memory while the client runs.
TEST_F(LocalStoreTest, WithHistoryOffAKeptDictationNeverReachesTheDisk) {
  {
    LocalStore store = open();
    auto on_disk = store.keep_unheard("была включена", pcm(300, 'b'), 1);
    ASSERT_TRUE(on_disk);
    // Turning history off while audio lies on the disk takes the file away, but the dictation
    // still waits and its audio can still be fetched.
    ASSERT_TRUE(store.set_settings({false, false, ""}));
    EXPECT_TRUE(audio_files(folder_).empty()) << "moved to memory";
    EXPECT_EQ(store.kept_audio(on_disk.value().id).value(), pcm(300, 'b'));

    auto kept = store.keep_unheard("не сохраняется", pcm(200, 'c'), 2);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(audio_files(folder_).empty());
    EXPECT_EQ(read(file("history.json")).find("сохраняется"), std::string::npos);
    EXPECT_EQ(read(file("history.json")).find("включена"), std::string::npos);
    EXPECT_EQ(store.waiting().size(), 2u);
    EXPECT_EQ(store.kept_audio(kept.value().id).value(), pcm(200, 'c'));
    // Another setting changed meanwhile keeps them.
    ASSERT_TRUE(store.set_settings({false, true, ""}));
    EXPECT_EQ(store.waiting().size(), 2u);
    ASSERT_TRUE(store.heard(kept.value().id, "услышано"));
    // Hearing the second one does not disturb the first, which still waits with its partial text.
    EXPECT_EQ(texts(store.history()), (std::vector<std::string>{"услышано", "была включена"}));
    EXPECT_EQ(read(file("history.json")).find("услышано"), std::string::npos);
  }
  LocalStore after = open();  // the client quit: what waited in memory is gone
  EXPECT_TRUE(after.history().empty());
  EXPECT_TRUE(audio_files(folder_).empty());

  // Turned on again while one waits: it goes to the disk.
  auto waiting = after.keep_unheard("", pcm(50, 'd'), 3);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(after.set_settings({true, false, ""}));
  EXPECT_EQ(audio_files(folder_).size(), 1u);
  // Fetched by the same id through a new store, so both the entry and its audio have to be on the
  // disk.
  EXPECT_EQ(open().kept_audio(waiting.value().id).value(), pcm(50, 'd'));
}

// The oldest waiting dictation goes first when all the kept audio passes the limit; entries
// that do not wait, and the newest, never go for it.
TEST_F(LocalStoreTest, KeptAudioStaysUnderItsLimit) {
  // The limit is inclusive: 400 + 600 stays, 400 + 601 drops the oldest. With 300, 300, 300 and
  // then 800 the total is 1700, and dropping one at a time gives 1400, 1100 and 800, so all three
  // older ones go with a line each. Entries of size 0 add nothing and are passed over.
  const struct {
    const char* name;
    std::uint64_t limit;
    std::vector<std::size_t> sizes;  // oldest first; 0: an entry that does not wait
    std::vector<std::size_t> left;   // indices into sizes, newest first
    std::size_t lines;
  } cases[] = {
      {"under", 1000, {400, 500}, {1, 0}, 0},
      {"exactly at it", 1000, {400, 600}, {1, 0}, 0},
      {"one over", 1000, {400, 601}, {1}, 1},
      {"the oldest two go", 1000, {300, 300, 300, 800}, {3}, 3},
      {"a plain entry stays", 1000, {600, 0, 600}, {2, 1}, 1},
      {"the newest alone", 1000, {1000}, {0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    log_.clear();
    // Built directly and not through open(), because the limit is a further constructor argument
    // that open() does not take.
    LocalStore store(
        files_, folder_, [this](const std::string& line) { log_.push_back(line); }, {}, c.limit);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      if (c.sizes[i] == 0)
        ASSERT_TRUE(store.add(std::to_string(i), true, static_cast<std::int64_t>(i)));
      else
        ASSERT_TRUE(store.keep_unheard(std::to_string(i), pcm(c.sizes[i], 'x'),
                                       static_cast<std::int64_t>(i)));
    }
    std::vector<std::string> expected;
    std::size_t waiting = 0;
    for (std::size_t i : c.left) {
      expected.push_back(std::to_string(i));
      // Adds one for each entry that has audio, which gives the number of files expected in the
      // folder.
      waiting += c.sizes[i] > 0;
    }
    EXPECT_EQ(texts(store.history()), expected);
    EXPECT_EQ(audio_files(folder_).size(), waiting);
    EXPECT_EQ(log_.size(), c.lines);
    for (const auto& line : log_)
      EXPECT_NE(line.find("oldest waiting dictation"), std::string::npos);
  }
  LocalStore store(
      files_, folder_, [](const std::string&) {}, {}, 1000);
  // Dropping others could not make room for 1001 bytes under a limit of 1000, so the call is
  // refused.
  EXPECT_FALSE(store.keep_unheard("", pcm(1001, 'x'), 1)) << "larger than the limit itself";
  // 200 shifted left by 20 is 209715200 bytes, or 200 MiB.
  EXPECT_EQ(kKeptAudioLimit, 200u << 20);
}

// Files that kill the process at one moment of one write.
class DyingFiles final : public FileAccess {
 public:
  // The wrapped object is only referred to, so it has to outlive this one. write counts from 1, in
  // the order in which the store makes its writes.
  DyingFiles(FileAccess& real, int write, WriteStep step)
      : real_(real), write_(write), step_(step) {}
  Status make_private_folder(const std::string& folder) override {
    return real_.make_private_folder(folder);
  }
  Result<std::optional<std::string>> read(const std::string& path) override {
    return real_.read(path);
  }
  Status write_atomically(const std::string& path, const std::string& bytes,
                          const std::function<void(WriteStep)>&) override {
    // Counted for every write, whichever file it goes to, so the number depends on the order of
    // writes inside the store. A change of that order changes what the tests below kill.
    const bool mine = ++writes_ == write_;
    // The caller's own step callback is dropped and replaced by this one. Capturing this is sound
    // because the callback is used only during the call.
    return real_.write_atomically(path, bytes, [this, mine](WriteStep step) {
      if (mine && step == step_) ::kill(::getpid(), SIGKILL);
    });
  }
  Result<std::string> move_aside(const std::string& path) override {
    return real_.move_aside(path);
  }
  Status remove(const std::string& path) override { return real_.remove(path); }

 private:
  FileAccess& real_;
  int write_;
  WriteStep step_;
  int writes_ = 0;
};

// Killed at any moment of keeping a dictation, the next start has it whole or not at all.
TEST_F(LocalStoreTest, AProcessKilledWhileKeepingADictationLeavesItWholeOrNotAtAll) {
  // Large enough that a half-written audio file differs clearly from a whole one.
  const std::string audio = pcm(200000, 'k');
  // Two writes with four moments each make eight kills, every one on a fresh folder with one plain
  // entry already saved.
  for (int write : {1, 2}) {
    for (WriteStep step : {WriteStep::temporary_opened, WriteStep::half_written,
                           WriteStep::written_and_synced, WriteStep::renamed}) {
      SCOPED_TRACE(std::to_string(write) + "/" + std::to_string(static_cast<int>(step)));
      fs::remove_all(folder_);
      {
        LocalStore store = open();
        ASSERT_TRUE(store.add("раньше", true, 1));
      }
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Made in the child, so its count starts at zero there and takes in every write from the
        // opening of the store on.
        DyingFiles dying(files_, write, step);
        LocalStore store(dying, folder_, [](const std::string&) {});
        (void)store.keep_unheard("на полуслове", audio, 2);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // Shows that the chosen moment was reached. If the store made fewer writes than expected,
      // the child would leave through _exit and fail this check.
      ASSERT_TRUE(WIFSIGNALED(status));
      LocalStore after = open();
      const auto waiting = after.waiting();
      // The dictation exists only once the second write has been renamed. After the first write
      // alone, even a complete one, the next start must not show it.
      const bool whole = write == 2 && step == WriteStep::renamed;
      ASSERT_EQ(waiting.size(), whole ? 1u : 0u);
      // The older entry is last in the list and has to survive every kill, whether or not the new
      // one is there.
      EXPECT_EQ(after.history().back().text, "раньше");
      if (whole) {
        // A waiting entry must have all of its audio, so the bytes are compared and not just the
        // presence of the entry.
        EXPECT_EQ(after.kept_audio(waiting[0].id).value(), audio);
      }
    }
  }
}

}  // namespace
}  // namespace dorvex::store
