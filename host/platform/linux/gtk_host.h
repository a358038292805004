#pragma once
// The Linux desktop webview host: GTK 3 windows with WebKitGTK views on the main thread, the
// pages served from the client's own scheme, the page bridge, and a worker pool.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/app_definition.h"
#include "common/app_handle.h"
#include "host/bridge.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace dorvex {

// A few threads for work the main thread must not wait for.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  void submit(std::function<void()> task);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct HostOptions {
  std::span<const WindowDef> windows;
  // Answers a page request's path with the page's bytes; always finds one.
  std::function<const std::string&(std::string_view path)> serve_page;
  std::string profile_dir;
  std::string cache_dir;
  bool dev_console = false;
  // WebKit's test microphone instead of a real one (test builds only).
  bool mock_capture = false;
  // Tests turn this off to load a page from a foreign origin and see that it gets no bridge.
  bool confine_navigation = true;
  // Runs a host command's body with its decoded arguments, on the thread its table row names, and
  // hands its answer to `answer`. A main-thread command may answer later from the main loop.
  std::function<void(const CommandSpec&, const std::vector<std::string>& args, CommandReply answer)>
      run_command;
  // Opens an address with the system's default handler.
  std::function<Status(const std::string& address)> open_external;
  // Gives a new window its icon.
  std::function<void(GtkWidget*)> window_icon;
};

class GtkHost final : public AppHost, public std::enable_shared_from_this<GtkHost> {
 public:
  // Builds the web context and the page scheme. Call after gtk_init on the main thread.
  static Result<std::shared_ptr<GtkHost>> create(HostOptions options);
  ~GtkHost() override;

  // Creates every window of the table in order, each loading its page.
  Status create_windows();
  // Subscribes a host listener to a page event; listeners run on the worker pool.
  void listen(std::string event, std::function<void(const Json& payload)> listener);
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

  struct Window;  // one GTK window with its view

 private:
  explicit GtkHost(HostOptions options);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Runs fn on the main thread: at once when already there, else posted.
  Status on_main(std::function<void()> fn);
  Window* find(std::string_view label) const;
  void deliver_event(const std::string& event, const std::string& payload_json);
  // A copy of the host listeners of an event, taken under the lock so they can run outside it.
  std::vector<std::function<void(const Json&)>> listeners_for(const std::string& event);
  void handle_message(Window& from, const std::string& message_json,
                      WebKitScriptMessageReply* reply);
  void reply(WebKitScriptMessageReply* reply, const CommandAnswer& answer);
  void window_destroyed(Window* w);
  Status create_window(const WindowDef& def);
  void set_window_size(Window& w, double width, double height);
  void drag(Window& w, int clicks);

  HostOptions options_;
  std::thread::id main_thread_;
  std::atomic<bool> loop_running_{true};
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::mutex listeners_mutex_;
  std::multimap<std::string, std::function<void(const Json&)>, std::less<>> listeners_;
  std::function<void()> last_window_closed_;
  WorkerPool pool_{4};
  friend struct HostCallbacks;
};

}  // namespace dorvex
