// Pastes TEXT into whatever window has the focus, as the client's paste does, then keeps the
// main loop running for the restore and ends. For terminal_paste_test.sh.
//   x11_paste_into_focus TEXT
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "inject/platform/linux/x11_paste.h"
#include "test_support/glib_loop.h"

int main(int argc, char** argv) {
  using std::chrono::seconds;
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) return 2;
  const auto paste = dorvex::inject::create_x11_paste(
      dorvex::connect_x11(gdk_display_get_name(gdk_display_get_default())));
  std::optional<dorvex::Status> pasted;
  paste->inject_text(argv[1], [&pasted](dorvex::Status s) { pasted = std::move(s); });
  dorvex::test::run_loop_until([&pasted] { return pasted.has_value(); }, seconds(3));
  if (!pasted || !*pasted) {
    std::fprintf(stderr, "inject_text: %s\n", pasted ? pasted->error().c_str() : "no answer");
    return 1;
  }
  // Long enough for a terminal to fetch the text and for the restore after it.
  dorvex::test::run_loop_for(seconds(3));
  return 0;
}
