// inject_text against a real X server (run under scripts/with-display --wm): a GTK text view
// written for the test has the focus, and the clipboard is checked by xclip from outside.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "inject/inject_text.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#undef Status

namespace dorvex {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Lets the main loop run (the clipboard is served from it) until `done` or `limit`.
bool pump_until(const std::function<bool()>& done, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
  return true;
}

void pump_for(milliseconds d) {
  pump_until([] { return false; }, d);
}

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command in another process while this one keeps serving the clipboard.
Output run_outside(const std::string& command) {
  auto future = std::async(std::launch::async, [command] {
    Output out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.text.append(buf, n);
    out.status = pclose(pipe);
    return out;
  });
  pump_until([&] { return future.wait_for(milliseconds(0)) == std::future_status::ready; },
             milliseconds(10000));
  return future.get();
}

Output read_clipboard() { return run_outside("xclip -o -selection clipboard 2>/dev/null"); }

// The restore's timing is the fake-driven tests' business; here only what comes back counts,
// so a loaded machine does not fail the suite.
Output clipboard_becomes(const std::string& expected) {
  Output out = read_clipboard();
  const auto end = Clock::now() + milliseconds(3000);
  while (out.text != expected && Clock::now() < end) {
    pump_for(milliseconds(100));
    out = read_clipboard();
  }
  return out;
}

void copy_outside(const std::string& text) {
  const std::string path = testing::TempDir() + "x11_paste_copy.txt";
  std::ofstream(path, std::ios::binary) << text;
  // xclip stays behind as the owner; its output must not hold our pipe open.
  ASSERT_EQ(run_outside("xclip -selection clipboard -i " + path + " >/dev/null 2>&1").status, 0);
}

void clear_clipboard() {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), None, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  pump_for(milliseconds(20));
}

class X11Paste : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    entry_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(entry_window_), 400, 300);
    view_ = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(entry_window_), view_);
    gtk_widget_show_all(entry_window_);

    // A window that takes the focus and reads nothing: a target that never pastes.
    idle_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(idle_window_), gtk_label_new("idle"));
    gtk_widget_show_all(idle_window_);
  }
  static void TearDownTestSuite() {
    gtk_widget_destroy(entry_window_);
    gtk_widget_destroy(idle_window_);
  }

  static void focus(GtkWidget* window) {
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(
        pump_until([window] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) != FALSE; },
                   milliseconds(5000)));
    pump_for(milliseconds(50));
  }

  static gint view_chars() {
    return gtk_text_buffer_get_char_count(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)));
  }

  static std::string view_text() {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    std::string out(text);
    g_free(text);
    return out;
  }

  void SetUp() override {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
  }

  static GtkWidget* entry_window_;
  static GtkWidget* view_;
  static GtkWidget* idle_window_;
};

GtkWidget* X11Paste::entry_window_ = nullptr;
GtkWidget* X11Paste::view_ = nullptr;
GtkWidget* X11Paste::idle_window_ = nullptr;

TEST_F(X11Paste, TextArrivesWholeAndTheOldClipboardComesBack) {
  const std::string text = "Привет,\tмир\n😀 ok";
  copy_outside("old");
  focus(entry_window_);

  const auto start = Clock::now();
  const Status status = inject_text(text);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(pump_until([&] { return view_text() == text; }, milliseconds(3000)));
  EXPECT_EQ(view_text(), text);

  pump_until([&] { return Clock::now() - start > milliseconds(400); }, milliseconds(1000));
  const Output after = clipboard_becomes("old");
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.text, "old");
}

TEST_F(X11Paste, AClipboardThatHeldNothingHoldsAnEmptyText) {
  clear_clipboard();
  ASSERT_NE(read_clipboard().status, 0) << "the clipboard should have no owner now";
  focus(entry_window_);

  ASSERT_TRUE(inject_text("x").has_value());
  EXPECT_TRUE(pump_until([&] { return view_text() == "x"; }, milliseconds(3000)));
  pump_for(milliseconds(400));
  const Output after = clipboard_becomes("");
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.text, "");
}

TEST_F(X11Paste, ALateReaderGetsTheDictatedTextBeforeTheRestore) {
  copy_outside("old");
  focus(idle_window_);

  ASSERT_TRUE(inject_text("late").has_value());
  pump_for(milliseconds(600));  // twice the restore delay: only the missing read holds it back
  // The dictated text carries the hint that keeps it out of clipboard managers' history (asked
  // first: reading the text itself lets the restore go)...
  const std::string hint = "x-kde-passwordManagerHint";
  EXPECT_NE(run_outside("xclip -o -selection clipboard -t TARGETS").text.find(hint),
            std::string::npos);
  EXPECT_EQ(run_outside("xclip -o -selection clipboard -t " + hint).text, "secret");
  EXPECT_EQ(read_clipboard().text, "late");
  EXPECT_EQ(clipboard_becomes("old").text, "old");
  // ...the user's own text, put back, does not.
  EXPECT_EQ(run_outside("xclip -o -selection clipboard -t TARGETS").text.find(hint),
            std::string::npos);
}

TEST_F(X11Paste, WhatSomeoneCopiesBeforeTheRestoreStays) {
  copy_outside("old");
  focus(entry_window_);

  ASSERT_TRUE(inject_text("dictated").has_value());
  EXPECT_TRUE(pump_until([&] { return view_text() == "dictated"; }, milliseconds(3000)));
  copy_outside("mine");
  pump_for(milliseconds(600));  // twice the restore delay: a restore over "mine" would be done
  EXPECT_EQ(read_clipboard().text, "mine");
}

TEST_F(X11Paste, OverlappingCallsBringBackTheUsersClipboard) {
  copy_outside("old");
  focus(entry_window_);

  ASSERT_TRUE(inject_text("one ").has_value());
  pump_for(milliseconds(100));
  ASSERT_TRUE(inject_text("two").has_value());
  EXPECT_TRUE(pump_until([&] { return view_text() == "one two"; }, milliseconds(3000)));
  pump_for(milliseconds(400));
  EXPECT_EQ(clipboard_becomes("old").text, "old");
}

TEST_F(X11Paste, LargeTextsTravelInPiecesBothWays) {
  std::string old_text, text;
  for (int i = 0; old_text.size() < 300000; ++i)
    old_text += "старый текст " + std::to_string(i) + "\n";
  for (int i = 0; text.size() < 80000; ++i) text += "диктовка 😀 " + std::to_string(i) + "\n";
  copy_outside(old_text);
  focus(entry_window_);

  ASSERT_TRUE(inject_text(text).has_value());
  const auto chars =
      static_cast<gint>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
  EXPECT_TRUE(pump_until([&] { return view_chars() >= chars; }, milliseconds(10000)));
  EXPECT_TRUE(view_text() == text);
  pump_for(milliseconds(400));
  const Output after = clipboard_becomes(old_text);
  EXPECT_EQ(after.text.size(), old_text.size());
  EXPECT_TRUE(after.text == old_text);
}

}  // namespace
}  // namespace dorvex

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no X display: run under scripts/with-display --wm\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
