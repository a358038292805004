// The installed low-level hook under Wine: Ctrl and Windows key events injected with SendInput
// go through the real hook to a focused test window. Each step sends one key and then F24 as a
// sentinel (marked as the client's own); once the window has the sentinel, the step's emissions
// and deliveries are complete.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/emit_only_host.h"
#include "common/own_key.h"
#include "hotkey/keyboard_hook.h"
#include "hotkey/platform/windows/win32_keyboard_hook.h"
#include "test_support/win32_pump.h"

namespace dorvex {
namespace {

using namespace std::chrono_literals;
using test_support::pump_until;

// Everything the test observes, in order: emitted events and the keys the window received.
std::vector<std::string> observed;
int sentinels_seen = 0;

class RecordingHost : public EmitOnlyHost {
 public:
  Status emit(std::string_view event, std::string_view) override {
    observed.emplace_back(event);
    return {};
  }
};

std::string key_name(WPARAM vk) {
  switch (vk) {
    case VK_CONTROL:
    case VK_LCONTROL:
    case VK_RCONTROL: return "ctrl";
    case VK_LWIN:
    case VK_RWIN: return "win";
    default: return "vk " + std::to_string(vk);
  }
}

LRESULT CALLBACK test_window_proc(HWND window, UINT message, WPARAM wparam,
                                  LPARAM lparam) noexcept {
  const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  const bool up = message == WM_KEYUP || message == WM_SYSKEYUP;
  if (down || up) {
    if (wparam == VK_F24) {
      if (up) ++sentinels_seen;
    } else {
      // Whether a Windows key came as a system key (Alt held) is part of what a step checks.
      const bool sys_win =
          (message == WM_SYSKEYDOWN || message == WM_SYSKEYUP) && key_name(wparam) == "win";
      observed.push_back("window: " + key_name(wparam) + (down ? " down" : " up") +
                         (sys_win ? " (sys)" : ""));
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

INPUT key_input(WORD vk, bool down, ULONG_PTR marker = 0) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.dwExtraInfo = marker;
  input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  if (vk == VK_RCONTROL || vk == VK_LWIN || vk == VK_RWIN)
    input.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
  return input;
}

// Injects one key from another thread (the hook runs on this one, which must pump meanwhile),
// then the sentinel, and returns what the step brought.
// `then_down`: a second key pressed right after the first, with nothing between them.
std::vector<std::string> press(WORD vk, bool down, ULONG_PTR marker = 0, WORD then_down = 0) {
  observed.clear();
  const int sentinel = sentinels_seen + 1;
  UINT sent = 0;
  std::vector<INPUT> inputs = {key_input(vk, down, marker)};
  if (then_down != 0) inputs.push_back(key_input(then_down, true));
  // Marked as the client's own, so that it never extends a chord of modifiers alone.
  inputs.push_back(key_input(VK_F24, true, kOwnKeyMarker));
  inputs.push_back(key_input(VK_F24, false, kOwnKeyMarker));
  std::thread sender(
      [&] { sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)); });
  pump_until([&] { return sentinels_seen >= sentinel; }, 5s);
  sender.join();
  EXPECT_EQ(sent, inputs.size());
  EXPECT_EQ(sentinels_seen, sentinel) << "the sentinel never reached the window";
  return observed;
}

// What low-level hooks are handed for an injected generic VK_CONTROL: Wine 8 passes the code on as
// it is; Wine 10, as Windows does, hands over the left key's. Seen by a hook of the test's own.
DWORD generic_ctrl_in_hooks = 0;

LRESULT CALLBACK note_ctrl(int code, WPARAM wparam, LPARAM lparam) noexcept {
  const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
  if (code >= 0 && (event->vkCode == VK_CONTROL || event->vkCode == VK_LCONTROL))
    generic_ctrl_in_hooks = event->vkCode;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

struct Step {
  WORD vk;
  bool down;
  std::vector<std::string> seen;
  ULONG_PTR marker = 0;
  WORD then_down = 0;  // pressed right after, before the sentinel
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

const std::string kPressed = "hotkey-pressed";
const std::string kReleased = "hotkey-released";
std::string at_window(const char* key, bool down) {
  return std::string("window: ") + key + (down ? " down" : " up");
}

class Win32Hook : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = test_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"DorvexHookTestWindow";
    RegisterClassW(&window_class);
    window_ = CreateWindowExW(0, window_class.lpszClassName, L"hook test",
                              WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 200, nullptr,
                              nullptr, window_class.hInstance, nullptr);
    SetForegroundWindow(window_);
    SetFocus(window_);
    pump_until([] { return GetFocus() == window_; }, 5s);
    hook_ = install_win32_keyboard_hook(AppHandle(std::make_shared<RecordingHost>()));
  }
  static void TearDownTestSuite() { hook_.reset(); }

  static HWND window_;
  static std::unique_ptr<KeyboardHook> hook_;
};

HWND Win32Hook::window_ = nullptr;
std::unique_ptr<KeyboardHook> Win32Hook::hook_;

TEST_F(Win32Hook, IsInstalledWithAFocusedTarget) {
  EXPECT_NE(hook_, nullptr);
  ASSERT_EQ(GetFocus(), window_);
  EXPECT_EQ(press('A', true), (std::vector<std::string>{"window: vk 65 down"}));
  EXPECT_EQ(press('A', false), (std::vector<std::string>{"window: vk 65 up"}));
}

TEST_F(Win32Hook, ChordOrdersEmitAndConsume) {
  HHOOK probe = SetWindowsHookExW(WH_KEYBOARD_LL, note_ctrl, nullptr, 0);
  ASSERT_NE(probe, nullptr);
  (void)press(VK_CONTROL, true);
  (void)press(VK_CONTROL, false);
  UnhookWindowsHookEx(probe);
  ASSERT_NE(generic_ctrl_in_hooks, 0u);
  const bool generic_is_left = generic_ctrl_in_hooks == VK_LCONTROL;

  const std::vector<Sequence> sequences = {
      {"Ctrl down, Win down, Win up, Ctrl up",
       {{VK_LCONTROL, true, {at_window("ctrl", true)}},
        {VK_LWIN, true, {kPressed}},
        {VK_LWIN, false, {kReleased}},
        {VK_LCONTROL, false, {at_window("ctrl", false)}}}},
      {"Ctrl down, Win down, Ctrl up, Win up",
       {{VK_LCONTROL, true, {at_window("ctrl", true)}},
        {VK_LWIN, true, {kPressed}},
        {VK_LCONTROL, false, {kReleased, at_window("ctrl", false)}},
        // Its press was kept back, so its release is too.
        {VK_LWIN, false, {}}}},
      {"Win down, Ctrl down, Ctrl up, Win up (right keys)",
       {{VK_RWIN, true, {at_window("win", true)}},
        {VK_RCONTROL, true, {kPressed, at_window("ctrl", true)}},
        {VK_RCONTROL, false, {kReleased, at_window("ctrl", false)}},
        {VK_RWIN, false, {at_window("win", false)}}}},
      {"Win down, Ctrl down, Win up, Ctrl up (right keys)",
       {{VK_RWIN, true, {at_window("win", true)}},
        {VK_RCONTROL, true, {kPressed, at_window("ctrl", true)}},
        // The system saw this Win press, so it gets the release too.
        {VK_RWIN, false, {kReleased, at_window("win", false)}},
        {VK_RCONTROL, false, {at_window("ctrl", false)}}}},
      {"Ctrl held, Win tapped twice",
       {{VK_LCONTROL, true, {at_window("ctrl", true)}},
        {VK_LWIN, true, {kPressed}},
        {VK_LWIN, false, {kReleased}},
        {VK_RWIN, true, {kPressed}},
        {VK_RWIN, true, {}},  // a repeat: consumed, no second event
        {VK_RWIN, false, {kReleased}},
        {VK_LCONTROL, false, {at_window("ctrl", false)}}}},
      {"with Alt held, a Win key as a system key still counts",
       {{VK_LMENU, true, {"window: vk 18 down"}},
        {VK_LWIN, true, {"window: win down (sys)"}},
        {VK_LCONTROL, true, {kPressed, at_window("ctrl", true)}},
        {VK_LCONTROL, false, {kReleased, at_window("ctrl", false)}},
        {VK_LWIN, false, {"window: win up (sys)"}},
        {VK_LMENU, false, {"window: vk 18 up"}}}},
      {"the client's own Ctrl (marker 100) never completes the chord",
       {{VK_LWIN, true, {at_window("win", true)}},
        {VK_LCONTROL, true, {at_window("ctrl", true)}, kOwnKeyMarker},
        {'V', true, {"window: vk 86 down"}, kOwnKeyMarker},
        {'V', false, {"window: vk 86 up"}, kOwnKeyMarker},
        {VK_LCONTROL, false, {at_window("ctrl", false)}, kOwnKeyMarker},
        {VK_LWIN, false, {at_window("win", false)}}}},
      {"the client's own Ctrl release does not break a held chord",
       {{VK_LCONTROL, true, {at_window("ctrl", true)}},
        {VK_LWIN, true, {kPressed}},
        {VK_LCONTROL, false, {at_window("ctrl", false)}, kOwnKeyMarker},
        {VK_LCONTROL, true, {at_window("ctrl", true)}, kOwnKeyMarker},
        {VK_LWIN, false, {kReleased}},
        {VK_LCONTROL, false, {at_window("ctrl", false)}}}},
      // A hook handed the generic code counts it as neither key; one handed the left key's, as
      // that key.
      {"the generic Ctrl of synthesised input is the key the hook is handed",
       generic_is_left ? std::vector<Step>{{VK_CONTROL, true, {at_window("ctrl", true)}},
                                           {VK_LWIN, true, {kPressed}},
                                           {VK_LWIN, false, {kReleased}},
                                           {VK_CONTROL, false, {at_window("ctrl", false)}}}
                       : std::vector<Step>{{VK_CONTROL, true, {at_window("ctrl", true)}},
                                           {VK_LWIN, true, {at_window("win", true)}},
                                           {VK_LWIN, false, {at_window("win", false)}},
                                           {VK_CONTROL, false, {at_window("ctrl", false)}}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = sequence.steps[i];
      EXPECT_EQ(press(step.vk, step.down, step.marker), step.seen);
      ASSERT_FALSE(HasFailure());  // the steps after a wrong one would only repeat it
    }
    EXPECT_FALSE(hook_->chord_keys_held());
  }
}

// Another chord on the running hook. Its key never reaches the window; a Win or Alt key the
// system saw alone gets the mask key (232) before its release, so a tap opens no Start menu and
// no menu bar; modifiers alone extended by another key drop their dictation and the key passes.
TEST_F(Win32Hook, AnyChordKeepsItsKeyAndMasksTaps) {
  const std::string mask_down = "window: vk 232 down", mask_up = "window: vk 232 up";
  const std::string alt_down = "window: vk 18 down", alt_up = "window: vk 18 up";
  const std::pair<const char*, Sequence> rows[] = {
      {"Ctrl+Alt+T",
       {"in order",
        {{VK_LCONTROL, true, {at_window("ctrl", true)}},
         // A key between Alt and T (the sentinel) would leave no tap to mask.
         {VK_LMENU, true, {kPressed, alt_down, mask_down, mask_up}, 0, 'T'},
         {'T', true, {}},
         {'T', false, {kReleased}},
         {VK_LMENU, false, {alt_up}},
         {VK_LCONTROL, false, {at_window("ctrl", false)}}}}},
      {"Ctrl+Alt+T",
       {"T without Alt types",
        {{VK_LCONTROL, true, {at_window("ctrl", true)}},
         {'T', true, {"window: vk 84 down"}},
         {'T', false, {"window: vk 84 up"}},
         {VK_LCONTROL, false, {at_window("ctrl", false)}}}}},
      {"Alt",
       {"Alt tapped",
        {{VK_LMENU, true, {kPressed, alt_down, mask_down, mask_up}},
         {VK_LMENU, false, {kReleased, alt_up}}}}},
      {"Win",
       {"Win tapped",
        {{VK_LWIN, true, {kPressed, at_window("win", true), mask_down, mask_up}},
         {VK_LWIN, false, {kReleased, at_window("win", false)}}}}},
      {"Ctrl+Alt",
       {"extended by T",
        {{VK_LCONTROL, true, {at_window("ctrl", true)}},
         {VK_LMENU, true, {kPressed, alt_down, mask_down, mask_up}},
         {'T', true, {"hotkey-cancelled", "window: vk 84 down"}},
         {'T', false, {"window: vk 84 up"}},
         {VK_LMENU, false, {alt_up}},
         {VK_LCONTROL, false, {at_window("ctrl", false)}}}}},
  };
  // Ctrl+Win again for the tests after this one, however it ends.
  struct Restore {
    ~Restore() { hook_->set_chord(ChordSpec::ctrl_win()); }
  } restore;
  for (const auto& [chord, sequence] : rows) {
    SCOPED_TRACE(std::string(chord) + ": " + sequence.name);
    hook_->set_chord(parse_chord(chord).value());
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = sequence.steps[i];
      std::vector<std::string> seen = press(step.vk, step.down, step.marker, step.then_down);
      std::vector<std::string> expected = step.seen;
      const bool masked = std::find(expected.begin(), expected.end(), mask_up) != expected.end();
      if (masked) {
        // The mask is sent from inside the hook, after the step's sentinel; the window's
        // messages for it and for the step's key come in either order.
        pump_until([&] { return observed.size() >= expected.size(); }, 5s);
        seen = observed;
      }
      if (masked || step.then_down != 0) {
        // Two keys in one go: the window's message for the first and the hook's event for the
        // second come in either order too.
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
      }
      EXPECT_EQ(seen, expected);
      ASSERT_FALSE(HasFailure());
    }
    EXPECT_FALSE(hook_->chord_keys_held());
  }
}

// The next chord pressed is reported once; its keys reach no window, those after it do.
TEST_F(Win32Hook, CapturesTheNextChord) {
  std::vector<CapturedChord> heard;
  ASSERT_TRUE(hook_->start_capture([&](const CapturedChord& c) { heard.push_back(c); }));
  // No sentinel until the chord is known: it would be taken into the chord.
  observed.clear();
  std::thread sender([] {
    INPUT inputs[] = {key_input(VK_LCONTROL, true), key_input(VK_LWIN, true),
                      key_input(VK_LWIN, false)};
    SendInput(3, inputs, sizeof(INPUT));
  });
  pump_until([&] { return !heard.empty(); }, 5s);
  sender.join();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].hotkey, "Ctrl+Win");
  EXPECT_EQ(heard[0].text, "Ctrl + Win");
  // The hook still follows the chord (the gate starts no dictation meanwhile); no key reached
  // the window.
  EXPECT_EQ(observed, (std::vector<std::string>{kPressed, kReleased}));
  EXPECT_EQ(press(VK_LCONTROL, false), std::vector<std::string>{at_window("ctrl", false)});

