// Pastes TEXT into whatever window has the focus, as inject_text does for the client, then
// keeps the main loop running for the restore and ends. For terminal_paste_test.sh.
//   x11_paste_into_focus TEXT
#include <gtk/gtk.h>

#include <cstdio>
#include <optional>

#include "inject/inject_text.h"

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) return 2;
  std::optional<dorvex::Status> pasted;
  dorvex::inject_text(argv[1], [&pasted](dorvex::Status s) { pasted = std::move(s); });
  const gint64 answer_by = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  while (!pasted && g_get_monotonic_time() < answer_by) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
  if (!pasted || !*pasted) {
    std::fprintf(stderr, "inject_text: %s\n", pasted ? pasted->error().c_str() : "no answer");
    return 1;
  }
  // Long enough for a terminal to fetch the text and for the restore after it.
  const gint64 end = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
  return 0;
}
