#pragma once
#include <string>

#include "common/result.h"

namespace dorvex {

// Pastes `text` into the focused application through the clipboard and Ctrl+V, then restores
// the clipboard's earlier text. Runs on the main thread and holds it for the 50 ms pause before
// Ctrl+V plus the time the clipboard's owner takes to hand over its earlier text: with a slow
// owner up to about a second more (the X11 backend's read limit). Fails with exactly one failure
// text of the clipboard or input facility.
Status inject_text(const std::string& text);

}  // namespace dorvex
