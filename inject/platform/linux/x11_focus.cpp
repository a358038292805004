#include "inject/platform/linux/x11_focus.h"

#include <optional>

#include "desktop/linux/xlib.h"

namespace dorvex::inject {
namespace {

// Visits the focused window and its ancestors below the root until `visit` answers; nullopt when
// nothing has the focus, the root has it, or no window on the way answered. The focus often sits
// on a child of the application's top-level window, which alone carries its properties.
template <typename T, typename Visit>
std::optional<T> from_focus_up(X11Connection& connection, Visit visit) {
  Display* display = connection.display();
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  connection.sync_errors();  // only errors of the search count below
  std::optional<T> found;
  for (Window w = focus; w != None && w != PointerRoot && w != root;) {
    found = visit(w);
    if (found) break;
    Window parent = None, found_root = None;
    Window* children = nullptr;
    unsigned count = 0;
    // A window that went away meanwhile only ends the search.
    if (XQueryTree(display, w, &found_root, &parent, &children, &count) == 0 ||
        connection.sync_errors() != 0)
      break;
    if (children) XFree(children);
    w = parent;
  }
  connection.sync_errors();
  return found;
}

// A window-valued property of `window`, or None.
Window window_property(X11Connection& connection, Window window, const char* name) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window value = None;
  if (XGetWindowProperty(connection.display(), window, connection.atom(name), 0, 1, False,
                         XA_WINDOW, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && count == 1) value = *reinterpret_cast<const Window*>(data);
    XFree(data);
  }
  return value;
}

}  // namespace

WindowClass focused_window_class(X11Connection& connection) {
  Display* display = connection.display();
  auto found = from_focus_up<WindowClass>(connection, [display](Window w) {
    std::optional<WindowClass> out;
    XClassHint hint{};
    if (XGetClassHint(display, w, &hint) != 0) {
      out = WindowClass{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return out;
  });
  return found.value_or(WindowClass{});
}

bool focus_on_no_application(X11Connection& connection) {
  Display* display = connection.display();
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  if (focus == None || focus == PointerRoot || focus == root) return true;
  // With no application left to focus, window managers such as Openbox focus a window of their
  // own: the one the root names as the manager's (_NET_SUPPORTING_WM_CHECK).
  const Window manager = window_property(connection, root, "_NET_SUPPORTING_WM_CHECK");
  if (manager != None && focus == manager) return true;
  const Atom type_property = connection.atom("_NET_WM_WINDOW_TYPE");
  const Atom desktop = connection.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  // The first window on the way up with a type says it.
  auto is_desktop = from_focus_up<bool>(connection, [&](Window w) {
    std::optional<bool> out;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, type_property, 0, 8, False, XA_ATOM, &actual, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      out = false;
      if (format == 32)
        for (unsigned long i = 0; i < count; ++i)
          out = *out || reinterpret_cast<const Atom*>(data)[i] == desktop;
      XFree(data);
    }
    return out;
  });
  return is_desktop.value_or(false);
}

}  // namespace dorvex::inject
