// Time from the call to the text being present in a focused GTK text view: inject_text (one
// paste) beside `xdotool type` (one synthesised key per character). Run under a display with a
// window manager, e.g. scripts/with-display --wm -- inject_paste_bench. See docs/performance.md.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "inject/platform/linux/x11_paste.h"
#include "test_support/glib_loop.h"
#include "test_support/gtk_text_view.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// The one text view both methods are timed in. main() sets it before the first run, and the
// helpers below rely on that.
GtkWidget* g_view = nullptr;

GtkTextBuffer* buffer() { return gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view)); }

std::string view_text() { return dorvex::test::text_view_text(g_view); }

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return dorvex::test::run_loop_until(done, limit);
}

void pump_for(std::chrono::milliseconds d) { dorvex::test::run_loop_for(d); }

// A dictation-like Russian text of exactly `chars` characters.
std::string dictation(int chars) {
  const char* sentence =
      "Добрый день, коллеги. Отправляю отчёт за третий квартал, проверьте цифры до пятницы. ";
  std::string out;
  int count = 0;
  // Steps by whole UTF-8 characters, two bytes for a Cyrillic letter, and starts the sentence
  // again at its end, so the text can stop at any count without splitting a character.
  for (const char* p = sentence; count < chars;
       p = *g_utf8_next_char(p) ? g_utf8_next_char(p) : sentence) {
    out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    ++count;
  }
  return out;
}

// When the exact text never came, ms is the time of the last change seen. A run that failed to
// start stays at 0 ms and not exact.
struct Run {
  double ms = 0;
  bool exact = false;
};

// Waits until the view shows `expected`; when it never does, until it stops changing.
Run wait_for_text(const std::string& expected, Clock::time_point start, const bool* typing_done) {
  // Counted in characters, not bytes, to match what the GTK buffer reports.
  const auto chars = g_utf8_strlen(expected.data(), static_cast<gssize>(expected.size()));
  Clock::time_point last_change = Clock::now();
  gint last_count = -1;
  for (;;) {
    // Handles everything already due without blocking. The view's updates, the paste's callbacks
    // and the child watch all run from here.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    const gint count = gtk_text_buffer_get_char_count(buffer());
    const auto now = Clock::now();
    if (count != last_count) {
      last_count = count;
      last_change = now;
    }
    // The cheap count is compared first, so the full text is fetched only when the length fits and
    // polling stays light while 10,000 characters arrive.
    if (count == chars && view_text() == expected) return {Millis(now - start).count(), true};
    // With a typing child, a quiet second counts only after the child has exited, so a long delay
    // between keys does not end the wait early.
    const bool idle = (typing_done == nullptr || *typing_done) &&
                      now - last_change > std::chrono::milliseconds(1000);
    // Gives up when idle or after ten minutes. The time reported is that of the last change, so
    // the quiet second is not counted.
    if (idle || now - start > std::chrono::minutes(10)) {
      return {Millis(last_change - start).count(), false};
    }
    g_usleep(200);
  }
}

Run time_inject(dorvex::Paste& paste, const std::string& text) {
  gtk_text_buffer_set_text(buffer(), "", 0);
  const auto start = Clock::now();
  std::optional<dorvex::Status> status;
  paste.inject_text(text, [&status](dorvex::Status s) { status = std::move(s); });
  // There is no child to wait for, so one second without a change is enough to give up.
  Run run = wait_for_text(text, start, nullptr);
  if (!status || !*status) {
    std::fprintf(stderr, "inject_text failed: %s\n",
                 status ? status->error().c_str() : "no answer");
    return {};
  }
  pump_for(std::chrono::milliseconds(500));  // let the restore finish before the next run
  return run;
}

// Runs from the main loop once the child has ended. The flag it sets lets wait_for_text() treat a
// quiet view as final and ends the last wait in time_xdotool().
void on_child_exit(GPid pid, gint, gpointer done) noexcept {
  g_spawn_close_pid(pid);
  *static_cast<bool*>(done) = true;
}

