#pragma once
// The WM_CLASS of the window that has the keyboard focus.
#include <string>

#include "desktop/linux/x11_connection.h"

namespace dorvex::inject {

struct WindowClass {
  std::string instance;
  std::string window_class;
};

// The focus often sits on a child of the application's top-level window, which alone carries
// WM_CLASS: the search goes up the tree. Empty names when nothing has the focus or no window on
// the way has a class.
WindowClass focused_window_class(X11Connection& connection);

// Whether the keyboard focus is on no application: on nothing, on the root window, on the window
// manager's own window (where Openbox and others put it when no application is left), or on the
// desktop's own window (_NET_WM_WINDOW_TYPE_DESKTOP, the icons a file manager draws).
bool focus_on_no_application(X11Connection& connection);

}  // namespace dorvex::inject
