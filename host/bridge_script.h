#pragma once
#include <string>
#include <string_view>

#include "host/bridge.h"

namespace dorvex {
// The page-side bridge (`hostBridge`, the drag region, the link handler), installed into every
// page before its own scripts. `post_message` is the webview's transport: a script expression
// for a function that sends one message object to the host and returns a promise of the answer
// envelope's text. `features` become `hostBridge.features`, known to the page from its start.
std::string bridge_script(std::string_view page_origin, bool dev_console,
                          std::string_view post_message, HostFeatures features);
}  // namespace dorvex
