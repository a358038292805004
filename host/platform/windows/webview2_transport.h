#pragma once
// How the page bridge's messages travel over WebView2. `chrome.webview.postMessage` has no answer
// of its own, so the page side numbers its messages, {"id":N,"message":M}, and keeps a promise per
// number; the host hands M to the bridge and posts the answer envelope back as
// {"id":N,"envelope":"..."}.
#include <functional>
#include <string>
#include <string_view>

#include "host/bridge.h"

namespace dorvex {

// The page-side transport for bridge_script(): a function that posts one message and resolves
// with the answer envelope's text.
extern const std::string_view kWebView2PostMessage;

// One numbered message from the page in `window`: the bridge answers it through `post`, which
// gets the numbered answer as JSON text.
void handle_page_message(Bridge& bridge, std::string_view window, const std::string& source,
                         const std::string& message_json,
                         std::function<void(const std::string& json)> post);

}  // namespace dorvex
