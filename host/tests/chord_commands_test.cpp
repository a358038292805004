// The chord on the host's side: the settings' chord and mode with their fallbacks, the payload's
// fields, and the capture of a new chord through the host's commands (a recording hook, a real
// gate) while no dictation starts.
#include "host/chord_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/emit_only_host.h"

namespace dorvex {
namespace {

// Stores an emission as "event payload" in arrival order, so one vector comparison checks names,
// payloads and sequence together.
class RecordingApp final : public EmitOnlyHost {
 public:
  std::vector<std::string> seen;
  Status emit(std::string_view event, std::string_view payload) override {
    seen.push_back(std::string(event) + " " + std::string(payload));
    return {};
  }
};

// Holds on to the capture callback instead of watching keys; a test plays the keyboard by calling
// `capture` itself. Calling it does not clear it, only `cancel_capture` does.
class CapturingHook final : public KeyboardHook {
 public:
  std::function<void(const CapturedChord&)> capture;
  bool sees_keys = true;
  bool dialog = false;
  int cancelled = 0;
  int configured = 0;
  bool chord_keys_held() override { return false; }
  void expect_own_key(std::uint32_t, bool) override {}
  void withdraw_own_key() override {}
  bool start_capture(std::function<void(const CapturedChord&)> done) override {
    // Refuses before storing `done`, so a failed start leaves no callback behind.
    if (!sees_keys) return false;
    capture = std::move(done);
    return true;
  }
  void cancel_capture() override {
    ++cancelled;
    capture = nullptr;
  }
  bool configure_shortcuts() override {
    // Counted before the result is known, so a call that opens no dialog counts too.
    ++configured;
    return dialog;
  }
};

// Fills the bridge reference that a `CommandCall` needs; its operations do nothing, except that
// `run_on_main` runs the function at once, on the caller's thread.
class NoBridgeHost final : public BridgeHost {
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

TEST(ChordSettings, UsableValuesAndDefaultsWithOneLineEach) {
  // The chord and the mode fall back independently. "Alt+F4" with "lock" loses both and logs two
  // lines, the chord's first, while "Shift" with "hold" loses only the chord and logs one.
  const struct {
    const char* hotkey;
    const char* mode;
    const char* chord;
    HotkeyMode expected_mode;
    std::vector<std::string> lines;
  } rows[] = {
      {"Ctrl+Win", "hold", "Ctrl+Win", HotkeyMode::hold, {}},
      {"ctrl + alt + t", "toggle", "Ctrl+Alt+T", HotkeyMode::toggle, {}},
      {"Shift",
       "hold",
       "Ctrl+Win",
       HotkeyMode::hold,
       {"Settings: the hotkey \"Shift\" cannot be used (Один Shift не подходит: он нужен для "
        "набора текста. Добавьте Ctrl, Alt или Win); Ctrl+Win is used"}},
      {"Alt+F4",
       "lock",
       "Ctrl+Win",
       HotkeyMode::hold,
       {"Settings: the hotkey \"Alt+F4\" cannot be used (Сочетание «Alt + F4» занято системой); "
        "Ctrl+Win is used",
        "Settings: the hotkey mode \"lock\" is not hold or toggle; hold is used"}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> lines;
    const ChordChoice choice =
        chord_choice(row.hotkey, row.mode, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(chord_text(choice.spec), row.chord) << row.hotkey;
    EXPECT_EQ(choice.mode, row.expected_mode) << row.mode;
    // Comparing the whole list also fails on an extra line, so usable settings must log nothing.
    EXPECT_EQ(lines, row.lines) << row.hotkey;
  }
}

TEST(ChordSettings, PayloadSaysWhoseTheChordIs) {
  EXPECT_EQ(chord_payload("Alt+Shift+F9", {}),
            Json::parse(R"({"hotkey_text":"Alt + Shift + F9","hotkey_owner":"client",
                            "hotkey_hint":"","can_configure_shortcuts":false})"));
  // Text that is no chord shows the default chord, in the spaced display form rather than the
  // "Ctrl+Win" form that settings use.
  EXPECT_EQ(chord_payload("nonsense", {})["hotkey_text"], "Ctrl + Win");
  // When the desktop owns the chord, the stored "Ctrl+Win" must not be shown: the text is empty
  // and the hint takes its place.
  const ChordSession wayland{true, true, "Сочетание задаёт рабочий стол"};
  EXPECT_EQ(chord_payload("Ctrl+Win", wayland),
            Json::parse(R"({"hotkey_text":"","hotkey_owner":"desktop",
                            "hotkey_hint":"Сочетание задаёт рабочий стол",
                            "can_configure_shortcuts":true})"));
}

class ChordCommands : public ::testing::Test {
 protected:
  // Runs the table row with this name as the "settings" window would, without arguments. An
  // unknown name answers a failure, so a misspelt command cannot pass for a successful one.
  CommandAnswer call(std::string_view name) {
    for (const Command& row : commands_) {
      if (row.name != name) continue;
      const std::vector<std::string> none;
      const Json args = Json::object();
      return row.run(CommandCall{"settings", none, args, bridge_});
    }
    return fail(command_not_found(name));
  }
  // A hold as a key hook reports it.
  void hold() {
    (void)gate_->source()->emit(kHotkeyPressed, "null");
    *now_ += std::chrono::seconds(1);
    (void)gate_->source()->emit(kHotkeyReleased, "null");
  }

  // Members are initialized in this order, and later ones use earlier ones: `handle_` needs
  // `app_`, `gate_` needs `handle_` and `now_`, and `commands_` needs nearly all of them. Keep the
  // order when adding or moving one.
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<AppHandle> handle_ = std::make_shared<AppHandle>(app_);
  // The gate's clock reads this shared value, which moves only when `hold()` adds a second, so the
  // length of a hold does not depend on how fast the test runs.
  std::shared_ptr<HotkeyGate::Clock::time_point> now_ =
      std::make_shared<HotkeyGate::Clock::time_point>();
  std::shared_ptr<HotkeyGate> gate_ = [this] {
    auto gate = std::make_shared<HotkeyGate>(*handle_);
    gate->set_clock([now = now_] { return *now; });
    return gate;
  }();
  CapturingHook hook_;
  // The commands get its address, so a test can assign a new session after the table is built and
  // the next call sees it.
  ChordSession session_;
  NoBridgeHost bridge_;
  std::vector<Command> commands_ =
      chord_commands({handle_, [this] { return &hook_; }, gate_, &session_});
};

TEST_F(ChordCommands, CaptureReportsTheChordAndNoDictationStartsMeanwhile) {
  ASSERT_TRUE(call("capture_chord"));
  ASSERT_TRUE(hook_.capture);
  hold();
  EXPECT_TRUE(app_->seen.empty()) << "a chord pressed while capturing starts nothing";
  // Delivering the chord ends the capture: the report comes first, and the hold that follows
  // passes the gate again.
  hook_.capture({false, "Ctrl+Alt+T", "Ctrl + Alt + T", ""});
  hold();
  EXPECT_EQ(app_->seen, (std::vector<std::string>{
                            R"(chord-captured {"hotkey":"Ctrl+Alt+T","text":"Ctrl + Alt + T"})",
                            "hotkey-pressed null", "hotkey-released null"}));

  app_->seen.clear();
  ASSERT_TRUE(call("capture_chord"));
  // A refused chord has an empty hotkey but keeps its text and the reason. It ends the capture as
  // well, so the next `capture_chord` can start.
  hook_.capture({false, "", "Shift", "Один Shift не подходит"});
  ASSERT_TRUE(call("capture_chord"));
  hook_.capture({true, "", "", ""});
  EXPECT_EQ(app_->seen, (std::vector<std::string>{
                            R"(chord-captured {"refused":"Один Shift не подходит","text":"Shift"})",
                            R"(chord-captured {"cancelled":true,"text":""})"}));

  ASSERT_TRUE(call("capture_chord"));
  // Cancelling by command drops the hook's callback without calling it, so the gate has to open
  // again by another way than the callback; the hold below proves that it does.
  ASSERT_TRUE(call("cancel_chord_capture"));
  EXPECT_FALSE(hook_.capture);
  app_->seen.clear();
  hold();
  EXPECT_EQ(app_->seen, (std::vector<std::string>{"hotkey-pressed null", "hotkey-released null"}));
}

TEST_F(ChordCommands, WhereTheHostSeesNoKeysOrTheDesktopOwnsTheChord) {
  hook_.sees_keys = false;
  auto refused = call("capture_chord");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Клавиатура недоступна: сочетание не изменить");
  app_->seen.clear();
  hold();
  EXPECT_EQ(app_->seen.size(), 2u) << "a refused capture leaves the chord working";

  // `sees_keys` is still false here, yet the answer names the desktop and not the keyboard:
  // ownership of the chord decides which error is given.
  session_ = {true, false, "Сочетание задаёт рабочий стол: измените его в настройках"};
  EXPECT_EQ(call("capture_chord").error(),
            "Сочетание на этом рабочем столе задаётся в его настройках");
  // `dialog` is still false, so the hook opens nothing and the command fails with the session's
  // hint as its error.
  EXPECT_EQ(call("configure_shortcuts").error(), session_.hint);
  hook_.dialog = true;
  EXPECT_TRUE(call("configure_shortcuts"));
  // Both calls reached the hook, the failed one and the one that succeeded.
  EXPECT_EQ(hook_.configured, 2);
}

}  // namespace
}  // namespace dorvex
