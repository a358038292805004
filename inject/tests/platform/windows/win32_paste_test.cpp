// The Windows paste under Wine: the real clipboard, SendInput and a focused multi-line EDIT control
// in this process. The main thread pumps messages while it waits, as the client's event loop does:
// the EDIT handles the paste and the restore runs from there.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/windows/wide_text.h"
#include "inject/paste.h"
#include "inject/paste_sequence.h"
#include "inject/platform/windows/win32_paste.h"
#include "test_support/win32_pump.h"

namespace {

using namespace std::chrono_literals;
using dorvex::test_support::pump_for;
using dorvex::test_support::pump_until;
using Clock = std::chrono::steady_clock;

std::wstring wide(const std::string& text) { return dorvex::wide_text(text); }

bool open_clipboard() {
  for (int i = 0; i < 100; ++i) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(10);
  }
  return false;
}

// The clipboard's Unicode text; nullopt when it holds none.
std::optional<std::wstring> clipboard_text() {
  if (!open_clipboard()) return std::nullopt;
  std::optional<std::wstring> out;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
      out = std::wstring(text);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return out;
}

void set_clipboard_text(const std::wstring& text) {
  ASSERT_TRUE(open_clipboard());
  EmptyClipboard();
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  std::memcpy(GlobalLock(block), text.c_str(), bytes);
  GlobalUnlock(block);
  EXPECT_NE(SetClipboardData(CF_UNICODETEXT, block), nullptr);
  CloseClipboard();
}

