#pragma once
// The desktop webview host on Windows: one top-level window per row of the window table, each
// with a WebView2 view, on the main thread's message loop. It serves the pages from memory at the
// client's own origin, adds the bridge script before each page's own, carries the page bridge's
// messages between the views and the bridge it owns, and does the window work the bridge and the
// application handle ask for.
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.h"
#include "common/result.h"
#include "host/app_definition.h"
#include "host/bridge.h"
#include "host/platform/windows/webview2_abi.h"
#include "host/platform/windows/webview2_loader.h"

namespace dorvex {

// The origin the pages are served at, as the runtime's wide strings carry it. A *.localhost host
// is a secure context in Chromium, so the microphone is available over plain http.
inline constexpr std::wstring_view kWindowsPageOrigin = L"http://dorvex.localhost";
static_assert(
    [] {
      if (kWindowsPageOrigin.size() != kPageOrigin.size()) return false;
      for (std::size_t i = 0; i < kPageOrigin.size(); ++i)
        if (kWindowsPageOrigin[i] != static_cast<wchar_t>(kPageOrigin[i])) return false;
      return true;
    }(),
    "the build's page origin is the one WebView2 serves");

struct WebView2HostOptions {
  std::span<const WindowDef> windows;
  // A page's bytes for a request path; none for a path that names no page, which gets a 404.
  std::function<std::optional<std::string>(std::string_view path)> serve_page;
  // The profile: the pages' storage (%LOCALAPPDATA%\ru.dorvex.app in the client).
  std::wstring profile_folder;
  // The host's commands for the bridge's table.
  std::vector<Command> commands;
  // The dev build: the pages' console lines go to standard error, and the pages get dev tools
  // and the default context menus.
  bool dev_console = false;
  // Opens an address with the system's default handler.
  std::function<Status(const std::string& address)> open_external;
  // Called once: every window has its view and its page is on its way, or start-up failed with
  // the text of what is missing.
  std::function<void(const Status&)> on_ready;
  // The loop ends when the last window is destroyed; tests keep their loop instead.
  bool quit_with_last_window = true;
};

class WebView2Host final : public AppHost,
                           public BridgeHost,
                           public std::enable_shared_from_this<WebView2Host> {
 public:
  // Builds the bridge from the options' commands and the host's message window. Call on the main
  // thread, apartment-threaded COM initialised.
  static Result<std::shared_ptr<WebView2Host>> create(WebView2HostOptions options);
  ~WebView2Host() override;
  WebView2Host(const WebView2Host&) = delete;
  WebView2Host& operator=(const WebView2Host&) = delete;

  // Starts creating the environment and then every window of the table in order; the outcome
  // comes through on_ready. Fails at once when the environment cannot even be asked for.
  Status create_windows(const EnvironmentFactory& create_environment);
  // Subscribes a host listener to an event: on the worker pool for a page's emission, on the
  // main thread for the host's own.
  void listen(std::string event, Bridge::Listener listener);
  // Marks the main loop as ended: later posts fail.
  void loop_ended() { loop_running_ = false; }
  HWND window(std::string_view label) const;

  Status emit(std::string_view event, std::string_view payload_json) override;
  bool has_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Result<std::optional<MonitorSize>> current_monitor(std::string_view label) override;
  Status set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  Status start_dragging(std::string_view label) override;

  std::vector<std::string> window_labels() override;
  void evaluate_script(std::string_view label, const std::string& script) override;
  // Logical pixels, scaled by the window's monitor.
  void set_window_size(std::string_view label, double width, double height) override;
  void drag_window(std::string_view label, int clicks) override;
  Status open_external(const std::string& address) override;
  Status run_on_main(std::function<void()> fn) override;

  struct View;  // one top-level window with its view

 private:
  explicit WebView2Host(WebView2HostOptions options);
  bool on_main_thread() const { return GetCurrentThreadId() == main_thread_; }
  // Runs `work` in place on the main thread and answers its result; from elsewhere posts it and
  // answers whether that worked.
  Status on_main(std::function<Status()> work);
  void environment_ready(webview2::ICoreWebView2Environment* environment);
  Status create_window(const WindowDef& def, std::size_t index);
  void controller_ready(std::size_t index, webview2::ICoreWebView2Controller* controller);
  void finish(const Status& status);
  void window_destroyed(View& view);
  View* find(std::string_view label) const;
  // Posts JSON text to the page of `label`'s window. Fails when there is no such view.
  Status post(std::string_view label, const std::string& json);
  Status show(std::string_view label);
  Status hide(std::string_view label);
  Status set_position(std::string_view label, int x, int y);
  Result<SIZE> monitor_size(std::string_view label);
  Status start_drag(std::string_view label);

  friend struct HostWindowProcedures;

  WebView2HostOptions options_;
  DWORD main_thread_;
  std::atomic<bool> loop_running_{true};
  webview2::ICoreWebView2Environment* environment_ = nullptr;
  std::vector<std::unique_ptr<View>> views_;
  std::size_t live_windows_ = 0;
  // The target of everything other threads post to the main loop.
  HWND dispatcher_ = nullptr;
  std::size_t ready_ = 0;
  bool finished_ = false;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace dorvex
