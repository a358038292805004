// The history, settings and microphone commands and the paste's keeping of every text, over a
// real store in a temporary folder, a recording paste and a recording application host.
#include "host/history_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/emit_only_host.h"
#include "host/commands.h"
#include "store/platform_files.h"

namespace dorvex {
namespace {

namespace fs = std::filesystem;

class RecordingPaste final : public Paste {
 public:
  std::vector<std::string> pasted, copied;
  std::optional<std::string> blocker;
  Status outcome{};
  void inject_text(const std::string& text, std::function<void(Status)> done) override {
    pasted.push_back(text);
    done(outcome);
  }
  void keep_clipboard_at_exit() override {}
  void link_hotkey(HotkeyLink) override {}
  std::optional<std::string> landing_blocker() override { return blocker; }
  Status copy_text(const std::string& text) override {
    copied.push_back(text);
    return {};
  }
};

class RecordingApp final : public EmitOnlyHost {
 public:
  std::vector<std::string> seen;
  Status emit(std::string_view event, std::string_view payload) override {
    seen.push_back(std::string(event) + " " + std::string(payload));
    return {};
  }
  Status show_window(std::string_view label) override {
    seen.push_back("show " + std::string(label));
    return {};
  }
  Status hide_window(std::string_view label) override {
    seen.push_back("hide " + std::string(label));
    return {};
  }
};

// The commands never ask the toolkit host for anything.
class UnusedBridgeHost final : public BridgeHost {
 public:
  std::vector<std::string> window_labels() override { return {}; }
  void evaluate_script(std::string_view, const std::string&) override {}
  void set_window_size(std::string_view, double, double) override {}
  void drag_window(std::string_view, int) override {}
  Status open_external(const std::string&) override { return {}; }
  Status run_on_main(std::function<void()> fn) override {
    fn();
    return {};
  }
};

class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    static int made = 0;
    const fs::path folder =
        fs::temp_directory_path() /
        ("dorvex-history-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(++made));
    ASSERT_TRUE(fs::create_directories(folder));
    folder_ = folder.string();
    store_.emplace(*files_, folder_, [](const std::string&) {});
    *app_ = AppHandle(recorder_);
    commands_ = host_commands(app_, paste_, &*store_);
    for (Command& row :
         history_commands({app_, paste_, *store_, [this](std::vector<TrayChoice> devices) {
                             microphones_ = std::move(devices);
                           }}))
      commands_.push_back(std::move(row));
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs a row as the bridge would, answering its envelope's value or its failure text.
  CommandAnswer call(std::string_view name, const Json& args = Json::object()) {
    for (const Command& row : commands_) {
      if (row.name != name) continue;
      auto decoded = decode_string_args(row, args);
      if (!decoded) return fail(decoded.error());
      CommandCall c{"bubble", decoded.value(), args, bridge_host_};
      if (!row.run_later) return row.run(c);
      std::optional<CommandAnswer> answer;
      row.run_later(c, [&answer](CommandAnswer a) { answer = std::move(a); });
      return answer.value_or(fail("no answer"));
    }
    return fail(command_not_found(name));
  }

  std::unique_ptr<store::FileAccess> files_ = store::platform_files();
  std::string folder_;
  std::optional<store::LocalStore> store_;
  RecordingPaste paste_;
  std::shared_ptr<RecordingApp> recorder_ = std::make_shared<RecordingApp>();
  std::shared_ptr<AppHandle> app_ = std::make_shared<AppHandle>();
  UnusedBridgeHost bridge_host_;
  std::vector<TrayChoice> microphones_;
  std::vector<Command> commands_;
};

TEST_F(HistoryCommands, EveryTextIsKeptPastedOrNotAndAnUnlandablePasteIsKeptInstead) {
  ASSERT_TRUE(call("inject_text", {{"text", "первый"}}));
  paste_.outcome = fail("simulating input failed: (refused)");
  auto failed = call("inject_text", {{"text", "второй"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "simulating input failed: (refused)");

  paste_.blocker = "Текст не вставлен: ни одно окно не принимает ввод";
  auto saved = call("inject_text", {{"text", "третий"}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved.value()["saved"], true);
  EXPECT_EQ(saved.value()["why"], *paste_.blocker);
  EXPECT_EQ(paste_.pasted, (std::vector<std::string>{"первый", "второй"})) << "not pasted";

  auto list = call("history_list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list.value().size(), 3u);
  EXPECT_EQ(list.value()[0]["text"], "третий");
  EXPECT_EQ(list.value()[0]["pasted"], false);
  EXPECT_EQ(list.value()[0]["id"], saved.value()["id"]);
  EXPECT_EQ(list.value()[1]["pasted"], false);
  EXPECT_EQ(list.value()[2]["pasted"], true);
  EXPECT_GT(list.value()[2]["time"].get<std::int64_t>(), 1'700'000'000'000);
  EXPECT_EQ(std::count(recorder_->seen.begin(), recorder_->seen.end(), "history-changed null"), 3);

  ASSERT_TRUE(call("history_copy", {{"id", list.value()[1]["id"]}}));
  EXPECT_EQ(paste_.copied, std::vector<std::string>{"второй"});
  ASSERT_TRUE(call("history_delete", {{"id", list.value()[1]["id"]}}));
  EXPECT_EQ(call("history_list").value().size(), 2u);
  ASSERT_TRUE(call("history_clear"));
  EXPECT_TRUE(call("history_list").value().empty());
}

TEST_F(HistoryCommands, ArgumentsAreCheckedAsForEveryCommand) {
  const struct {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"history_copy", Json::object(),
       "invalid args `id` for command `history_copy`: expected an entry id"},
      {"history_copy",
       {{"id", "1"}},
       "invalid args `id` for command `history_copy`: expected an entry id"},
      {"history_delete",
       {{"id", -1}},
       "invalid args `id` for command `history_delete`: expected an entry id"},
      {"history_copy", {{"id", 99}}, "Запись не найдена"},
      {"set_microphones",
       {{"devices", "mic"}},
       "invalid args `devices` for command `set_microphones`: expected a list of {id, label}"},
      {"set_microphones",
       {{"devices", {{{"id", ""}, {"label", "x"}}}}},
       "invalid args `devices` for command `set_microphones`: expected a list of {id, label}"},
      {"set_microphones",
       {{"devices", {{{"id", "a"}}}}},
       "invalid args `devices` for command `set_microphones`: expected a list of {id, label}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(paste_.copied.empty());
  EXPECT_TRUE(microphones_.empty());
}

TEST_F(HistoryCommands, SettingsMicrophonesAndTheHistoryWindow) {
  // The chord's fields come with the settings (the client's Ctrl+Win here).
  const auto with_chord = [](const char* settings) {
    Json payload = Json::parse(settings);
    payload.update(Json::parse(R"({"hotkey_text":"Ctrl + Win","hotkey_owner":"client",
                                   "hotkey_hint":"","can_configure_shortcuts":false})"));
    return payload;
  };
  EXPECT_EQ(call("get_settings").value(),
            with_chord(R"({"keepHistory":true,"sounds":false,"microphone":""})"));
  ASSERT_TRUE(store_->set_settings({false, true, "usb-1"}));
  EXPECT_EQ(call("get_settings").value(),
            with_chord(R"({"keepHistory":false,"sounds":true,"microphone":"usb-1"})"));

  std::string long_label(500, 'x');
  ASSERT_TRUE(call(
      "set_microphones",
      {{"devices", {{{"id", "usb-1"}, {"label", "USB"}}, {{"id", "b"}, {"label", long_label}}}}}));
  ASSERT_EQ(microphones_.size(), 2u);
  EXPECT_EQ(microphones_[0].id, "usb-1");
  EXPECT_EQ(microphones_[0].label, "USB");
  EXPECT_EQ(microphones_[1].label.size(), 200u) << "a label is cut to a sane length";

  ASSERT_TRUE(call("show_history"));
  ASSERT_TRUE(call("hide_history"));
  EXPECT_EQ(recorder_->seen, (std::vector<std::string>{"show history", "hide history"}));
}

}  // namespace
}  // namespace dorvex