  ASSERT_TRUE(hook_->start_capture([&](const CapturedChord& c) { heard.push_back(c); }));
  hook_->cancel_capture();
  EXPECT_EQ(press('K', true), std::vector<std::string>{"window: vk 75 down"});
  EXPECT_EQ(press('K', false), std::vector<std::string>{"window: vk 75 up"});
  EXPECT_EQ(heard.size(), 1u);
}

// Whether the system still counts a Windows key as held after each order of the chord: a
// release kept back after a press the system saw would leave it held.
TEST_F(Win32Hook, NoOrderLeavesTheWindowsKeyHeld) {
  const std::pair<const char*, std::vector<std::pair<WORD, bool>>> orders[] = {
      {"Win down, Ctrl down, Win up, Ctrl up",
       {{VK_LWIN, true}, {VK_LCONTROL, true}, {VK_LWIN, false}, {VK_LCONTROL, false}}},
      {"Ctrl down, Win down, Ctrl up, Win up",
       {{VK_LCONTROL, true}, {VK_LWIN, true}, {VK_LCONTROL, false}, {VK_LWIN, false}}},
      {"Win down, Ctrl down, Ctrl up, Win up",
       {{VK_LWIN, true}, {VK_LCONTROL, true}, {VK_LCONTROL, false}, {VK_LWIN, false}}},
      {"Ctrl down, Win down, Win up, Ctrl up",
       {{VK_LCONTROL, true}, {VK_LWIN, true}, {VK_LWIN, false}, {VK_LCONTROL, false}}},
  };
  for (const auto& [name, keys] : orders) {
    SCOPED_TRACE(name);
    for (const auto& [vk, down] : keys) (void)press(vk, down);
    // The sentinel has been through the window's queue, so GetKeyState is up to date too.
    const bool async_held = (GetAsyncKeyState(VK_LWIN) & 0x8000) != 0;
    const bool thread_held = (GetKeyState(VK_LWIN) & 0x8000) != 0;
    std::printf("%s: GetAsyncKeyState(VK_LWIN) %s, GetKeyState(VK_LWIN) %s\n", name,
                async_held ? "down" : "up", thread_held ? "down" : "up");
    EXPECT_FALSE(async_held);
    EXPECT_FALSE(thread_held);
    EXPECT_FALSE(hook_->chord_keys_held());
  }
}

