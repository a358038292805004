#pragma once
// The client's own connection to the X display the GTK host uses, shared by the hotkey hook and
// the paste, with one unmapped window that owns and requests selections. Its events are
// dispatched from the GLib main loop. Apart from GDK's, it keeps our synchronous waits out of
// GDK's event queue and our X errors out of GDK's: every error our requests cause is recorded
// here (sync_errors), none reaches another handler.
#include "desktop/linux/x11_display.h"
#include "desktop/linux/xlib.h"
#include <glib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dorvex {

class X11Connection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Connects to `display_name` (null: $DISPLAY) and attaches to the default main context;
  // null when the display cannot be opened.
  static std::unique_ptr<X11Connection> open(const char* display_name);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  Window window() const { return window_; }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  using HandlerId = std::uint64_t;
  // Adds a receiver of every event of this connection that no wait_for() has taken. Events that
  // `urgent` picks (if given) are dispatched ahead of all others at each turn: keys whose grab
  // keeps the keyboard frozen until they are answered must not queue behind another client's
  // flood of selection requests.
  HandlerId add_event_handler(std::function<void(XEvent&)> handler,
                              std::function<bool(const XEvent&)> urgent = nullptr);
  void remove_event_handler(HandlerId id);

  // Dispatches every urgent event that has arrived.
  void dispatch_urgent();

  // Per turn of the main loop: a flood of requests from another client must not keep the loop
  // (and with it the keyboard grab) from its other sources; the rest waits for the next turn.
  static constexpr std::size_t kEventsPerTurn = 8;

  // Dispatches the events that have already arrived, at most `limit` of them.
  void dispatch_pending(std::size_t limit = SIZE_MAX);

  // Dispatches the keyboard-mapping changes that have arrived and leaves every other event to the
  // main loop, which takes a few per turn: another client's flood waits its turns.
  void dispatch_mapping_changes();

  // Waits for an event that `match` accepts, dispatching the others meanwhile; nullopt when
  // `deadline` passes first.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& match,
                                 Deadline deadline);

  // Dispatches events as they arrive until `done` says so (true) or `deadline` passes (false).
  // For the end of the process, when the main loop no longer runs.
  bool dispatch_until(const std::function<bool()>& done, Deadline deadline);

  // A server timestamp for selection requests and ownership, taken from a property change
  // on our window; nullopt when the server does not answer in time.
  std::optional<Time> server_time();

  // Waits for the server to process every request so far; the first X error code they caused,
  // or 0.
  int sync_errors();

 private:
  explicit X11Connection(Display* display);
  void handle(XEvent& event);
  // Waits until the server has sent something or `deadline` passes (false, at once if past).
  bool wait_for_input(Deadline deadline);

  Display* display_;
  Window window_ = None;
  Atom time_property_ = None;
  // The first X error our requests caused since sync_errors() last looked.
  int first_error_ = 0;
  GSource* source_ = nullptr;
  struct Handler {
    HandlerId id;
    std::function<void(XEvent&)> handle;
    std::function<bool(const XEvent&)> urgent;
  };
  std::vector<Handler> handlers_;
  HandlerId handler_ids_ = 0;
  bool is_urgent(const XEvent& event) const;
};

}  // namespace dorvex
