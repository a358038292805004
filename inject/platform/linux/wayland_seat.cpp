/*
 * Opens a Wayland connection and collects what the compositor announces on it. Connecting
 * registers the listeners and makes blocking round trips, during which the callbacks fill the
 * seat's fields; after that a GLib watch dispatches events whenever the main loop runs. Callers
 * that cannot rely on the main loop use the round trip or the deadline-bound dispatch instead. The
 * listeners and the watch hold the seat's raw address, so the destructor removes the watch before
 * it takes the connection down.
 */
#include "inject/platform/linux/wayland_seat.h"

#include <glib-unix.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace dorvex::inject {

// Wayland's listeners are C callbacks with a data pointer: they reach the seat's members here.
struct WaylandSeatListeners {
  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) noexcept {
    auto& s = *static_cast<WaylandSeat*>(data);
    // Only the first seat announced is bound; later ones are ignored.
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && s.seat_ == nullptr) {
      // Binding above the announced version is a protocol error, hence the minimum: an offer of 8
      // is bound as 5, an offer of 3 as 3.
      s.seat_ = static_cast<wl_seat*>(
          wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
      wl_seat_add_listener(s.seat_, &seat_listener, &s);
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
      // The bound version is kept, not the announced one, because callers read it to learn whether
      // the primary selection is available.
      s.data_control_version_ = std::min(version, 2u);
      s.data_control_ = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
          registry, name, &zwlr_data_control_manager_v1_interface, s.data_control_version_));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
      s.virtual_keyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
  }
  // libwayland aborts when an event arrives for a null listener entry, so events of no interest
  // still need an empty function, here and below.
  static void global_remove(void*, wl_registry*, std::uint32_t) noexcept {}

  static void capabilities(void* data, wl_seat* seat, std::uint32_t caps) noexcept {
    auto& s = *static_cast<WaylandSeat*>(data);
    // Capabilities can be announced again; the null test keeps a second keyboard object from
    // replacing the first.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && s.keyboard_ == nullptr) {
      s.keyboard_ = wl_seat_get_keyboard(seat);
      wl_keyboard_add_listener(s.keyboard_, &keyboard_listener, &s);
    }
  }
  static void seat_name(void*, wl_seat*, const char*) noexcept {}

  static void keymap(void* data, wl_keyboard*, std::uint32_t format, int fd,
                     std::uint32_t size) noexcept {
    auto& s = *static_cast<WaylandSeat*>(data);
    // A size of 1 has room for the terminating zero only, so there would be no keymap text to
    // take.
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 1) {
      void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        const char* text = static_cast<const char*>(map);
        // strnlen leaves out the terminator and stays within the mapping even if there is none. A
        // later keymap event replaces the text.
        s.seat_keymap_.assign(text, strnlen(text, size));
        munmap(map, size);
      }
    }
    // The descriptor belongs to the receiver, so it is closed on every path, including an unknown
    // format or a failed mapping.
    close(fd);
  }
  static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) noexcept {}
  static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) noexcept {}
  static void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                  std::uint32_t) noexcept {}
  static void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t, std::uint32_t) noexcept {}
  static void repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) noexcept {}

  static gboolean readable(gint, GIOCondition condition, gpointer data) noexcept {
    auto& s = *static_cast<WaylandSeat*>(data);
    if ((condition & (G_IO_ERR | G_IO_HUP)) != 0 || wl_display_dispatch(s.display_) < 0) {
      // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared first; otherwise the
      // destructor would try to remove a source that no longer exists.
      s.watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  // libwayland keeps the pointer to a listener rather than a copy, so these tables need static
  // storage.
  static constexpr wl_registry_listener registry_listener{global, global_remove};
  static constexpr wl_seat_listener seat_listener{capabilities, seat_name};
  static constexpr wl_keyboard_listener keyboard_listener{keymap, enter,     leave,
                                                          key,    modifiers, repeat_info};
};

std::unique_ptr<WaylandSeat> WaylandSeat::connect(const std::string& name) {
  wl_display* display = wl_display_connect(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return nullptr;
  std::unique_ptr<WaylandSeat> s(new WaylandSeat);
  // Set before any further return: the destructor uses display_ without a test, and it is what
  // disconnects when a step below fails.
  s->display_ = display;
  s->registry_ = wl_display_get_registry(display);
  wl_registry_add_listener(s->registry_, &WaylandSeatListeners::registry_listener, s.get());
  // The first round trip brings the globals, the second the seat's capabilities, the third the
  // keyboard's keymap.
  for (int i = 0; i < 3; ++i) {
    if (wl_display_roundtrip(display) < 0) return nullptr;
  }
  if (s->seat_ == nullptr) return nullptr;
  // Added only after the round trips, so a failed connection never leaves a source behind that
  // points to a destroyed seat.
  s->watch_ = g_unix_fd_add(wl_display_get_fd(display),
                            static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                            WaylandSeatListeners::readable, s.get());
  return s;
}

WaylandSeat::~WaylandSeat() {
  if (watch_ != 0) g_source_remove(watch_);
  if (keyboard_ != nullptr) wl_keyboard_destroy(keyboard_);
  if (data_control_ != nullptr) zwlr_data_control_manager_v1_destroy(data_control_);
  if (virtual_keyboards_ != nullptr) zwp_virtual_keyboard_manager_v1_destroy(virtual_keyboards_);
  if (seat_ != nullptr) wl_seat_destroy(seat_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  // Sends the destroy requests queued above before the socket closes. The proxies have to be
  // destroyed while the display still exists.
  wl_display_flush(display_);
  wl_display_disconnect(display_);
}

// EAGAIN means the socket is full for now; the rest stays queued for a later flush, so it does not
// count as a failure.
bool WaylandSeat::flush() { return wl_display_flush(display_) >= 0 || errno == EAGAIN; }

bool WaylandSeat::roundtrip() { return wl_display_roundtrip(display_) >= 0; }

bool WaylandSeat::failed() const { return wl_display_get_error(display_) != 0; }

// Returns nothing about the outcome: `done`, the deadline and a broken connection all end it
// alike, so the caller has to test its own condition afterwards.
void WaylandSeat::dispatch_until(const std::function<bool()>& done,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::function<void()>& pump) {
  using namespace std::chrono;
  while (!done() && !failed()) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return;
    if (wl_display_dispatch_pending(display_) < 0) return;
    // Requests must leave before the wait below, or the compositor could not answer them.
    wl_display_flush(display_);
    if (done()) return;
    if (pump) pump();
    if (done()) return;
    // A nonzero result means events are already queued, so the loop goes round to dispatch them
    // instead of sleeping on the socket.
    if (wl_display_prepare_read(display_) != 0) continue;
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    // The wait is capped at 10 ms so that `pump` and `done` get their turn even when the
    // compositor is silent: with 500 ms left it waits 10, with 3 left it waits 3.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 10))) > 0) {
      if (wl_display_read_events(display_) < 0) return;
    } else {
      // A prepared read must be either carried out or cancelled, or other readers of this display
      // would block.
      wl_display_cancel_read(display_);
    }
  }
}

}  // namespace dorvex::inject
