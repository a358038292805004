#pragma once
// The Linux opener with the handler's environment adjusted: the client runs with settings meant
// for its own WebKit processes, which a browser it opens must not inherit.
#include <span>
#include <string>

#include "common/result.h"
#include "host/opener.h"
#include "host/platform/linux/startup_environment.h"

namespace dorvex {

// As open_with_default_handler(address), with `changes` made to the environment the handler
// starts with (StartupEnvironment::for_opened_programs).
Status open_with_default_handler(const std::string& address, std::span<const EnvChange> changes);

}  // namespace dorvex
