/*
 * Drags a window along with the pointer. A successful grab in begin records the press point and
 * the window's origin, and each motion event then places the window from those two. A button
 * release, a broken grab or a motion without button 1 held ends the move and gives the pointer
 * back. Outside a move the handlers return FALSE, so GTK goes on handling the events as usual.
 */
#include "host/platform/linux/unmanaged_move.h"

#include <gtk/gtk.h>

namespace dorvex {

struct UnmanagedMove::Callbacks {
  static gboolean motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) noexcept {
    auto* m = static_cast<UnmanagedMove*>(data);
    if (!m->moving_) return FALSE;
    // A release the window never saw (it was hidden meanwhile, say) ends the move too.
    if (!(event->state & GDK_BUTTON1_MASK)) return end(widget, nullptr, data);
    // Measured from the start of the move, not from the last event, so cut-off fractions don't add
    // up: origin 100, press 130 and pointer 150 give 120.
    gtk_window_move(GTK_WINDOW(m->window_),
                    m->origin_x_ + static_cast<int>(event->x_root - m->press_x_),
                    m->origin_y_ + static_cast<int>(event->y_root - m->press_y_));
    return TRUE;
  }

  static gboolean end(GtkWidget* widget, GdkEvent*, gpointer data) noexcept {
    auto* m = static_cast<UnmanagedMove*>(data);
    if (!m->moving_) return FALSE;
    // Cleared before the ungrab, so a handler that runs because of it finds no move to end.
    m->moving_ = false;
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    return TRUE;
  }
};

UnmanagedMove::UnmanagedMove(GtkWidget* window) : window_(window) {
  gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(Callbacks::motion), this);
  g_signal_connect(window, "button-release-event", G_CALLBACK(Callbacks::end), this);
  g_signal_connect(window, "grab-broken-event", G_CALLBACK(Callbacks::end), this);
}

void UnmanagedMove::begin(double press_x, double press_y) {
  GdkWindow* gdk_win = gtk_widget_get_window(window_);
  if (!gdk_win) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_win));
  if (gdk_seat_grab(seat, gdk_win, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr,
                    nullptr, nullptr) != GDK_GRAB_SUCCESS)
    return;
  press_x_ = press_x;
  press_y_ = press_y;
  gdk_window_get_origin(gdk_win, &origin_x_, &origin_y_);
  moving_ = true;
}

}  // namespace dorvex
