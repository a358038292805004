#include "host/page_policy.h"

#include "host/app_definition.h"
#include "host/bridge.h"

namespace dorvex {

bool allow_navigation(std::string_view address, bool page_released) {
  if (page_released && address == "about:blank") return true;
  return is_own_origin(address);
}

std::string new_window_address(std::string_view address) {
  // The own pages are no web address: on Windows their origin is http, which a browser would open.
  if (is_own_origin(address) || !is_openable_address(address)) return {};
  return std::string(address);
}

bool allow_permission(std::string_view page_address, Permission asked) {
  if (!is_own_origin(page_address)) return false;
  return asked == Permission::microphone || asked == Permission::device_list;
}

}  // namespace dorvex
