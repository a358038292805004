#include "desktop/linux/x11_connection.h"

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace dorvex {
namespace {

// Xlib's error handler is process-wide, gets no user pointer, and GDK installs its own: each
// connection of ours registers here where its errors are recorded, and errors on any other
// display go on to the handler that was there before. This is the one state Xlib forces on us.
struct ErrorRoutes {
  std::mutex mutex;
  std::vector<std::pair<Display*, int*>> routes;
  XErrorHandler previous = nullptr;
};

// Never destroyed: a connection held by a static may close after the statics of this file.
ErrorRoutes& error_routes() {
  static auto* routes = new ErrorRoutes;
  return *routes;
}

int on_x_error(Display* display, XErrorEvent* error) noexcept {
  ErrorRoutes& all = error_routes();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(all.mutex);
    for (auto& [d, first_error] : all.routes) {
      if (d != display) continue;
      if (*first_error == 0) *first_error = error->error_code;
      return 0;
    }
    previous = all.previous;
  }
  return previous ? previous(display, error) : 0;
}

void route_errors(Display* display, int* first_error) {
  ErrorRoutes& all = error_routes();
  std::lock_guard lock(all.mutex);
  if (all.routes.empty()) all.previous = XSetErrorHandler(on_x_error);
  all.routes.emplace_back(display, first_error);
}

void stop_routing_errors(Display* display) {
  ErrorRoutes& all = error_routes();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.routes, [display](const auto& route) { return route.first == display; });
  if (all.routes.empty()) XSetErrorHandler(all.previous);
}

struct XEventSource {
  GSource base;
  X11Connection* connection;
  gpointer fd_tag;
};

gboolean source_prepare(GSource* source, gint* timeout) noexcept {
  *timeout = -1;
  return XPending(reinterpret_cast<XEventSource*>(source)->connection->display()) > 0;
}

gboolean source_check(GSource* source) noexcept {
  auto* s = reinterpret_cast<XEventSource*>(source);
  return (g_source_query_unix_fd(source, s->fd_tag) & G_IO_IN) != 0 ||
         XPending(s->connection->display()) > 0;
}

gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) noexcept {
  reinterpret_cast<XEventSource*>(source)->connection->dispatch_pending(
      X11Connection::kEventsPerTurn);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_source_funcs = {source_prepare, source_check, source_dispatch,
                               nullptr,        nullptr,      nullptr};

}  // namespace

std::shared_ptr<X11Connection> connect_x11(const std::string& display_name) {
  return X11Connection::open(display_name.empty() ? nullptr : display_name.c_str());
}

std::unique_ptr<X11Connection> X11Connection::open(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return nullptr;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display) {
  route_errors(display_, &first_error_);

  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent,
                          InputOnly, CopyFromParent, CWEventMask, &attributes);
  time_property_ = atom("DORVEX_TIMESTAMP");

  source_ = g_source_new(&g_source_funcs, sizeof(XEventSource));
  auto* s = reinterpret_cast<XEventSource*>(source_);
  s->connection = this;
  s->fd_tag = g_source_add_unix_fd(source_, ConnectionNumber(display_), G_IO_IN);
  g_source_attach(source_, nullptr);
}

X11Connection::~X11Connection() {
  g_source_destroy(source_);
  g_source_unref(source_);
  XDestroyWindow(display_, window_);
  XSync(display_, False);  // its errors are still ours
  stop_routing_errors(display_);
  XCloseDisplay(display_);
}

X11Connection::HandlerId X11Connection::add_event_handler(
    std::function<void(XEvent&)> handler, std::function<bool(const XEvent&)> urgent) {
  handlers_.push_back({++handler_ids_, std::move(handler), std::move(urgent)});
  return handler_ids_;
}

void X11Connection::remove_event_handler(HandlerId id) {
  std::erase_if(handlers_, [id](const Handler& h) { return h.id == id; });
}

bool X11Connection::is_urgent(const XEvent& event) const {
  return std::any_of(handlers_.begin(), handlers_.end(),
                     [&event](const Handler& h) { return h.urgent && h.urgent(event); });
}

void X11Connection::dispatch_urgent() {
  // The predicate runs inside Xlib: it only looks at the event.
  const auto pick = [](Display*, XEvent* event, XPointer self) -> Bool {
    return reinterpret_cast<const X11Connection*>(self)->is_urgent(*event) ? True : False;
  };
  XEvent event;
  while (XCheckIfEvent(display_, &event, pick, reinterpret_cast<XPointer>(this))) handle(event);
}

void X11Connection::dispatch_pending(std::size_t limit) {
  dispatch_urgent();
  for (std::size_t done = 0; done < limit && XPending(display_) > 0; ++done) {
    XEvent event;
    XNextEvent(display_, &event);
    handle(event);
  }
}

void X11Connection::dispatch_mapping_changes() {
  XEvent event;
  while (XCheckTypedEvent(display_, MappingNotify, &event)) handle(event);
}

bool X11Connection::dispatch_until(const std::function<bool()>& done, Deadline deadline) {
  for (;;) {
    while (!done() && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    if (done()) return true;
    if (!wait_for_input(deadline)) return false;
  }
}

bool X11Connection::wait_for_input(Deadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{ConnectionNumber(display_), POLLIN, 0};
  poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  return true;
}

void X11Connection::handle(XEvent& event) {
  // Keeps XKeysymToKeycode in step with a changed keyboard layout.
  if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  // A handler may add or remove others: each is looked up by its id when its turn comes.
  std::vector<HandlerId> ids;
  ids.reserve(handlers_.size());
  for (const Handler& h : handlers_) ids.push_back(h.id);
  for (HandlerId id : ids) {
    auto it = std::find_if(handlers_.begin(), handlers_.end(),
                           [id](const Handler& h) { return h.id == id; });
    if (it != handlers_.end()) it->handle(event);
  }
}

std::optional<XEvent> X11Connection::wait_for(const std::function<bool(const XEvent&)>& match,
                                              Deadline deadline) {
  for (;;) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (match(event)) return event;
      handle(event);
    }
    if (!wait_for_input(deadline)) return std::nullopt;
  }
}

std::optional<Time> X11Connection::server_time() {
  XChangeProperty(display_, window_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Only our own property change is taken: whatever else arrives meanwhile (another client's
  // flood of requests) stays queued for the main loop, which answers a few a turn; the hook's
  // keys, whose grab holds the keyboard, are answered at once.
  const auto ours = [](Display*, XEvent* e, XPointer self) -> Bool {
    const auto* connection = reinterpret_cast<const X11Connection*>(self);
    return e->type == PropertyNotify && e->xproperty.window == connection->window_ &&
                   e->xproperty.atom == connection->time_property_
               ? True
               : False;
  };
  for (;;) {
    dispatch_urgent();
    XEvent event;
    if (XCheckIfEvent(display_, &event, ours, reinterpret_cast<XPointer>(this)))
      return event.xproperty.time;
    if (!wait_for_input(deadline)) return std::nullopt;
  }
}

int X11Connection::sync_errors() {
  XSync(display_, False);
  std::lock_guard lock(error_routes().mutex);
  return std::exchange(first_error_, 0);
}

}  // namespace dorvex
