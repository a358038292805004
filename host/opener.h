#pragma once
// Opening an address with the system's default handler (the default browser for web addresses).
#include <string>

#include "common/result.h"

namespace dorvex {

// Hands `address` as one argument to the desktop's default handler for its scheme; no shell sees
// it. Fails with a text when no handler is registered or it cannot be started. Returns once the
// handler is started, without waiting for it.
Status open_with_default_handler(const std::string& address);

}  // namespace dorvex
