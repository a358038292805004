#pragma once
// The Linux desktop webview host: GTK 3 windows with WebKitGTK views on the main thread and the
// pages served from the client's own scheme. It carries the page bridge's messages between the
// views and the bridge, and does the window work the bridge asks for.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/desktop_host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace dorvex {

// Whether the X window manager puts every window where it sees fit, whatever position and size
// the window asked for: the one of XWayland under a wlroots compositor (sway floats such a window
// centred, at least 75 pixels wide). False on X11 and without a window manager.
bool places_windows_itself(std::string_view window_manager_name);
// The name the screen's window manager gives itself (_NET_WM_NAME); empty without one.
std::string window_manager_name();
// How much larger the desktop wants text, from GTK's Xft dots per inch (in 1024ths; -1 unset),
// as WebKitGTK zooms the pages by it: 2 at 192 dpi.
double text_scale_of_xft_dpi(int xft_dpi);

class GtkHost final : public DesktopHost {
 public:
  // Builds the web context and the page scheme. Call after gtk_init on the main thread.
  static Result<std::shared_ptr<GtkHost>> create(HostOptions options);
  ~GtkHost() override;

  // Creates every window of the table in order, each loading its page.
  Status create_windows();

  WebKitWebView* view(std::string_view label) const;
  GtkWidget* window(std::string_view label) const;

  // It draws the orb, WebKitGTK keeps a dictation's capture until the page's collector runs, and
  // it says the pages' words through ATK (Orca does not follow an unfocused window's live regions).
  HostFeatures features() const override {
    return {.draws_orb = true, .needs_collector_nudge = true, .announces = true};
  }
  std::vector<std::string> window_labels() override;
  void evaluate_script(std::string_view label, const std::string& script) override;
  void set_window_size(std::string_view label, double width, double height) override;
  bool show_orb(std::string_view label, bool shown) override;
  void announce(std::string_view label, std::string_view text, bool urgent) override;
  // Whether the window's orb is being redrawn now: shown, and the window on screen.
  bool orb_moving(std::string_view label) const;
  void drag_window(std::string_view label, int clicks) override;

  struct Window;  // one GTK window with its view

 private:
  explicit GtkHost(HostOptions options);
  Window* find(std::string_view label) const;
  void window_destroyed(Window* w);
  Status create_window(const WindowDef& def);
  void load_page(Window& w);

  bool post_to_loop(std::function<void()> fn) override;
  void quit_loop() override;
  bool window_exists(std::string_view label) const override { return find(label) != nullptr; }
  Status hide(std::string_view label) override;
  Status show(std::string_view label) override;
  std::optional<MonitorSize> monitor_of(std::string_view label) override;
  Status move_to(std::string_view label, int x, int y) override;
  Status begin_drag(std::string_view label) override;

  double text_scale() const;
  void text_scale_changed();

  WebKitWebContext* context_ = nullptr;
  unsigned long dpi_handler_ = 0;
  std::vector<std::unique_ptr<Window>> windows_;
  friend struct HostCallbacks;
};

}  // namespace dorvex
