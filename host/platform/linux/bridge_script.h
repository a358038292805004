#pragma once
#include <string>
#include <string_view>

namespace dorvex {
// The page-side bridge installed into every page before its own scripts.
std::string bridge_script(std::string_view page_origin, bool dev_console);
}  // namespace dorvex
