// The installed X11 hook on a real X server: xdotool presses the keys, the hook reports to a
// recording host, and a window of our own that has the focus shows which key events the rest
// of the desktop still receives. Run under its own display (scripts/with-display).
#include "common/emit_only_host.h"
#include "hotkey/platform/linux/x11_keyboard_hook.h"

// gtest before Xlib, whose None and Status macros would break it.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro; the host's Status is meant below
#include <glib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace dorvex {
namespace {

using Clock = std::chrono::steady_clock;

class RecordingHost : public EmitOnlyHost {
 public:
  std::vector<std::string> events;
  Status emit(std::string_view event, std::string_view payload_json) override {
    events.push_back(std::string(event) +
                     (payload_json == "null" ? "" : "(" + std::string(payload_json) + ")"));
    return {};
  }
};

// One-shot hook for the whole program, as in the client.
std::shared_ptr<RecordingHost> host;
std::unique_ptr<KeyboardHook> hook;
std::string install_output;

// A plain X window of our own that has the keyboard focus and notes its key events.
class FocusWindow {
 public:
  FocusWindow() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    do XNextEvent(display_, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~FocusWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }

  // Reads what has arrived; key events are kept as "Super_L down" and the like.
  void read() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      const KeySym keysym =
          XkbKeycodeToKeysym(display_, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
      const char* name = XKeysymToString(keysym);
      keys.push_back(std::string(name != nullptr ? name : "?") +
                     (event.type == KeyPress ? " down" : " up"));
    }
  }

