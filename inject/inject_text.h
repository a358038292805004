#pragma once
#include <string>

#include "common/result.h"

namespace dorvex {

// Pastes `text` into the focused application through the clipboard and Ctrl+V, then restores
// the clipboard's earlier text. Runs on the main thread and holds it for about 50 ms. Fails
// with exactly one failure text of the clipboard or input facility.
Status inject_text(const std::string& text);

// For the moment before the process ends (main thread): a restore that is still pending is done
// now, and where the platform's clipboard lives in the process, a text it owns there is handed
// to the desktop's clipboard manager if one runs. Returns within about two seconds.
void keep_clipboard_at_exit();

}  // namespace dorvex
