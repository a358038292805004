#pragma once
#include <vector>

#include "host/bridge.h"

namespace dorvex {

// The rows every host gives its pages for their own window: open_external, set_window_size,
// show_orb and announce. They ask the toolkit host through CommandCall::host; host_commands() ends
// with them.
std::vector<Command> page_service_commands();

}  // namespace dorvex
