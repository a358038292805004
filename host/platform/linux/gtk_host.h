#pragma once
// The Linux desktop webview host: GTK 3 windows with WebKitGTK views on the main thread and the
// pages served from the client's own scheme. It carries the page bridge's messages between the
// views and the bridge, and does the window work the bridge asks for.
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/app_handle.h"
#include "host/app_definition.h"
#include "host/bridge.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace dorvex {

struct HostOptions {
  std::span<const WindowDef> windows;
  // Answers a page request's path with the page's bytes; null for a path that names no page,
  // which gets a 404.
  std::function<const std::string*(std::string_view path)> serve_page;
  std::string profile_dir;
  std::string cache_dir;
  bool dev_console = false;
  // Tests turn this off to load a page from a foreign origin and see that it gets no bridge.
  bool confine_navigation = true;
  // The host's commands for the bridge's table.
  std::vector<Command> commands;
  // Opens an address with the system's default handler.
  std::function<Status(const std::string& address)> open_external;
  // Gives a new window its icon.
  std::function<void(GtkWidget*)> window_icon;
  // No GPU on this machine (StartupEnvironment): the views paint without WebKit's GL compositing.
  bool software_rendering = false;
  // Windows that stay on top and never take the focus are left out of the window manager's hands
  // (override-redirect) and placed and moved by the host itself: for a window manager that
  // ignores where a window asks to be (see places_windows_itself).
  bool unmanaged_overlays = false;
};

// Whether the X window manager puts every window where it sees fit, whatever position and size
// the window asked for: the one of XWayland under a wlroots compositor (sway floats such a window
// centred, at least 75 pixels wide). False on X11 and without a window manager.
bool places_windows_itself(std::string_view window_manager_name);
// The name the screen's window manager gives itself (_NET_WM_NAME); empty without one.
std::string window_manager_name();

class GtkHost final : public AppHost,
                      public BridgeHost,
                      public std::enable_shared_from_this<GtkHost> {
 public:
  // Builds the web context and the page scheme. Call after gtk_init on the main thread.
  static Result<std::shared_ptr<GtkHost>> create(HostOptions options);
  ~GtkHost() override;

  // Creates every window of the table in order, each loading its page.
  Status create_windows();
  // Subscribes a host listener to an event: on the worker pool for a page's emission, on the
  // main thread for the host's own.
  void listen(std::string event, Bridge::Listener listener);
  // Called when the last window is gone (default: leave the main loop).
  void on_last_window_closed(std::function<void()> fn) { last_window_closed_ = std::move(fn); }
  // Marks the main loop as ended: later posts fail.
  void loop_ended() { loop_running_ = false; }

  WebKitWebView* view(std::string_view label) const;
  GtkWidget* window(std::string_view label) const;

  Status emit(std::string_view event, std::string_view payload_json) override;
  bool has_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Result<std::optional<MonitorSize>> current_monitor(std::string_view label) override;
  Status set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  Status start_dragging(std::string_view label) override;

  // It draws the orb, and WebKitGTK keeps a dictation's capture until the page's collector runs.
  HostFeatures features() const override {
    return {.draws_orb = true, .needs_collector_nudge = true};
  }
  std::vector<std::string> window_labels() override;
  void evaluate_script(std::string_view label, const std::string& script) override;
  void set_window_size(std::string_view label, double width, double height) override;
  bool show_orb(std::string_view label, bool shown) override;
  // Whether the window's orb is being redrawn now: shown, and the window on screen.
  bool orb_moving(std::string_view label) const;
  void drag_window(std::string_view label, int clicks) override;
  Status open_external(const std::string& address) override;
  Status run_on_main(std::function<void()> fn) override;

  struct Window;  // one GTK window with its view

 private:
  explicit GtkHost(HostOptions options);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  Window* find(std::string_view label) const;
  void window_destroyed(Window* w);
  Status create_window(const WindowDef& def);
  void load_page(Window& w);
  // Hands an address a page asked a new window for to the default browser; empty: nothing.
  void open_in_browser(const std::string& address);
  // Moves an unmanaged window with the pointer until the button goes up.
  void move_with_pointer(Window& w);

  HostOptions options_;
  std::thread::id main_thread_;
  std::atomic<bool> loop_running_{true};
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::function<void()> last_window_closed_;
  // Last: destroyed first, waiting for its pool while the windows and options still exist.
  std::unique_ptr<Bridge> bridge_;
  friend struct HostCallbacks;
};

}  // namespace dorvex
