/*
 * Matches each answer to its page message by number: the script keeps a promise's resolver under
 * the number it sends, and the host returns the bridge's envelope with that number, which settles
 * the promise.
 */
#include "host/platform/windows/webview2_transport.h"

#include <utility>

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

void handle_page_message(Bridge& bridge, std::string_view window, const std::string& source,
                         const std::string& message_json,
                         std::function<void(const std::string& json)> post) {
  // With exceptions off, unparsable text yields a discarded value, which is no object, so it goes
  // on with a null id like a bare array would.
  const Json numbered = Json::parse(message_json, nullptr, false);
  Json id = nullptr;
  std::string message = "null";  // the bridge answers it as malformed
  if (numbered.is_object()) {
    if (auto found = numbered.find("id"); found != numbered.end()) id = *found;
    if (auto found = numbered.find("message"); found != numbered.end())
      message = found->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // The callback owns id and post, so it stays usable after this function returns.
  bridge.handle_message(window, source, message,
                        [id = std::move(id), post = std::move(post)](const std::string& envelope) {
                          // The envelope travels as a JSON string, not as nested JSON; invalid
                          // UTF-8 is replaced, where a strict dump would throw.
                          post(Json{{"id", id}, {"envelope", envelope}}.dump(
                              -1, ' ', false, Json::error_handler_t::replace));
                        });
}

}  // namespace dorvex
