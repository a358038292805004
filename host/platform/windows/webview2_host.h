#pragma once
// The desktop webview host on Windows: one top-level window per row of the window table, each
// with a WebView2 view, on the main thread's message loop. It serves the pages from memory at the
// client's own origin, adds the bridge script before each page's own, carries the page bridge's
// messages between the views and the bridge it owns, and does the window work the bridge and the
// application handle ask for.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/desktop_host.h"
#include "host/platform/windows/webview2_abi.h"
#include "host/platform/windows/uia_announcer.h"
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

// How much larger Windows' text size (100 to 225 percent) makes text: 2 at 200 %.
constexpr double text_scale_of_percent(unsigned long percent) {
  return percent <= 100 ? 1.0 : static_cast<double>(percent < 225 ? percent : 225) / 100.0;
}

class WebView2Host final : public DesktopHost {
 public:
  // Builds the bridge from the options' commands and the host's message window. Call on the main
  // thread, apartment-threaded COM initialised.
  static Result<std::shared_ptr<WebView2Host>> create(HostOptions options);
  ~WebView2Host() override;

  // Starts creating the environment and then every window of the table in order; the outcome
  // comes through on_ready. Fails at once when the environment cannot even be asked for.
  Status create_windows(const EnvironmentFactory& create_environment);
  HWND window(std::string_view label) const;

  // It says the pages' words through UI Automation (uia_announcer.h).
  HostFeatures features() const override { return {.announces = true}; }
  void announce(std::string_view label, std::string_view text, bool urgent) override;
  // Says through `announcer` instead of the system's UI Automation (a test's stand-in).
  void use_announcer(UiaAnnouncer announcer) { announcer_ = std::move(announcer); }

  std::vector<std::string> window_labels() override;
  void evaluate_script(std::string_view label, const std::string& script) override;
  // Logical pixels, scaled by the window's monitor.
  void set_window_size(std::string_view label, double width, double height) override;
  void drag_window(std::string_view label, int clicks) override;

  struct View;  // one top-level window with its view

 private:
  explicit WebView2Host(HostOptions options);
  void environment_ready(webview2::ICoreWebView2Environment* environment);
  Status create_window(const WindowDef& def, std::size_t index);
  // A window's view has come: set up in the steps below, then its page is loaded.
  void controller_ready(std::size_t index, webview2::ICoreWebView2Controller* controller);
  void configure_view(View& view);
  void serve_pages(webview2::ICoreWebView2* webview);
  void apply_page_policy(View& view);
  void carry_messages(View& view);
  void load_after_bridge_script(std::size_t index);
  void window_destroyed(View& view);
  View* find(std::string_view label) const;
  // Posts JSON text to the page of `label`'s window. Fails when there is no such view.
  Status post(std::string_view label, const std::string& json);

  void text_scale_changed();

  bool post_to_loop(std::function<void()> fn) override;
  void quit_loop() override;
  bool window_exists(std::string_view label) const override { return find(label) != nullptr; }
  Status hide(std::string_view label) override;
  Status show(std::string_view label) override;
  std::optional<MonitorSize> monitor_of(std::string_view label) override;
  Status move_to(std::string_view label, int x, int y) override;
  Status begin_drag(std::string_view label) override;

  friend struct HostWindowProcedures;

  webview2::ICoreWebView2Environment* environment_ = nullptr;
  std::vector<std::unique_ptr<View>> views_;
  std::size_t live_windows_ = 0;
  // The target of everything other threads post to the main loop.
  HWND dispatcher_ = nullptr;
  std::size_t ready_ = 0;
  UiaAnnouncer announcer_ = UiaAnnouncer::from_system();
  // Windows' text size, read at the start and at each change of a setting.
  double text_scale_ = 1;
};

}  // namespace dorvex
