#pragma once
// The paste on an X11 display: the CLIPBOARD (and PRIMARY for the xterm family) owned through a
// connection of its own, the chord through XTest, the chord chosen by the focused window's class.
#include <memory>
#include <string>

#include "inject/paste.h"

namespace dorvex::inject {

// Connects to `display_name` (the display the client's windows are on). Where the display cannot
// be opened the paste still exists and every call fails with the clipboard's text.
std::unique_ptr<Paste> create_x11_paste(const std::string& display_name);

}  // namespace dorvex::inject
