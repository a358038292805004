#pragma once
#include <string>
#include <vector>

#include "common/app_handle.h"
#include "host/bridge.h"

namespace dorvex {

// Runs a host command's body with its decoded arguments (in table order).
CommandAnswer run_command(const CommandSpec& command, const std::vector<std::string>& args,
                          const AppHandle& app);

}  // namespace dorvex
