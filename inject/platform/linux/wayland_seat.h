#pragma once
// A connection of the paste's own to the Wayland compositor: the first seat, the globals the
// wlroots paste needs, the seat keyboard's keymap, and a main-loop watch that dispatches events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;

namespace dorvex::inject {

class WaylandSeat {
 public:
  // Connects to `name` (empty: $WAYLAND_DISPLAY) and learns the globals; null when there is no
  // compositor or it offers no seat.
  static std::unique_ptr<WaylandSeat> connect(const std::string& name);
  ~WaylandSeat();
  WaylandSeat(const WaylandSeat&) = delete;
  WaylandSeat& operator=(const WaylandSeat&) = delete;

  wl_display* display() const { return display_; }
  wl_seat* seat() const { return seat_; }
  // Null where the compositor does not offer them.
  zwlr_data_control_manager_v1* data_control() const { return data_control_; }
  std::uint32_t data_control_version() const { return data_control_version_; }
  zwp_virtual_keyboard_manager_v1* virtual_keyboards() const { return virtual_keyboards_; }
  // The keymap of the seat's keyboard (XKB text); empty when the seat has no keyboard.
  const std::string& seat_keymap() const { return seat_keymap_; }

  // Sends what is queued; false once the connection has failed.
  bool flush();
  // Waits for the compositor to have handled every request sent so far, dispatching events.
  bool roundtrip();
  // Dispatches events, without the main loop, until `done` or `deadline`; `pump` (may be empty)
  // moves the caller's own pipes along in between.
  void dispatch_until(const std::function<bool()>& done,
                      std::chrono::steady_clock::time_point deadline,
                      const std::function<void()>& pump);
  bool failed() const;

 private:
  WaylandSeat() = default;
  friend struct WaylandSeatListeners;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  zwlr_data_control_manager_v1* data_control_ = nullptr;
  std::uint32_t data_control_version_ = 0;
  zwp_virtual_keyboard_manager_v1* virtual_keyboards_ = nullptr;
  std::string seat_keymap_;
  unsigned watch_ = 0;
};

}  // namespace dorvex::inject
