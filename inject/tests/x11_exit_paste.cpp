// A client's last moments, for x11_exit_test.sh: pastes TEXT into a focused text view of its
// own, lets the main loop run for WAIT_MS, then does what the client does before it ends and
// exits 0. Prints what the view received. With "copy-back", another X client (xclip) takes the
// clipboard with the same text once the paste is done, as a clipboard manager does.
//   x11_exit_paste TEXT WAIT_MS [copy-back]
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <string>

#include "inject/platform/linux/x11_paste.h"
#include "test_support/glib_loop.h"
#include "test_support/gtk_text_view.h"
#include "desktop/linux/xlib.h"

namespace {

using Clock = std::chrono::steady_clock;

void pump_for(std::chrono::milliseconds d) { dorvex::test::run_loop_for(d); }

// Hands `text` to xclip, which owns the clipboard with it until someone else takes it, and
// waits until it does (our own connection sees the owner change).
bool copy_with_xclip(const std::string& text) {
  const char* argv[] = {"xclip", "-selection", "clipboard", "-i", nullptr};
  GPid pid = 0;
  int input = -1;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                nullptr, nullptr, &pid, &input, nullptr, nullptr, nullptr)) {
    std::fprintf(stderr, "cannot start xclip\n");
    return false;
  }
  const bool written = write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(input);
  g_spawn_close_pid(pid);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Window before = XGetSelectionOwner(display, clipboard);
  for (int i = 0; i < 300 && XGetSelectionOwner(display, clipboard) == before; ++i)
    pump_for(std::chrono::milliseconds(10));
  const bool taken = XGetSelectionOwner(display, clipboard) != before;
  XCloseDisplay(display);
  if (!written || !taken) std::fprintf(stderr, "xclip did not take the clipboard\n");
  return written && taken;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || !gtk_init_check(nullptr, nullptr)) return 2;
  const std::string text = argv[1];
  const auto wait = std::chrono::milliseconds(std::atoi(argv[2]));
  const bool copy_back = argc == 4 && std::string(argv[3]) == "copy-back";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  for (int i = 0; i < 500 && !gtk_window_has_toplevel_focus(GTK_WINDOW(window)); ++i)
    pump_for(std::chrono::milliseconds(10));
  pump_for(std::chrono::milliseconds(50));

  const auto paste = dorvex::inject::create_x11_paste(
      dorvex::connect_x11(gdk_display_get_name(gdk_display_get_default())));
  std::optional<dorvex::Status> pasted;
  paste->inject_text(text, [&pasted](dorvex::Status s) { pasted = std::move(s); });
  for (int i = 0; i < 300 && !pasted; ++i) pump_for(std::chrono::milliseconds(10));
  if (!pasted || !*pasted) {
    std::fprintf(stderr, "inject_text: %s\n", pasted ? pasted->error().c_str() : "no answer");
    return 1;
  }
  for (int i = 0; i < 300 && dorvex::test::text_view_text(view) != text; ++i)
    pump_for(std::chrono::milliseconds(10));
  if (copy_back && !copy_with_xclip(text)) return 1;
  pump_for(wait);
  std::printf("%s", dorvex::test::text_view_text(view).c_str());
  std::fflush(stdout);
  paste->keep_clipboard_at_exit();
  std::_Exit(0);
}