Run time_xdotool(const std::string& text, const std::string& delay) {
  gtk_text_buffer_set_text(buffer(), "", 0);
  // argv needs writable char pointers, so both strings are copied into locals that outlive the
  // spawn call.
  std::string delay_arg = delay;
  std::string text_arg = text;
  char* argv[] = {const_cast<char*>("xdotool"),
                  const_cast<char*>("type"),
                  const_cast<char*>("--delay"),
                  delay_arg.data(),
                  const_cast<char*>("--"),
                  text_arg.data(),
                  nullptr};
  bool done = false;
  GPid pid = 0;
  const auto start = Clock::now();
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the watch added below; without it GLib would
  // reap the child itself and the watch could not report the exit.
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, nullptr)) {
    std::fprintf(stderr, "cannot start xdotool\n");
    return {};
  }
  g_child_watch_add(pid, on_child_exit, &done);
  Run run = wait_for_text(text, start, &done);
  if (!run.exact) {
    const std::string got = view_text();
    std::fprintf(stderr, "xdotool typed %ld of %ld characters, beginning \"%.60s\"\n",
                 g_utf8_strlen(got.data(), static_cast<gssize>(got.size())),
                 g_utf8_strlen(text.data(), static_cast<gssize>(text.size())), got.c_str());
  }
  // The text can be complete before xdotool exits, and the watch writes to the local flag, so the
  // exit is awaited here before returning.
  pump_until([&] { return done; }, std::chrono::minutes(10));
  pump_for(std::chrono::milliseconds(300));
  return run;
}

// Sorts its own copy. An even count gives the upper of the two middle values: of 4 runs, the third
// smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no X display: run under scripts/with-display --wm\n");
    return 1;
  }
  // Connects to the display GTK opened, so the paste goes to the same X server as the window
  // below.
  const auto paste = dorvex::inject::create_x11_paste(
      dorvex::connect_x11(gdk_display_get_name(gdk_display_get_default())));
  int runs = 5;
  std::string delay = "12";  // xdotool's own default
  // Options are read as pairs of name and value: an unknown name is skipped with its value, and a
  // last name without one is ignored. A --runs value of 0 or no number becomes 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--xdotool-delay") == 0) delay = argv[i + 1];
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  g_view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(g_view), GTK_WRAP_WORD_CHAR);
  gtk_container_add(GTK_CONTAINER(window), g_view);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  // Both methods send their keys to whatever has the focus, so no run may start before this window
  // has it.
  if (!pump_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) != FALSE; },
                  std::chrono::seconds(5))) {
    std::fprintf(stderr, "the text view never got the focus (is a window manager running?)\n");
    return 1;
  }
  pump_for(std::chrono::milliseconds(200));

  std::printf("%-7s %16s %18s %8s  %s\n", "chars", "inject_text ms", "xdotool type ms", "ratio",
              "xdotool result");
  for (const int chars : {10, 10000}) {
    const std::string text = dictation(chars);
    std::vector<double> injected;
    bool inject_exact = true;
    for (int i = 0; i < runs; ++i) {
      const Run r = time_inject(*paste, text);
      injected.push_back(r.ms);
      inject_exact = inject_exact && r.exact;
    }
    // Typing 10,000 characters takes minutes: one run is enough to show the order of magnitude.
    std::vector<double> typed;
    bool typed_exact = true;
    for (int i = 0; i < (chars > 100 ? 1 : runs); ++i) {
      const Run r = time_xdotool(text, delay);
      typed.push_back(r.ms);
      typed_exact = typed_exact && r.exact;
    }
    const double a = median(injected);
    const double b = median(typed);
    // The ratio is typing time over paste time: 600 ms against 50 ms prints 12.0x. A paste median
    // of 0, left by failed runs, prints 0.0x instead of dividing by zero.
    std::printf("%-7d %16.1f %18.1f %7.1fx  %s%s\n", chars, a, b, a > 0 ? b / a : 0.0,
                typed_exact ? "exact" : "text differs",
                inject_exact ? "" : " (inject_text: text differs!)");
    // Shows the row at once even when the output is a pipe, since the next length can take
    // minutes.
    std::fflush(stdout);
  }
  return 0;
}
