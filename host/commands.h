#pragma once
#include <string>
#include <vector>

#include "common/app_handle.h"
#include "host/bridge.h"

namespace dorvex {

// Runs a host command's body with its decoded arguments (in table order) and hands its answer
// to `answer`: `inject_text` later from the main loop, the others before returning.
void run_command(const CommandSpec& command, const std::vector<std::string>& args,
                 const AppHandle& app, const CommandReply& answer);

}  // namespace dorvex
