/*
 * Connects the pages' bridge to the WebView2 windows. A page posts a numbered message through the
 * script; handle_page_message takes the number off, gives the bridge the bare message and puts the
 * number back on the envelope, so that the page can resolve the promise waiting for it. What the
 * bridge asks of the windows in turn goes through WebView2BridgeHost, which passes it on to the
 * host it refers to.
 */
#include "host/platform/windows/webview2_bridge.h"

#include <utility>

#include "host/app_definition.h"
#include "host/opener.h"

namespace dorvex {

// Answers that match no waiting number (a page reloaded meanwhile) are dropped.
const std::string_view kWebView2PostMessage = R"js(((webview) => {
  let next = 0;
  const waiting = new Map();
  webview.addEventListener("message", (e) => {
    const data = e.data;
    if (!data || typeof data !== "object" || !waiting.has(data.id)) return;
    const resolve = waiting.get(data.id);
    waiting.delete(data.id);
    resolve(String(data.envelope));
  });
  return (message) => new Promise((resolve) => {
    const id = ++next;
    waiting.set(id, resolve);
    webview.postMessage({ id, message });
  });
})(window.chrome.webview))js";

WebView2BridgeHost::WebView2BridgeHost(WebView2Host& host)
    : host_(host), main_thread_(GetCurrentThreadId()) {}

std::vector<std::string> WebView2BridgeHost::window_labels() { return host_.window_labels(); }

void WebView2BridgeHost::evaluate_script(std::string_view window, const std::string& script) {
  host_.evaluate_script(window, script);
}

void WebView2BridgeHost::set_window_size(std::string_view window, double width, double height) {
  (void)host_.set_size(window, width, height);
}

void WebView2BridgeHost::drag_window(std::string_view window, int clicks) {
  if (clicks == 1) {
    (void)host_.start_drag(window);
    return;
  }
  const WindowDef* def = find_window_def(window);
  HWND handle = host_.window(window);
  if (clicks != 2 || def == nullptr || !def->resizable || handle == nullptr) return;
  ShowWindow(handle, IsZoomed(handle) ? SW_RESTORE : SW_MAXIMIZE);
}

Status WebView2BridgeHost::open_external(const std::string& address) {
  return open_with_default_handler(address);
}

// On the main thread fn has run to its end before this returns; from another thread it is handed
// to the host's dispatch and that call's status is returned.
Status WebView2BridgeHost::run_on_main(std::function<void()> fn) {
  if (GetCurrentThreadId() == main_thread_) {
    fn();
    return {};
  }
  return host_.dispatch(std::move(fn));
}

void handle_page_message(Bridge& bridge, std::string_view window, const std::string& source,
                         const std::string& message_json,
                         std::function<void(const std::string& json)> post) {
  // The false turns parse exceptions off: broken text gives a discarded value, which is no object,
  // so id stays null and the answer matches no waiting promise.
  const Json numbered = Json::parse(message_json, nullptr, false);
  Json id = nullptr;
  std::string message = "null";  // the bridge answers it as malformed
  if (numbered.is_object()) {
    if (auto found = numbered.find("id"); found != numbered.end()) id = *found;
    if (auto found = numbered.find("message"); found != numbered.end())
      message = found->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  bridge.handle_message(window, source, message,
                        [id = std::move(id), post = std::move(post)](const std::string& envelope) {
                          // Bytes that are not UTF-8 are replaced here instead of making dump
                          // throw inside the callback.
                          post(Json{{"id", id}, {"envelope", envelope}}.dump(
                              -1, ' ', false, Json::error_handler_t::replace));
                        });
}

}  // namespace dorvex
