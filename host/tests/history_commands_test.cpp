// The history, settings and microphone commands and the paste's keeping of every text, over a
// real store in a temporary folder, a recording paste and a recording application host.
#include "host/history_commands.h"
#include "host/settings_commands.h"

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

// Stands in for the real paste: it logs what it is given, while blocker and outcome let a test
// steer the answers the commands get back.
class RecordingPaste final : public Paste {
 public:
  // pasted takes each text handed to inject_text, copy-only deliveries included; deliveries at the
  // same index tells them apart. copied is filled by copy_text alone.
  std::vector<std::string> pasted, copied;
  std::vector<Delivery> deliveries;
  // While set, the commands hear that no window can take the text. An empty optional means a paste
  // may land.
  std::optional<std::string> blocker;
  // The status handed to done. Left at its default it is a success, and a test assigns fail(...)
  // to make the next pastes fail.
  Status outcome{};
  using Paste::inject_text;
  void inject_text(const std::string& text, Delivery how,
                   std::function<void(Status)> done) override {
    pasted.push_back(text);
    deliveries.push_back(how);
    // done runs before inject_text returns, and the fixture's call() relies on that to have its
    // answer in time.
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

// Writes events and window changes into one log in the order they happen, so a test can check the
// last thing told or the whole sequence.
class RecordingApp final : public EmitOnlyHost {
 public:
  std::vector<std::string> seen;
  Status emit(std::string_view event, std::string_view payload) override {
    // An event is logged as its name, a space and its payload, such as "history-changed null"; the
    // tests compare against that exact form.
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

// Builds the host, history and settings rows over one store, one paste and one recorder, so a
// change made through one command can be observed through another.
class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates the tests of one process, and the clock reading separates runs, so no
    // two tests share a store folder.
    static int made = 0;
    const fs::path folder =
        fs::temp_directory_path() /
        ("dorvex-history-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(++made));
    // create_directories answers false for a folder that already exists, so a name clash stops the
    // test here instead of letting it read another test's history.
    ASSERT_TRUE(fs::create_directories(folder));
    folder_ = folder.string();
    // The store can be built only once its folder exists, which is why store_ is an optional
    // filled here and not in an initializer.
    store_.emplace(*files_, folder_, [](const std::string&) {});
    *app_ = AppHandle(recorder_);
    // The rows go into one list: host commands, then history, then settings. call() takes the
    // first row with a matching name, so an earlier row would win over a later one of the same
    // name.
    commands_ = host_commands(app_, paste_, &*store_);
    // The callback given to these rows replaces microphones_ as a whole, and the settings rows
    // below read the same field back, which links set_microphones to settings_choices.
    for (Command& row :
         history_commands({app_, paste_, *store_, [this](std::vector<TrayChoice> devices) {
                             microphones_ = std::move(devices);
                           }}))
      commands_.push_back(std::move(row));
    SettingsContext settings{app_,
                             *store_,
                             [](const std::string& chord) -> std::optional<std::string> {
                               // Only this chord is refused, with the text the command must pass
                               // on unchanged; nullopt lets any other chord through.
                               if (chord == "Alt+Tab") return "Это сочетание занято системой";
                               return std::nullopt;
                             },
                             [this]() -> const TraySwitch* { return &autostart_switch_; },
                             [this] { return microphones_; },
                             [this] { ++changes_told_; }};
    for (Command& row : settings_commands(std::move(settings))) commands_.push_back(std::move(row));
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs a row as the bridge would, answering its envelope's value or its failure text.
  CommandAnswer call(std::string_view name, const Json& args = Json::object()) {
    for (const Command& row : commands_) {
      if (row.name != name) continue;
      // String arguments are decoded before the row runs, so a bad one is answered here and the
      // row has no effect.
      auto decoded = decode_string_args(row, args);
      if (!decoded) return fail(decoded.error());
      // The row gets both the decoded strings and the raw JSON, since ids, lists and flags are not
      // strings.
      CommandCall c{"bubble", decoded.value(), args, bridge_host_};
      if (!row.run_later) return row.run(c);
      // The callback writes to this local by reference, so a row must answer before run_later
      // returns. A row that has not answered by then yields "no answer".
      std::optional<CommandAnswer> answer;
      row.run_later(c, [&answer](CommandAnswer a) { answer = std::move(a); });
      return answer.value_or(fail("no answer"));
    }
    return fail(command_not_found(name));
  }

  // Declared before store_, and so destroyed after it: the store is built over this file access.
  std::unique_ptr<store::FileAccess> files_ = store::platform_files();
  std::string folder_;
  std::optional<store::LocalStore> store_;
  RecordingPaste paste_;
  std::shared_ptr<RecordingApp> recorder_ = std::make_shared<RecordingApp>();
  std::shared_ptr<AppHandle> app_ = std::make_shared<AppHandle>();
  UnusedBridgeHost bridge_host_;
  std::vector<TrayChoice> microphones_;
  bool autostart_ = false;
  // The switch reads and writes autostart_, so a test sees the effect of the autostart setting
  // without touching the system.
  TraySwitch autostart_switch_{[this] { return autostart_; },
                               [this](bool on) -> Status {
                                 autostart_ = on;
                                 return {};
                               }};
  // Counts calls of the last settings callback, to show that one command changing several settings
  // tells of it once.
  int changes_told_ = 0;
  // Declared last, so the rows are destroyed before the store, paste and application handle they
  // were given.
  std::vector<Command> commands_;
};

TEST_F(HistoryCommands, EveryTextIsKeptPastedOrNotAndAnUnlandablePasteIsKeptInstead) {
  ASSERT_TRUE(call("inject_text", {{"text", "первый"}}));
  // The text is recorded even though its paste fails: the command answers the error, yet the entry
  // stays in the history with pasted false.
  paste_.outcome = fail("simulating input failed: (refused)");
  auto failed = call("inject_text", {{"text", "второй"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "simulating input failed: (refused)");

  // outcome is still a failure here, but the blocker is asked first and inject_text is not
  // reached. The command succeeds and answers saved, the reason and the new entry's id.
  paste_.blocker = "Текст не вставлен: ни одно окно не принимает ввод";
  auto saved = call("inject_text", {{"text", "третий"}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved.value()["saved"], true);
  EXPECT_EQ(saved.value()["why"], *paste_.blocker);
  EXPECT_EQ(paste_.pasted, (std::vector<std::string>{"первый", "второй"})) << "not pasted";

  auto list = call("history_list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list.value().size(), 3u);
  // The newest entry comes first, so index 0 is the blocked text, 1 the failed one and 2 the one
  // that landed.
  EXPECT_EQ(list.value()[0]["text"], "третий");
  EXPECT_EQ(list.value()[0]["pasted"], false);
  EXPECT_EQ(list.value()[0]["id"], saved.value()["id"]);
  EXPECT_EQ(list.value()[1]["pasted"], false);
  EXPECT_EQ(list.value()[2]["pasted"], true);
  // The value does not fit in 32 bits, hence the explicit std::int64_t.
  EXPECT_GT(list.value()[2]["time"].get<std::int64_t>(), 1'700'000'000'000);
  // One event for each text, whether it was pasted, failed or only kept.
  EXPECT_EQ(std::count(recorder_->seen.begin(), recorder_->seen.end(), "history-changed null"), 3);

  // list is a snapshot taken before these calls, so index 1 still names the same entry for the
  // copy and for the delete.
  ASSERT_TRUE(call("history_copy", {{"id", list.value()[1]["id"]}}));
  EXPECT_EQ(paste_.copied, std::vector<std::string>{"второй"});
  ASSERT_TRUE(call("history_delete", {{"id", list.value()[1]["id"]}}));
  EXPECT_EQ(call("history_list").value().size(), 2u);
  ASSERT_TRUE(call("history_clear"));
  EXPECT_TRUE(call("history_list").value().empty());
}

TEST_F(HistoryCommands, ArgumentsAreCheckedAsForEveryCommand) {
  // The store is empty here. Id 99 is well formed, so it passes the check and fails at the lookup,
  // while "1" and -1 are refused as ids. kept_heard with id 1 complains of the missing text, not
  // of the missing entry. An empty text is accepted by keep_dictation, and "AA==" shows that
  // well-formed base64 is not enough: it holds a single byte and is refused.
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
      {"keep_dictation",
       {{"audio", "AAAA"}},
       "invalid args `text` for command `keep_dictation`: expected a string"},
      {"keep_dictation",
       {{"text", ""}, {"audio", "AAA"}},
       "invalid args `audio` for command `keep_dictation`: expected base64 audio"},
      {"keep_dictation",
       {{"text", ""}, {"audio", "AA=="}},
       "invalid args `audio` for command `keep_dictation`: expected base64 audio"},
      {"kept_audio", {{"id", 99}}, "Запись не найдена"},
      {"kept_heard",
       {{"id", 1}},
       "invalid args `text` for command `kept_heard`: expected a string"},
      {"history_retry",
       {{"id", "x"}},
       "invalid args `id` for command `history_retry`: expected an entry id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  // The refused calls must leave no trace: nothing reached the clipboard and no microphone list
  // was taken.
  EXPECT_TRUE(paste_.copied.empty());
  EXPECT_TRUE(microphones_.empty());
}

TEST_F(HistoryCommands, SettingsMicrophonesAndTheHistoryWindow) {
  // With the chord's fields (the client's Ctrl+Win here).
  const Json defaults = Json::parse(R"({"keepHistory":true,"sounds":false,"microphone":"",
      "hotkey":"Ctrl+Win","hotkey_mode":"hold","after_dictation":"paste",
      "restore_clipboard":true,"own_words":[],"hotkey_text":"Ctrl + Win","hotkey_owner":"client",
      "hotkey_hint":"","can_configure_shortcuts":false})");
  // The payload spells the key keepHistory, while set_settings takes it as keep_history.
  EXPECT_EQ(call("get_settings").value(), defaults);
  // Written straight to the store, past the command, so no event is logged and the exact
  // comparison of the log at the end holds.
  ASSERT_TRUE(store_->set_settings({.keep_history = false, .sounds = true, .microphone = "usb-1"}));
  Json changed = defaults;
  changed["keepHistory"] = false;
  changed["sounds"] = true;
  changed["microphone"] = "usb-1";
  EXPECT_EQ(call("get_settings").value(), changed);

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
  // The whole log is compared, which also shows that set_microphones emits nothing.
  EXPECT_EQ(recorder_->seen, (std::vector<std::string>{"show history", "hide history"}));
}

TEST_F(HistoryCommands, Base64BothWays) {
  // Lengths of one, two and three bytes give two, one and no padding signs. The fourth value needs
  // its explicit length because it starts with a zero byte. Bytes fb ff split into 62, 63 and 60,
  // which gives "+/8=" and pins the standard alphabet.
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\0\xff\x10\x80", 4), "AP8QgA=="},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  // In order: a length not divisible by four, too much padding, data after padding, a sign outside
  // the alphabet, and padding in the first and second place.
  for (const char* bad : {"Zg", "Z===", "Zg=a", "Zm9v!A==", "=AAA", "A=AA"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  std::string all;
  // 7 shares no factor with 256, so the 768 bytes hold each byte value three times.
  for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i * 7);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

// A dictation no connection carried: kept with its audio, listed as waiting, its audio handed
// back, its final text taken; "Повторить" reaches the bubble as an event.
TEST_F(HistoryCommands, AKeptDictationFromItsKeepingToItsText) {
  std::string audio;
  // 251 does not divide 8192, so the second half starts at 160 and not at 0; halves swapped or
  // repeated would not compare equal.
  for (int i = 0; i < 8192 * 2; ++i) audio += static_cast<char>(i % 251);
  auto kept = call("keep_dictation", {{"text", "начало"}, {"audio", base64_encode(audio)}});
  ASSERT_TRUE(kept) << kept.error();
  const Json id = kept.value()["id"];
  auto list = call("history_list").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["waiting"], true);
  EXPECT_EQ(list[0]["text"], "начало");
  EXPECT_EQ(list[0]["pasted"], false);
  EXPECT_TRUE(paste_.pasted.empty());

  EXPECT_EQ(call("kept_audio", {{"id", id}}).value()["audio"], base64_encode(audio));
  // A retry only emits the event with the id. The entry goes on waiting, and its text arrives
  // later through kept_heard.
  ASSERT_TRUE(call("history_retry", {{"id", id}}));
  const std::string retry = "kept-retry " + Json{{"id", id}}.dump();
  EXPECT_EQ(recorder_->seen.back(), retry);

  EXPECT_EQ(call("kept_heard", {{"id", id}, {"text", "начало и конец"}}).value(),
            Json::parse(R"({"kept":true})"));
  list = call("history_list").value();
  EXPECT_EQ(list[0]["text"], "начало и конец");
  // The key disappears once the text is heard, instead of turning false, and the audio can no
  // longer be fetched.
  EXPECT_FALSE(list[0].contains("waiting"));
  EXPECT_FALSE(call("kept_audio", {{"id", id}}));
  // A second text for the same entry is not an error: the call succeeds and answers kept false.
  EXPECT_EQ(call("kept_heard", {{"id", id}, {"text", "ещё"}}).value(),
            Json::parse(R"({"kept":false})"))
      << "heard once only";
  EXPECT_TRUE(paste_.pasted.empty()) << "nothing is pasted later";
}

}  // namespace
}  // namespace dorvex

namespace dorvex {
namespace {

// The settings window changes any part of the settings at once; the store keeps it, every page
// and the tray hear of it, and nothing else changes.
TEST_F(HistoryCommands, SetSettingsChangesWhatItIsGivenAndTellsEveryone) {
  auto answer = call("set_settings", {{"hotkey", "Ctrl+Alt+T"},
                                      {"hotkey_mode", "toggle"},
                                      {"after_dictation", "copy"},
                                      {"restore_clipboard", false},
                                      {"own_words", {{{"said", "дорвекс"}, {"written", "Dorvex"}}}},
                                      {"autostart", true}});
  ASSERT_TRUE(answer) << answer.error();
  // Starts from the defaults, so the comparison also proves that settings not named in the call
  // were left alone.
  store::Settings expected;
  expected.hotkey = "Ctrl+Alt+T";
  expected.hotkey_mode = store::HotkeyMode::toggle;
  expected.after_dictation = store::AfterDictation::copy;
  expected.restore_clipboard = false;
  expected.own_words = {{"дорвекс", "Dorvex"}};
  EXPECT_EQ(store_->settings(), expected);
  EXPECT_EQ(answer.value(), settings_payload(expected));
  // Autostart is not a field of store::Settings; the command passes it to the tray switch instead.
  EXPECT_TRUE(autostart_);
  EXPECT_EQ(changes_told_, 1);
  EXPECT_EQ(recorder_->seen.back(), "settings-changed " + settings_payload(expected).dump());
  EXPECT_EQ(call("settings_choices").value(),
            Json::parse(R"({"autostart":true,"microphones":[]})"));

  ASSERT_TRUE(call("set_settings", {{"keep_history", false}}));
  EXPECT_FALSE(store_->settings().keep_history);
  EXPECT_EQ(store_->settings().hotkey, "Ctrl+Alt+T") << "the rest stays";
  // Changing keep_history also concerns the history's readers, so the last event is
  // history-changed and not settings-changed.
  EXPECT_EQ(recorder_->seen.back(), "history-changed null");

  // One row over the limit, 1001 in all, each of them valid, so only the count can be the reason
  // for refusal.
  std::vector<Json> too_many(text::kOwnWordsLimit + 1, {{"said", "a"}, {"written", "b"}});
  // A said of one space counts as empty, and rows are numbered from 1 in the message. The last
  // case pairs a valid sounds with an unknown name: the valid part must not be stored either.
  const struct {
    Json args;
    const char* error;
  } refused[] = {
      {Json::object(),
       "invalid args `settings` for command `set_settings`: expected an object "
       "of settings to change"},
      {{{"sounds", "yes"}},
       "invalid args `sounds` for command `set_settings`: expected true or false"},
      {{{"hotkey_mode", "sideways"}},
       "invalid args `hotkey_mode` for command `set_settings`: expected \"hold\" or \"toggle\""},
      {{{"after_dictation", 1}},
       "invalid args `after_dictation` for command `set_settings`: expected \"paste\" or "
       "\"copy\""},
      {{{"hotkey", "Alt+Tab"}}, "Это сочетание занято системой"},
      {{{"hotkey", ""}}, "invalid args `hotkey` for command `set_settings`: expected a chord"},
      {{{"own_words", {{{"said", " "}, {"written", "x"}}}}}, "Строка 1: Не указано, что сказано"},
      {{{"own_words", too_many}}, "Своих слов больше 1000"},
      {{{"own_words", {{{"said", "a"}}}}},
       "invalid args `own_words` for command `set_settings`: expected a list of {said, written}"},
      {{{"colour", "red"}}, "unknown setting `colour` for command `set_settings`"},
      {{{"sounds", true}, {"bogus", 1}}, "unknown setting `bogus` for command `set_settings`"},
  };
  const store::Settings before = store_->settings();
  for (const auto& c : refused) {
    // The list of 1001 words would flood a failure message, so the trace is cut to 80 characters.
    SCOPED_TRACE(c.args.dump().substr(0, 80));
    auto failed = call("set_settings", c.args);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
  }
  EXPECT_EQ(store_->settings(), before) << "a refused change changes nothing, not even a part";
}

// What a dictation delivers: the own words applied to what lands, what is kept and what the
// bubble is told; with "copy" no window is needed and nothing is pasted; the restore as chosen.
TEST_F(HistoryCommands, TheTextIsDeliveredAsTheSettingsSay) {
  ASSERT_TRUE(
      call("set_settings", {{"own_words", {{{"said", "дорвекс"}, {"written", "Dorvex"}}}}}));
  // The rule is written in lower case and still matches the capitalised word; the written form
  // goes in exactly as given.
  EXPECT_EQ(call("apply_own_words", {{"text", "Дорвекс, привет"}}).value(), "Dorvex, привет");

  // The answer carries the text only when the own words changed it; the next call, with nothing to
  // replace, answers null.
  EXPECT_EQ(call("inject_text", {{"text", "про дорвекс"}}).value(),
            Json::parse(R"({"text":"про Dorvex"})"));
  EXPECT_EQ(call("inject_text", {{"text", "другое"}}).value(), Json(nullptr));
  ASSERT_TRUE(call("set_settings", {{"after_dictation", "copy"}, {"restore_clipboard", false}}));
  paste_.blocker = "Текст не вставлен: ни одно окно не принимает ввод";
  // The blocker is set, yet copying needs no window, so the text is delivered and not merely
  // saved.
  EXPECT_EQ(call("inject_text", {{"text", "дорвекс"}}).value(),
            Json::parse(R"({"copied":true,"text":"Dorvex"})"));
  // The third text is logged here as well, since a copy also goes through inject_text; its
  // delivery has paste false.
  EXPECT_EQ(paste_.pasted, (std::vector<std::string>{"про Dorvex", "другое", "Dorvex"}));
  ASSERT_EQ(paste_.deliveries.size(), 3u);
  EXPECT_TRUE(paste_.deliveries[0].paste && paste_.deliveries[0].restore);
  EXPECT_FALSE(paste_.deliveries[2].paste);
  EXPECT_FALSE(paste_.deliveries[2].restore);

  // The blocker still holds, so going back to pasting makes the next text one that is only kept.
  ASSERT_TRUE(call("set_settings", {{"after_dictation", "paste"}}));
  auto saved = call("inject_text", {{"text", "дорвекс"}});
  EXPECT_EQ(saved.value()["text"], "Dorvex") << "kept, not pasted, as the words will land";
  const auto list = call("history_list").value();
  // Two pasted, one copied and one only saved: each is kept, with the own words already applied.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["text"], "Dorvex");
  EXPECT_EQ(list[1]["text"], "Dorvex");
  EXPECT_EQ(list[3]["text"], "про Dorvex");

  ASSERT_TRUE(call("show_settings"));
  ASSERT_TRUE(call("hide_settings"));
  EXPECT_EQ(std::count(recorder_->seen.begin(), recorder_->seen.end(), "show settings"), 1);
}

}  // namespace
}  // namespace dorvex
