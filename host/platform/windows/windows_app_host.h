#pragma once
// The application handle's host on Windows: the WebView2 host's windows, reached from any thread.
// Work from another thread is posted to the main loop; window queries from there wait for it.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "common/app_handle.h"
#include "host/bridge.h"
#include "host/platform/windows/webview2_host.h"

namespace dorvex {

class WindowsAppHost final : public AppHost {
 public:
  // `host` and `bridge` live as long as the process; this is created on the main thread.
  WindowsAppHost(WebView2Host& host, Bridge& bridge);

  Status emit(std::string_view event, std::string_view payload_json) override;
  bool has_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Result<std::optional<MonitorSize>> current_monitor(std::string_view label) override;
  Status set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  Status start_dragging(std::string_view label) override;

 private:
  bool on_main_thread() const { return GetCurrentThreadId() == main_thread_; }
  Status on_main(std::function<Status()> work);

  WebView2Host& host_;
  Bridge& bridge_;
  DWORD main_thread_;
};

}  // namespace dorvex
