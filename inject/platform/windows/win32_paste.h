#pragma once
// The paste on Windows: the clipboard through the Win32 clipboard API, owned by a message-only
// window of the thread that makes the paste, and the chord through SendInput.
#include <memory>

#include "inject/paste.h"

namespace dorvex::inject {

// Call on the main thread, whose message loop then runs the paste's timers and the clipboard's
// rendering requests.
std::unique_ptr<Paste> create_win32_paste();

}  // namespace dorvex::inject
