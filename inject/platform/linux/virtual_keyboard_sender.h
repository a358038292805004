#pragma once
// Keys through the compositor's virtual-keyboard protocol (wlroots compositors). The keyboard
// uploads a whole keymap, the seat's own where it has a keyboard, else the one xkbcommon compiles
// for the default rules: with a keymap of only the sent keys GTK 3 ignores the Ctrl+V.
#include <memory>
#include <string>

#include "inject/paste_sequence.h"
#include "inject/platform/linux/wayland_seat.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct zwp_virtual_keyboard_v1;

namespace dorvex::inject {

class VirtualKeyboardSender final : public KeySender {
 public:
  // `seat` may be null, or offer no virtual keyboards: nothing can be sent then (ready() false).
  explicit VirtualKeyboardSender(WaylandSeat* seat);
  ~VirtualKeyboardSender() override;
  VirtualKeyboardSender(const VirtualKeyboardSender&) = delete;
  VirtualKeyboardSender& operator=(const VirtualKeyboardSender&) = delete;

  bool ready() const { return keyboard_ != nullptr; }
  // The keysym of `ch`.
  std::optional<std::uint32_t> key_for(char32_t ch) override;
  // The evdev code of the key that gives the keysym in the keymap's first layout, else in any.
  std::optional<std::uint32_t> scan_code(std::uint32_t keysym) override;
  std::size_t send(std::span<const KeyEvent> events) override;
  std::string refusal_text() const override {
    return "simulating input failed: (the compositor's virtual keyboard is not available)";
  }

 private:
  WaylandSeat* seat_;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
};

}  // namespace dorvex::inject