std::wstring edit_text(HWND edit) {
  std::wstring out(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
  out.resize(
      static_cast<std::size_t>(GetWindowTextW(edit, out.data(), static_cast<int>(out.size()))));
  return out;
}

// The marked key events as a low-level hook of this thread sees them. The paste sends the generic
// VK_CONTROL: Wine 8 hands hooks that code as it is, Wine 10 (as Windows does) the left key's.
std::vector<std::string> marked_keys;

LRESULT CALLBACK record_marked_keys(int code, WPARAM wparam, LPARAM lparam) noexcept {
  if (code >= 0) {
    const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    if (event->dwExtraInfo == dorvex::inject::InputSynthesiser::kMarker) {
      const bool down = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN;
      char key[16];
      if (event->vkCode == VK_CONTROL || event->vkCode == VK_LCONTROL)
        std::snprintf(key, sizeof key, "ctrl");
      else
        std::snprintf(key, sizeof key, "vk %02lx", event->vkCode);
      char line[64];
      std::snprintf(line, sizeof line, "%s %s injected %d", down ? "down" : "up", key,
                    (event->flags & LLKHF_INJECTED) != 0);
      marked_keys.emplace_back(line);
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

class Win32Paste : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    window_ = CreateWindowExW(0, L"STATIC", L"paste test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                              100, 400, 300, nullptr, nullptr, instance, nullptr);
    edit_ = CreateWindowExW(0, L"EDIT", L"",
                            WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL,
                            0, 0, 380, 260, window_, nullptr, instance, nullptr);
    SetWindowsHookExW(WH_KEYBOARD_LL, record_marked_keys, nullptr, 0);
  }

  void SetUp() override {
    SetWindowTextW(edit_, L"");
    marked_keys.clear();
    SetForegroundWindow(window_);
    SetFocus(edit_);
    pump_until([] { return GetFocus() == edit_; }, 5s);
    ASSERT_EQ(GetFocus(), edit_);
  }

  // Lets an earlier call's restore run before the next test looks at the clipboard.
  void TearDown() override { pump_for(600ms); }

  // The Windows clipboard answers its read in place, so the call finishes inside inject_text.
  dorvex::Status paste_now(const std::string& text) {
    std::optional<dorvex::Status> outcome;
    paste_->inject_text(text, [&outcome](dorvex::Status s) { outcome = std::move(s); });
    return outcome.value_or(dorvex::fail("inject_text did not finish at once"));
  }

  std::unique_ptr<dorvex::Paste> paste_ = dorvex::inject::create_win32_paste();
  static HWND window_;
  static HWND edit_;
};

HWND Win32Paste::window_ = nullptr;
HWND Win32Paste::edit_ = nullptr;

TEST_F(Win32Paste, PastesIntoTheFocusedEditAndRestoresTheEarlierText) {
  const std::string text = "Привет,\tмир\r\n😀";
  set_clipboard_text(L"earlier text");

  const auto started = Clock::now();
  const dorvex::Status pasted = paste_now(text);
  const auto returned = Clock::now();
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_GE(returned - started, 50ms) << "the chord follows the clipboard after a pause";
  EXPECT_EQ(clipboard_text(), wide(text)) << "the text stays on the clipboard until the restore";

  pump_until([&] { return edit_text(edit_) == wide(text); }, 5s);
  EXPECT_EQ(edit_text(edit_), wide(text));
  // Ctrl, then V (by its scan code and, for Wine, its key code), each marked as ours.
  EXPECT_EQ(marked_keys, (std::vector<std::string>{"down ctrl injected 1", "down vk 56 injected 1",
                                                   "up vk 56 injected 1", "up ctrl injected 1"}));

  pump_until([] { return clipboard_text() == L"earlier text"; }, 3s);
  const auto restored = Clock::now();
  EXPECT_EQ(clipboard_text(), L"earlier text");
  EXPECT_GE(restored - returned, 280ms) << "the restore waits about 300 ms after the chord";
  EXPECT_EQ(edit_text(edit_), wide(text)) << "the restore types nothing";
}

TEST_F(Win32Paste, AClipboardWithoutTextIsLeftWithAnEmptyText) {
  ASSERT_TRUE(open_clipboard());
  EmptyClipboard();
  CloseClipboard();

  const dorvex::Status pasted = paste_now("abc");
  ASSERT_TRUE(pasted) << pasted.error();
  pump_until([&] { return edit_text(edit_) == L"abc" && clipboard_text() == L""; }, 5s);
  EXPECT_EQ(edit_text(edit_), L"abc");
  EXPECT_EQ(clipboard_text(), L"");
}

TEST_F(Win32Paste, AClipboardHeldByAnotherThreadGivesTheHeldText) {
  set_clipboard_text(L"kept");
  std::atomic<bool> ready{false};
  std::atomic<bool> release{false};
  bool held = false;
  // Another party opens it with a window of its own, as applications do (Wine also tells the
  // holder apart by that window).
  std::thread holder([&] {
    HWND own = CreateWindowExW(0, L"STATIC", L"holder", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    held = own != nullptr && OpenClipboard(own);
    ready = true;
    if (held) {
      while (!release) Sleep(5);
      CloseClipboard();
    }
    if (own != nullptr) DestroyWindow(own);
  });
  while (!ready) Sleep(1);

  const auto started = Clock::now();
  const dorvex::Status pasted = paste_now("not pasted");
  const auto gave_up = Clock::now();
  release = true;
  holder.join();

  ASSERT_TRUE(held) << "the other thread could not take the clipboard";
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), dorvex::inject::kClipboardHeldText);
  EXPECT_GE(gave_up - started, 25ms) << "six attempts with pauses between them";
  // The keys of a paste follow its clipboard write within the 50 ms settle: 200 ms is four times
  // that.
  pump_for(200ms);
  EXPECT_EQ(clipboard_text(), L"kept");
  EXPECT_EQ(edit_text(edit_), L"");
  EXPECT_TRUE(marked_keys.empty()) << "nothing is typed";
}

// The formats that keep an entry out of clipboard history and the cloud clipboard, as the
// clipboard holds them now: -1 when absent, else the DWORD value (the monitor marker has none).
struct Marks {
  int exclude = -1, history = -1, cloud = -1;
  bool operator==(const Marks&) const = default;
};

Marks clipboard_marks() {
  Marks marks;
  if (!open_clipboard()) return {-2, -2, -2};
  auto value = [](const wchar_t* name, bool has_value) {
    const UINT format = RegisterClipboardFormatW(name);
    if (!IsClipboardFormatAvailable(format)) return -1;
    if (!has_value) return 0;
    HANDLE data = GetClipboardData(format);
    const auto* dword = data != nullptr ? static_cast<const DWORD*>(GlobalLock(data)) : nullptr;
    const int out = dword != nullptr ? static_cast<int>(*dword) : -3;
    if (dword != nullptr) GlobalUnlock(data);
    return out;
  };
  marks.exclude = value(L"ExcludeClipboardContentFromMonitorProcessing", false);
  marks.history = value(L"CanIncludeInClipboardHistory", true);
  marks.cloud = value(L"CanUploadToCloudClipboard", true);
  CloseClipboard();
  return marks;
}

const Marks kTransient{0, 0, 0};
const Marks kOrdinary{-1, -1, -1};

TEST_F(Win32Paste, ALateReaderStillGetsTheDictatedTextAndTheEarlierTextComesBackAfter) {
  set_clipboard_text(L"earlier");
  // The focus on a window that does not paste: nobody reads at the chord.
  SetFocus(window_);
  ASSERT_TRUE(paste_now("dictated"));
  EXPECT_EQ(clipboard_marks(), kTransient) << "the dictated text is marked as transient";

  // Well past the restore's usual 300 ms: a late reader must still get the dictated text.
  pump_for(800ms);
  std::optional<std::wstring> late;
  std::atomic<bool> done = false;
  // Another thread reads: the rendering is asked of this thread's window, which must pump.
  std::thread reader([&] {
    late = clipboard_text();
    done = true;
  });
  pump_until([&] { return done.load(); }, 5s);
  reader.join();
  EXPECT_EQ(late, L"dictated");

  pump_until([] { return clipboard_text() == L"earlier"; }, 2s);
  EXPECT_EQ(clipboard_text(), L"earlier");
  EXPECT_EQ(clipboard_marks(), kOrdinary) << "the restored text is the user's own";
}

TEST_F(Win32Paste, WithNoReaderTheEarlierTextStillComesBackInBoundedTime) {
  set_clipboard_text(L"earlier");
  SetFocus(window_);
  const auto start = Clock::now();
  ASSERT_TRUE(paste_now("unread"));
  // Watched by the markers only: reading the text would count as a reader.
  pump_until([] { return clipboard_marks() == kOrdinary; }, 5s);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(clipboard_marks(), kOrdinary);
  EXPECT_GE(waited, 2s) << "restored before the reader's grace ran out";
  EXPECT_LT(waited, 4s);
  EXPECT_EQ(clipboard_text(), L"earlier");
}

// The hook's word on the chord keys reaches the paste through its link: a Ctrl+V sent while the
// user still holds Ctrl or Win would arrive as another shortcut.
TEST_F(Win32Paste, WhileTheChordKeysAreHeldThePasteWaitsForThem) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  paste_->link_hotkey({[held] { return held->load(); }, {}, {}});
  set_clipboard_text(L"earlier");

  ASSERT_TRUE(paste_now("after the keys"));
  pump_for(200ms);
  EXPECT_EQ(edit_text(edit_), L"");
  EXPECT_TRUE(marked_keys.empty()) << "no key went while the user held the chord";

  *held = false;
  pump_until([&] { return edit_text(edit_) == L"after the keys"; }, 2s);
  EXPECT_EQ(edit_text(edit_), L"after the keys");
  pump_until([] { return clipboard_text() == L"earlier"; }, 3s);
  EXPECT_EQ(clipboard_text(), L"earlier");
}

}  // namespace
