#include "inject/platform/linux/x11_focus.h"

#include "inject/platform/linux/xlib.h"

namespace dorvex::inject {

WindowClass focused_window_class(X11Connection& connection) {
  Display* display = connection.display();
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  connection.sync_errors();  // only errors of the search count below
  for (Window w = focus; w != None && w != PointerRoot && w != root;) {
    XClassHint hint{};
    if (XGetClassHint(display, w, &hint) != 0) {
      WindowClass out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      return out;
    }
    Window parent = None, found_root = None;
    Window* children = nullptr;
    unsigned count = 0;
    // A window that went away meanwhile only ends the search.
    if (XQueryTree(display, w, &found_root, &parent, &children, &count) == 0 ||
        connection.sync_errors() != 0) {
      break;
    }
    if (children) XFree(children);
    w = parent;
  }
  connection.sync_errors();
  return {};
}

}  // namespace dorvex::inject
