#pragma once
#include <memory>
#include <vector>

#include "common/app_handle.h"
#include "host/bridge.h"
#include "inject/paste.h"

namespace dorvex {

// The host's five commands, one row each, for the bridge's table. `app` may be filled in after
// the table is made (the host that the handle refers to is built from the table); the handlers
// only read it when they run. `paste` outlives the table.
std::vector<Command> host_commands(std::shared_ptr<const AppHandle> app, Paste& paste);

}  // namespace dorvex
