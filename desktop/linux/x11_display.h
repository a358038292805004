#pragma once
// The client's X connection as the capabilities pass it around, without Xlib's macros (which
// rename Status, Bool and None in every file that sees them); desktop/linux/x11_connection.h has
// the class itself.
#include <memory>
#include <string>

namespace dorvex {

class X11Connection;

// The connection to `display_name` (empty: $DISPLAY); null when the display cannot be opened.
std::shared_ptr<X11Connection> connect_x11(const std::string& display_name);

}  // namespace dorvex
