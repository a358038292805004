#pragma once
#include <functional>
#include <string>

#include "host/result.h"

namespace dorvex {

// Pastes `text` into the focused application through the clipboard and Ctrl+V, then restores
// the clipboard's earlier text. Called on the main thread; `done` runs there with the outcome
// once the chord is sent: about 50 ms after the clipboard's earlier text arrived, which a slow
// clipboard owner may delay (the main loop runs meanwhile). Fails with exactly one failure text
// of the clipboard or input facility.
void inject_text(const std::string& text, std::function<void(Status)> done);

}  // namespace dorvex