  std::vector<std::string> keys;

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

std::string joined(const std::vector<std::string>& parts, std::size_t from = 0) {
  std::string text;
  for (std::size_t i = from; i < parts.size(); ++i) text += (text.empty() ? "" : "; ") + parts[i];
  return text;
}

class X11Hook : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host = std::make_shared<RecordingHost>();
    ::testing::internal::CaptureStderr();
    hook = install_x11_keyboard_hook(AppHandle(host), connect_x11(""));
    install_output = ::testing::internal::GetCapturedStderr();
  }

  void SetUp() override {
    ASSERT_NE(window_.display(), nullptr) << "no X display";
    ASSERT_NE(hook, nullptr) << install_output;
    host->events.clear();
  }

  // Lets the main loop (with the hook's watch) run and collects the window's key events.
  void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    window_.read();
  }

  // Runs xdotool to its end while the main loop runs: the hook may have frozen the keyboard
  // until it answers.
  void xdotool(std::vector<std::string> args) {
    std::vector<char*> argv;
    args.insert(args.begin(), "xdotool");
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                              nullptr, &pid, &error))
        << (error != nullptr ? error->message : "");
    struct Exit {
      bool exited = false;
      int status = 0;
    };
    // Shared with the watch, which may outlive this call if xdotool hangs.
    auto exit_note = std::make_shared<Exit>();
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid child, gint status, gpointer data) {
          auto& note = **static_cast<std::shared_ptr<Exit>*>(data);
          note.exited = true;
          note.status = status;
          g_spawn_close_pid(child);
        },
        new std::shared_ptr<Exit>(exit_note),
        [](gpointer data) { delete static_cast<std::shared_ptr<Exit>*>(data); });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!exit_note->exited && Clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      window_.read();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(exit_note->exited) << "xdotool did not end";
    ASSERT_TRUE(g_spawn_check_wait_status(exit_note->status, nullptr)) << "xdotool failed";
  }

  // Waits until the server's key state shows the key down (or up); the main loop runs meanwhile.
  void wait_for_key_state(const char* key_name, bool down) {
    const KeySym keysym = XStringToKeysym(key_name);
    const KeyCode keycode = XKeysymToKeycode(window_.display(), keysym);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      pump();
      char keys[32];
      XQueryKeymap(window_.display(), keys);
      const bool is_down = (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
      // The server flushes the hook's events before this reply: one more pass picks them up.
      pump();
      if (is_down == down) return;
      ASSERT_LT(Clock::now(), deadline) << key_name << " never went " << (down ? "down" : "up");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Presses or releases one key and notes the hotkey events it caused. An `own` key is announced
  // to the hook first, as the client's key sender does.
  void step(const std::string& key, bool down, std::vector<std::string>& trace, bool own = false) {
    const std::size_t before = host->events.size();
    const char* key_name = key == "ctrl" ? "Control_L" : key == "super" ? "Super_L" : key.c_str();
    if (own)
      hook->expect_own_key(XKeysymToKeycode(window_.display(), XStringToKeysym(key_name)), down);
    xdotool({down ? "keydown" : "keyup", key});
    wait_for_key_state(key_name, down);
    std::string line = (own ? "own " : "") + key + (down ? " down" : " up");
    for (std::size_t i = before; i < host->events.size(); ++i) line += " +" + host->events[i];
    trace.push_back(line);
  }

  // Everything the window had received before a marker key that it certainly receives.
  std::string window_keys_then_clear() {
    xdotool({"key", "F12"});
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (window_.keys.empty() || window_.keys.back() != "F12 up") {
      pump();
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(window_.keys.empty()) << "marker never reached the window";
    std::vector<std::string> keys(
        window_.keys.begin(), window_.keys.end() - std::min<std::size_t>(2, window_.keys.size()));
    window_.keys.clear();
    return joined(keys);
  }

  FocusWindow window_;
};

TEST_F(X11Hook, SaysItIsInstalled) {
  EXPECT_EQ(install_output, "[Dorvex] Keyboard hook installed (Ctrl+Win hold-to-talk)\n");
}

struct Row {
  const char* name;
  std::vector<std::pair<const char*, bool>> steps;
  const char* hook_trace;
  const char* window_keys;
};

TEST_F(X11Hook, ChordOrders) {
  const Row rows[] = {
      {"ctrl win, win up, ctrl up",
       {{"ctrl", true}, {"super", true}, {"super", false}, {"ctrl", false}},
       "ctrl down; super down +hotkey-pressed; super up +hotkey-released; ctrl up",
       "Control_L down; Control_L up"},
      {"ctrl win, ctrl up, win up",
       {{"ctrl", true}, {"super", true}, {"ctrl", false}, {"super", false}},
       "ctrl down; super down +hotkey-pressed; ctrl up +hotkey-released; super up",
       // The Ctrl release is replayed to the window, which ends the grab: X then hands the
       // Super release to the window too, a release without its press.
       "Control_L down; Control_L up; Super_L up"},
      {"win ctrl, ctrl up, win up",
       {{"super", true}, {"ctrl", true}, {"ctrl", false}, {"super", false}},
       "super down; ctrl down +hotkey-pressed; ctrl up +hotkey-released; super up",
       "Super_L down; Control_L down; Control_L up; Super_L up"},
      // X delivers a release to the window that received the press: nothing was grabbed when
      // Super went down, so its release cannot be held back (nor should it be).
      {"win ctrl, win up, ctrl up",
       {{"super", true}, {"ctrl", true}, {"super", false}, {"ctrl", false}},
       "super down; ctrl down +hotkey-pressed; super up +hotkey-released; ctrl up",
       "Super_L down; Control_L down; Super_L up; Control_L up"},
      {"win alone",
       {{"super", true}, {"super", false}},
       "super down; super up",
       "Super_L down; Super_L up"},
      {"ctrl held, win tapped three times",
       {{"ctrl", true},
        {"super", true},
        {"super", false},
        {"super", true},
        {"super", false},
        {"super", true},
        {"super", false},
        {"ctrl", false}},
       "ctrl down; super down +hotkey-pressed; super up +hotkey-released; super down "
       "+hotkey-pressed; "
       "super up +hotkey-released; super down +hotkey-pressed; super up +hotkey-released; ctrl up",
       "Control_L down; Control_L up"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> trace;
    for (const auto& [key, down] : row.steps) step(key, down, trace);
    EXPECT_EQ(joined(trace), row.hook_trace);
    EXPECT_EQ(window_keys_then_clear(), row.window_keys);
    EXPECT_FALSE(hook->chord_keys_held());
  }
}

// The client's own XTest keys, announced before they are sent, never make or break the chord;
// the same keys unannounced are the user's.
TEST_F(X11Hook, OwnKeysAreNotTheUsers) {
  struct OwnRow {
    const char* name;
    std::vector<std::tuple<const char*, bool, bool>> steps;  // key, down, own
    const char* hook_trace;
  };
  const OwnRow rows[] = {
      {"own Ctrl while the user holds Super",
       {{"super", true, false},
        {"ctrl", true, true},
        {"v", true, true},
        {"v", false, true},
        {"ctrl", false, true},
        {"super", false, false}},
       "super down; own ctrl down; own v down; own v up; own ctrl up; super up"},
      {"own Ctrl up and down during the chord",
       {{"ctrl", true, false},
        {"super", true, false},
        {"ctrl", false, true},
        {"ctrl", true, true},
        {"super", false, false},
        {"ctrl", false, false}},
       "ctrl down; super down +hotkey-pressed; own ctrl up; own ctrl down; super up "
       "+hotkey-released; ctrl up"},
      {"the same Ctrl unannounced",
       {{"super", true, false},
        {"ctrl", true, false},
        {"ctrl", false, false},
        {"super", false, false}},
       "super down; ctrl down +hotkey-pressed; ctrl up +hotkey-released; super up"},
  };
  for (const OwnRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> trace;
    for (const auto& [key, down, own] : row.steps) step(key, down, trace, own);
    EXPECT_EQ(joined(trace), row.hook_trace);
    EXPECT_FALSE(hook->chord_keys_held());
    (void)window_keys_then_clear();
  }
}

// Typing during the chord reaches the window; the grab that held Super back lets go of it, so
// the later Super release reaches the window too.
TEST_F(X11Hook, OtherKeysDuringTheChordReachTheWindow) {
  std::vector<std::string> trace;
  step("ctrl", true, trace);
  step("super", true, trace);
  xdotool({"key", "a", "b"});
  step("super", false, trace);
  step("ctrl", false, trace);
  EXPECT_EQ(joined(trace),
            "ctrl down; super down +hotkey-pressed; super up +hotkey-released; ctrl up");
  EXPECT_EQ(window_keys_then_clear(),
            "Control_L down; a down; a up; b down; b up; Super_L up; Control_L up");
}

// The grab matches modifiers exactly: Caps Lock, Num Lock or Alt must not let Super through.
TEST_F(X11Hook, LockModifiersAndAltStillKeepSuperBack) {
  xdotool({"key", "Caps_Lock", "Num_Lock"});
  (void)window_keys_then_clear();
  std::vector<std::string> trace;
  for (const char* key : {"ctrl", "Alt_L", "super"}) step(key, true, trace);
  for (const char* key : {"super", "Alt_L", "ctrl"}) step(key, false, trace);
  xdotool({"key", "Caps_Lock", "Num_Lock"});
  EXPECT_EQ(joined(trace),
            "ctrl down; Alt_L down; super down +hotkey-pressed; super up +hotkey-released; Alt_L "
            "up; ctrl up");
  EXPECT_EQ(window_keys_then_clear(),
            "Control_L down; Alt_L down; Alt_L up; Control_L up; Caps_Lock down; Caps_Lock up; "
            "Num_Lock down; "
            "Num_Lock up");
}

// Another chord, set on the running hook: a chord with a key keeps that key from the window and
// lets everything else through; modifiers alone all pass, and extended by another key they are
// the user's own shortcut, whose dictation is dropped while the key reaches the window.
TEST_F(X11Hook, AnyChord) {
  struct ChordRow {
    const char* chord;
    const char* name;
    std::vector<std::pair<const char*, bool>> steps;
    const char* hook_trace;
    const char* window_keys;
  };
  const ChordRow rows[] = {
      {"Ctrl+Alt+T",
       "held in order",
       {{"ctrl", true},
        {"Alt_L", true},
        {"t", true},
        {"t", false},
        {"Alt_L", false},
        {"ctrl", false}},
       "ctrl down; Alt_L down; t down +hotkey-pressed; t up +hotkey-released; Alt_L up; ctrl up",
       "Control_L down; Alt_L down; Alt_L up; Control_L up"},
      {"Ctrl+Alt+T",
       "T alone and with Ctrl only types",
       {{"t", true}, {"t", false}, {"ctrl", true}, {"t", true}, {"t", false}, {"ctrl", false}},
       "t down; t up; ctrl down; t down; t up; ctrl up",
       "t down; t up; Control_L down; t down; t up; Control_L up"},
      {"Ctrl+Alt+T",
       "with Caps Lock on",
       {{"Caps_Lock", true},
        {"Caps_Lock", false},
        {"ctrl", true},
        {"Alt_L", true},
        {"t", true},
        {"t", false},
        {"Alt_L", false},
        {"ctrl", false},
        {"Caps_Lock", true},
        {"Caps_Lock", false}},
       "Caps_Lock down; Caps_Lock up; ctrl down; Alt_L down; t down +hotkey-pressed; t up "
       "+hotkey-released; Alt_L up; ctrl up; Caps_Lock down; Caps_Lock up",
       "Caps_Lock down; Caps_Lock up; Control_L down; Alt_L down; Alt_L up; Control_L up; "
       "Caps_Lock down; Caps_Lock up"},
      {"Ctrl+Alt",
       "held and let go",
       {{"ctrl", true}, {"Alt_L", true}, {"Alt_L", false}, {"ctrl", false}},
       "ctrl down; Alt_L down +hotkey-pressed; Alt_L up +hotkey-released; ctrl up",
       "Control_L down; Alt_L down; Alt_L up; Control_L up"},
      {"Ctrl+Alt",
       "extended by T",
       {{"ctrl", true},
        {"Alt_L", true},
        {"t", true},
        {"t", false},
        {"Alt_L", false},
        {"ctrl", false}},
       "ctrl down; Alt_L down +hotkey-pressed; t down +hotkey-cancelled; t up; Alt_L up; ctrl up",
       "Control_L down; Alt_L down; t down; t up; Alt_L up; Control_L up"},
      {"Ctrl+Alt",
       "Super now passes alone and with Ctrl",
       {{"ctrl", true}, {"super", true}, {"super", false}, {"ctrl", false}},
       "ctrl down; super down; super up; ctrl up",
       "Control_L down; Super_L down; Super_L up; Control_L up"},
  };
  for (const ChordRow& row : rows) {
    SCOPED_TRACE(std::string(row.chord) + ": " + row.name);
    hook->set_chord(parse_chord(row.chord).value());
    std::vector<std::string> trace;
    for (const auto& [key, down] : row.steps) step(key, down, trace);
    EXPECT_EQ(joined(trace), row.hook_trace);
    EXPECT_EQ(window_keys_then_clear(), row.window_keys);
    EXPECT_FALSE(hook->chord_keys_held());
  }
  // Changing the chord during a hold ends it.
  std::vector<std::string> trace;
  step("ctrl", true, trace);
  step("Alt_L", true, trace);
  hook->set_chord(ChordSpec::ctrl_win());
  step("Alt_L", false, trace);
  step("ctrl", false, trace);
  EXPECT_EQ(joined(trace), "ctrl down; Alt_L down +hotkey-pressed; Alt_L up; ctrl up");
  EXPECT_EQ(host->events.back(), "hotkey-released");
  (void)window_keys_then_clear();
}

// The next chord pressed anywhere is reported, once; its keys reach no window.
TEST_F(X11Hook, CapturesTheNextChord) {
  std::vector<CapturedChord> heard;
  ASSERT_TRUE(hook->start_capture([&](const CapturedChord& c) { heard.push_back(c); }));
  std::vector<std::string> trace;
  for (const char* key : {"ctrl", "Alt_L", "t"}) step(key, true, trace);
  for (const char* key : {"t", "Alt_L", "ctrl"}) step(key, false, trace);
  ASSERT_EQ(heard.size(), 1u) << joined(trace);
  EXPECT_EQ(heard[0].hotkey, "Ctrl+Alt+T");
  EXPECT_EQ(heard[0].text, "Ctrl + Alt + T");
  // The keyboard is let go once the chord is known: the releases reach the window.
  EXPECT_EQ(window_keys_then_clear(), "t up; Alt_L up; Control_L up");

  ASSERT_TRUE(hook->start_capture([&](const CapturedChord& c) { heard.push_back(c); }));
  for (const char* key : {"super", "ctrl"}) step(key, true, trace);
  for (const char* key : {"ctrl", "super"}) step(key, false, trace);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].hotkey, "Ctrl+Win");
  EXPECT_EQ(window_keys_then_clear(), "Super_L up");

  ASSERT_TRUE(hook->start_capture([&](const CapturedChord& c) { heard.push_back(c); }));
  hook->cancel_capture();
  xdotool({"key", "a"});
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(window_keys_then_clear(), "a down; a up");
}

}  // namespace
}  // namespace dorvex

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
