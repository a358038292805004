#pragma once
// The desktop webview host on Windows: one top-level window per row of the window table, each
// with a WebView2 view. It serves the pages from memory at the client's own origin, adds the
// bridge script before each page's own, and only moves strings between a page and the bridge.
// Everything here belongs to the main thread; other threads go through dispatch().
#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_definition.h"
#include "host/platform/windows/webview2_abi.h"
#include "common/result.h"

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
  // A page's bytes for a request path; always finds one.
  std::function<std::string(std::string_view path)> serve_page;
  // The profile: the pages' storage (%LOCALAPPDATA%\ru.dorvex.app in the client).
  std::wstring profile_folder;
  // Added to every page at document creation, before the page's own scripts.
  std::string bridge_script;
  // A message a page posted, as JSON text, with the label of its window and the page's address
  // (of any origin: the receiver refuses foreign pages). `reply` posts JSON text back to that
  // window's page; main thread only.
  std::function<void(std::string_view label, const std::string& source, const std::string& message,
                     std::function<void(const std::string& json)> reply)>
      on_message;
  // A new window a page asked for (window.open, target=_blank): never opened here.
  std::function<void(const std::string& address)> open_external;
  // Dev tools and the default context menus: the dev build only.
  bool dev_tools = false;
  // Called once: every window has its view and its page is on its way, or start-up failed
  // with the text of what is missing.
  std::function<void(const Status&)> on_ready;
  // The process ends when the last window is destroyed; tests keep their loop instead.
  bool quit_with_last_window = true;
};

class WebView2Host {
 public:
  // Starts creating the environment and the windows; the answer comes through on_ready.
  static Result<std::unique_ptr<WebView2Host>> start(
      webview2::CreateEnvironmentWithOptions create_environment, WebView2HostOptions options);
  ~WebView2Host();
  WebView2Host(const WebView2Host&) = delete;
  WebView2Host& operator=(const WebView2Host&) = delete;

  HWND window(std::string_view label) const;
  // Posts JSON text to the page of `label`'s window. Fails when there is no such view.
  Status post(std::string_view label, const std::string& json);
  // Runs a script in the page of `label`'s window without waiting for it; no view, nothing runs.
  void evaluate_script(std::string_view label, const std::string& script);
  // The labels of the windows that exist now, hidden or not.
  std::vector<std::string> window_labels() const;
  Status show(std::string_view label);
  Status hide(std::string_view label);
  // Logical pixels, scaled by the window's monitor.
  Status set_size(std::string_view label, double width, double height);
  // Physical pixels of the desktop.
  Status set_position(std::string_view label, int x, int y);
  // The full size of the window's monitor in physical pixels.
  Result<SIZE> monitor_size(std::string_view label);
  // Starts the system's move loop for the window, as a press on its caption would.
  Status start_drag(std::string_view label);
  // Runs `work` on the main thread's loop; fails when the loop is gone. Any thread.
  Status dispatch(std::function<void()> work);

  struct View;

 private:
  explicit WebView2Host(WebView2HostOptions options);
  void environment_ready(webview2::ICoreWebView2Environment* environment);
  Status create_window(const WindowDef& def, std::size_t index);
  void controller_ready(std::size_t index, webview2::ICoreWebView2Controller* controller);
  void finish(const Status& status);
  View* find(std::string_view label) const;

  WebView2HostOptions options_;
  webview2::ICoreWebView2Environment* environment_ = nullptr;
  std::vector<std::unique_ptr<View>> views_;
  HWND dispatcher_ = nullptr;
  std::size_t ready_ = 0;
  bool finished_ = false;
};

}  // namespace dorvex
