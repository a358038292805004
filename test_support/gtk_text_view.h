#pragma once
// What a GTK text view holds: the target window of the paste's tests and benchmarks.
#include <gtk/gtk.h>

#include <string>

namespace dorvex::test {

inline std::string text_view_text(GtkWidget* view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  std::string out(text ? text : "");
  g_free(text);
  return out;
}

}  // namespace dorvex::test
