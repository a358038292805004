// The local store over the Win32 file backend under Wine: what it keeps across restarts, a
// damaged file moved aside, and a leftover new file from an interrupted write.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/local_store.h"
#include "store/platform/windows/win32_files.h"
#include "test_support/text.h"

namespace dorvex::store {
namespace {

namespace fs = std::filesystem;

// Each test works in a temp folder named after the process id, so two test processes running at
// once do not share files. The store's reports are gathered in log_, whose length the tests check.
// A store from open() carries a callback that captures the fixture, so it must not outlive it.
class Win32Store : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("dorvex-store-" + std::to_string(GetCurrentProcessId())) / "ru.dorvex.app";
    // Clears what an earlier process with the same id may have left. The parent goes, not just
    // folder_, because the id is in the parent's name.
    fs::remove_all(folder_.parent_path());
  }
  void TearDown() override { fs::remove_all(folder_.parent_path()); }
  // Builds a new store over the same folder on each call; a second call stands for a restart of
  // the program.
  LocalStore open() {
    return LocalStore(files_, folder_.string(),
                      [this](const std::string& l) { log_.push_back(l); });
  }
  Win32Files files_;
  fs::path folder_;
  std::vector<std::string> log_;
};

TEST_F(Win32Store, KeepsHistoryAndSettingsAcrossRestarts) {
  {
    // The inner scope ends the first store before the next one opens, so what is read back has to
    // come from disk.
    LocalStore store = open();
    ASSERT_TRUE(store.add("Привет, мир 😀", true, 1));
    ASSERT_TRUE(store.add("второй", false, 2));
    ASSERT_TRUE(store.set_settings({.keep_history = true, .sounds = true, .microphone = "usb-1"}));
  }
  LocalStore again = open();
  ASSERT_EQ(again.history().size(), 2u);
  // History runs newest first: the entry added second is at index 0.
  EXPECT_EQ(again.history()[0].text, "второй");
  EXPECT_EQ(again.history()[1].text, "Привет, мир 😀");
  EXPECT_EQ(again.settings(),
            (Settings{.keep_history = true, .sounds = true, .microphone = "usb-1"}));
  EXPECT_TRUE(log_.empty());
}

TEST_F(Win32Store, ADamagedFileIsMovedAsideAndALeftoverNewFileIsNoHarm) {
  fs::create_directories(folder_);
  // JSON cut off inside its array. Both files must be in place before open(), since the checks
  // right after it expect the damage to be noticed by then.
  std::ofstream(folder_ / "history.json", std::ios::binary) << "{\"entries\": [";
  std::ofstream(folder_ / "settings.json.new", std::ios::binary) << "half";
  LocalStore store = open();
  // One report, for the damaged history; the half-written settings.json.new adds none.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(store.history().empty());
  int aside = 0;
  for (const auto& f : fs::directory_iterator(folder_))
    if (f.path().filename().string().starts_with("history.json.unreadable-")) {
      ++aside;
      // Moved aside with its bytes unchanged.
      EXPECT_EQ(test::read_file(f.path()), "{\"entries\": [");
    }
  EXPECT_EQ(aside, 1);
  // This save has to succeed although settings.json.new already exists.
  ASSERT_TRUE(store.set_settings({.keep_history = false, .sounds = false}));
  EXPECT_EQ(open().settings(), (Settings{.keep_history = false, .sounds = false}));
}

// A dictation kept with its audio: the audio file across a restart, deleted once heard (a file
// that is gone already is no failure).
TEST_F(Win32Store, AKeptDictationsAudioStaysUntilHeard) {
  const std::string audio(8192 * 2, '\x7f');
  std::uint64_t id = 0;
  {
    LocalStore store = open();
    auto kept = store.keep_unheard("начало", audio, 5);
    ASSERT_TRUE(kept);
    id = kept.value().id;
  }
  auto pcm_files = [this] {
    // Counts by extension alone, so the test does not depend on how the store names its audio
    // files.
    int count = 0;
    for (const auto& item : fs::directory_iterator(folder_))
      count += item.path().extension() == ".pcm";
    return count;
  };
  EXPECT_EQ(pcm_files(), 1);
  LocalStore again = open();
  ASSERT_EQ(again.waiting().size(), 1u);
  EXPECT_EQ(again.kept_audio(id).value(), audio);
  // The final text replaces the partial one in the same entry, and the audio goes with this call,
  // not at the next start.
  ASSERT_TRUE(again.heard(id, "начало и конец"));
  EXPECT_EQ(pcm_files(), 0);
  EXPECT_EQ(open().history()[0].text, "начало и конец");
  EXPECT_TRUE(files_.remove((folder_ / "no-such.pcm").string()));
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace dorvex::store
