#pragma once
#include <memory>

#include "common/result.h"
#include "host/tray.h"

namespace dorvex {

// The tray on Linux: a StatusNotifier item through Ayatana AppIndicator (an XEmbed icon where the
// desktop only has the older tray). Fails only when the icon cannot be made at all; where the
// desktop shows no tray the icon stays invisible and this still succeeds.
Result<std::unique_ptr<Tray>> create_appindicator_tray();

}  // namespace dorvex
