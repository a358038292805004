// A focused text-entry window for the end-to-end run: the place a dictation is pasted into.
// Every change of its text is printed on standard output as one line
//   text <microseconds on the monotonic clock> <the whole text, JSON-escaped>
// and every Control or Super key event it receives (with --all-keys, every key event) as
//   key <press|release> <key name>
// A line "clear" on standard input empties the text (printed as a change too).
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string json_escape(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", c);
          out += code;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void on_changed(GtkTextBuffer* buffer, gpointer) noexcept {
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  std::printf("text %lld %s\n", static_cast<long long>(g_get_monotonic_time()),
              json_escape(text).c_str());
  std::fflush(stdout);
  g_free(text);
}

bool g_all_keys = false;

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) noexcept {
  switch (event->keyval) {
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R:
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R: break;
    default:
      if (!g_all_keys) return FALSE;
  }
  std::printf("key %s %s\n", event->type == GDK_KEY_PRESS ? "press" : "release",
              gdk_keyval_name(event->keyval));
  std::fflush(stdout);
  return FALSE;  // the text view still gets it
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) noexcept {
  auto* buffer = static_cast<GtkTextBuffer*>(data);
  if ((condition & G_IO_IN) != 0) {
    gchar* line = nullptr;
    if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) == G_IO_STATUS_NORMAL) {
      if (g_str_has_prefix(line, "clear")) gtk_text_buffer_set_text(buffer, "", 0);
      g_free(line);
      return TRUE;
    }
    g_free(line);
  }
  gtk_main_quit();  // the driver went away
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "text_window: no display\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i) g_all_keys = g_all_keys || std::string(argv[i]) == "--all-keys";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "dorvex-e2e-text");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 360);
  gtk_window_move(GTK_WINDOW(window), 100, 100);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_container_add(GTK_CONTAINER(window), view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, buffer);

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
