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

bool focus_on_no_application(X11Connection& connection) {
  Display* display = connection.display();
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  if (focus == None || focus == PointerRoot || focus == root) return true;
  const Atom type_property = connection.atom("_NET_WM_WINDOW_TYPE");
  const Atom desktop = connection.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  connection.sync_errors();
  for (Window w = focus; w != None && w != root;) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, type_property, 0, 8, False, XA_ATOM, &actual, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      bool is_desktop = false;
      if (format == 32)
        for (unsigned long i = 0; i < count; ++i)
          is_desktop = is_desktop || reinterpret_cast<const Atom*>(data)[i] == desktop;
      XFree(data);
      connection.sync_errors();
      return is_desktop;
    }
    Window parent = None, found_root = None;
    Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(display, w, &found_root, &parent, &children, &n) == 0 ||
        connection.sync_errors() != 0)
      break;
    if (children) XFree(children);
    w = parent;
  }
  connection.sync_errors();
  return false;
}

}  // namespace dorvex::inject
