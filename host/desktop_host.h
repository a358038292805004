#pragma once
// What the two toolkit hosts (GTK with WebKitGTK, Win32 with WebView2) share: their options, the
// bridge they carry, and the way other threads reach the main thread. A toolkit host adds the
// windows and the views, and the few window operations below that only its toolkit can do.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/app_handle.h"
#include "common/result.h"
#include "host/app_definition.h"
#include "host/bridge.h"

namespace dorvex {

struct HostOptions {
  std::span<const WindowDef> windows;
  // Answers a page request's path with the page's bytes; null for a path that names no page,
  // which gets a 404.
  std::function<const std::string*(std::string_view path)> serve_page;
  // The pages' storage; under Linux the cache has a folder of its own (WebView2 keeps its cache
  // inside the profile).
  std::string profile_dir;
  std::string cache_dir;
  // The dev build: the pages' console lines go to standard error, and WebView2's pages get dev
  // tools and the default context menus.
  bool dev_console = false;
  // Tests turn this off to load a page from a foreign origin and see that it gets no bridge.
  bool confine_navigation = true;
  // The host's commands for the bridge's table.
  std::vector<Command> commands;
  // Opens an address with the system's default handler.
  std::function<Status(const std::string& address)> open_external;
  // Called once: every window has its view and its page is on its way, or start-up failed with
  // the text of what is missing. WebView2 makes its views asynchronously; GTK calls it before
  // create_windows returns.
  std::function<void(const Status&)> on_ready;
  // Called when the last window is gone; unset, the main loop ends. Tests keep their loop.
  std::function<void()> last_window_closed;
  // Linux: no GPU on this machine (StartupEnvironment): the views paint without WebKit's GL
  // compositing.
  bool software_rendering = false;
  // Linux: windows that stay on top and never take the focus are left out of the window
  // manager's hands (override-redirect) and placed and moved by the host itself, for a window
  // manager that ignores where a window asks to be (places_windows_itself).
  bool unmanaged_overlays = false;
};

class DesktopHost : public AppHost,
                    public BridgeHost,
                    public std::enable_shared_from_this<DesktopHost> {
 public:
  ~DesktopHost() override;
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  // Subscribes a host listener to an event: on the worker pool for a page's emission, on the
  // main thread for the host's own.
  void listen(std::string event, Bridge::Listener listener);
  // Marks the main loop as ended: later posts fail.
  void loop_ended() { loop_running_ = false; }

  // AppHost: from any thread; window work is posted to the main thread, and the two questions
  // wait there for their answer. On the main thread a missing window fails.
  Status emit(std::string_view event, std::string_view payload_json) override;
  bool has_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Result<std::optional<MonitorSize>> current_monitor(std::string_view label) override;
  Status set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  Status start_dragging(std::string_view label) override;

  Status open_external(const std::string& address) override;
  Status run_on_main(std::function<void()> fn) override;

 protected:
  // Builds the bridge over the options' commands; call from the main thread.
  explicit DesktopHost(HostOptions options);
  // Joins the bridge's pool: the first thing a toolkit host's destructor does, while everything
  // the pool's tasks may reach still exists.
  void close_bridge() { bridge_.reset(); }
  Bridge& bridge() { return *bridge_; }
  const HostOptions& options() const { return options_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Reports the outcome of start-up through on_ready, once.
  void finish(const Status& status);
  // The last window is gone: on to last_window_closed, or the loop ends.
  void last_window_gone();
  // Hands an address a page asked a new window for to the default browser; nothing when the
  // policy opens nothing. Nobody waits for the answer.
  void open_new_window(std::string_view requested);

  // The toolkit's share, on the main thread.
  // Queues `fn` on the main loop; false when the loop took nothing.
  virtual bool post_to_loop(std::function<void()> fn) = 0;
  virtual void quit_loop() = 0;
  virtual bool window_exists(std::string_view label) const = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  // The full size of the window's monitor in physical pixels; nullopt without one.
  virtual std::optional<MonitorSize> monitor_of(std::string_view label) = 0;
  virtual Status move_to(std::string_view label, int x, int y) = 0;
  virtual Status begin_drag(std::string_view label) = 0;

 private:
  // Runs `work` in place on the main thread and answers its result; from elsewhere posts it and
  // answers whether that worked.
  Status on_main(std::function<Status()> work);
  // Answers `query`'s value from the main thread, waiting for it from elsewhere.
  template <typename T>
  Result<T> ask_main(std::function<T()> query);

  HostOptions options_;
  std::thread::id main_thread_;
  std::atomic<bool> loop_running_{true};
  bool finished_ = false;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace dorvex
