#pragma once
#include <memory>
#include <vector>

#include "common/app_handle.h"
#include "host/bridge.h"
#include "inject/paste.h"

namespace dorvex {

// The bridge's whole table: the host's five commands, one row each, then the page services
// (page_services.h). `app` may be filled in after the table is made (the host that the handle
// refers to is built from the table); the handlers only read it when they run. `paste` outlives
// the table.
std::vector<Command> host_commands(std::shared_ptr<const AppHandle> app, Paste& paste);

}  // namespace dorvex
