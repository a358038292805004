#pragma once
#include <string>

#include "common/result.h"

namespace dorvex {

// Pastes `text` into the focused application through the clipboard and Ctrl+V, then restores
// the clipboard's earlier text. Runs on the main thread and holds it for about 50 ms. Fails
// with exactly one failure text of the clipboard or input facility.
Status inject_text(const std::string& text);

}  // namespace dorvex
