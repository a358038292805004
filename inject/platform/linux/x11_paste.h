#pragma once
// The paste on an X11 display: the CLIPBOARD (and PRIMARY for the xterm family) owned through the
// client's X connection, the chord through XTest, the chord chosen by the focused window's class.
#include <memory>

#include "desktop/linux/x11_display.h"
#include "inject/paste.h"

namespace dorvex::inject {

// On `connection` (shared with the hotkey hook). Where the display could not be opened (null),
// the paste still exists and every call fails with the clipboard's text.
std::unique_ptr<Paste> create_x11_paste(std::shared_ptr<X11Connection> connection);

}  // namespace dorvex::inject
