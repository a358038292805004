/*
 * Injects nothing: each call returns a failed Status with a message.
 */
#include "inject/inject_text.h"

namespace dorvex {
Status inject_text(const std::string&) { return fail("inject_text is not available yet"); }
}  // namespace dorvex