// The hook belongs to its owner: once destroyed, the desktop's keys pass untouched and nothing is
// emitted; the procedure's one pointer is free again for the next hook.
TEST_F(Win32Hook, DestroyingTheHookRemovesItAndANewOneCanBeInstalled) {
  ASSERT_NE(hook_, nullptr);
  EXPECT_EQ(install_win32_keyboard_hook(AppHandle(std::make_shared<RecordingHost>())), nullptr)
      << "one hook at a time";

  hook_.reset();
  EXPECT_EQ(press(VK_LCONTROL, true), (std::vector<std::string>{at_window("ctrl", true)}));
  EXPECT_EQ(press(VK_LWIN, true), (std::vector<std::string>{at_window("win", true)}));
  EXPECT_EQ(press(VK_LWIN, false), (std::vector<std::string>{at_window("win", false)}));
  EXPECT_EQ(press(VK_LCONTROL, false), (std::vector<std::string>{at_window("ctrl", false)}));

  hook_ = install_win32_keyboard_hook(AppHandle(std::make_shared<RecordingHost>()));
  ASSERT_NE(hook_, nullptr);
  EXPECT_EQ(press(VK_LCONTROL, true), (std::vector<std::string>{at_window("ctrl", true)}));
  EXPECT_EQ(press(VK_LWIN, true), (std::vector<std::string>{kPressed}));
  EXPECT_EQ(press(VK_LWIN, false), (std::vector<std::string>{kReleased}));
  EXPECT_EQ(press(VK_LCONTROL, false), (std::vector<std::string>{at_window("ctrl", false)}));
}

}  // namespace
}  // namespace dorvex
