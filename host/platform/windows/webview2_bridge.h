#pragma once
// The page bridge over WebView2. `chrome.webview.postMessage` has no answer of its own, so the
// page side numbers its messages, {"id":N,"message":M}, and keeps a promise per number; the host
// hands M to the bridge and posts the answer envelope back as {"id":N,"envelope":"..."}.
#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/bridge.h"
#include "host/platform/windows/webview2_host.h"

namespace dorvex {

// The page-side transport for bridge_script(): a function that posts one message and resolves
// with the answer envelope's text.
extern const std::string_view kWebView2PostMessage;

// The page draws its own orb; the collector's nudge is for WebKitGTK alone.
inline constexpr HostFeatures kWebView2Features{};

// What the bridge asks of the toolkit, done by the WebView2 host. Made on the main thread; the
// host outlives it.
class WebView2BridgeHost final : public BridgeHost {
 public:
  explicit WebView2BridgeHost(WebView2Host& host);

  HostFeatures features() const override { return kWebView2Features; }

  std::vector<std::string> window_labels() override;
  void evaluate_script(std::string_view window, const std::string& script) override;
  void set_window_size(std::string_view window, double width, double height) override;
  void drag_window(std::string_view window, int clicks) override;
  Status open_external(const std::string& address) override;
  Status run_on_main(std::function<void()> fn) override;

 private:
  WebView2Host& host_;
  DWORD main_thread_;
};

// One numbered message from the page in `window`: the bridge answers it through `post`, which
// gets the numbered answer as JSON text.
void handle_page_message(Bridge& bridge, std::string_view window, const std::string& source,
                         const std::string& message_json,
                         std::function<void(const std::string& json)> post);

}  // namespace dorvex
