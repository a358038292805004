/*
 * Sends key events through a Wayland virtual keyboard and mirrors them in an xkb state, from which
 * the modifiers are reported. The constructor compiles a keymap, uploads it and waits for the
 * compositor's verdict; keyboard_ is set only if all of that worked, and then keymap_ and state_
 * are set too. Callers turn a character into a keysym with key_for(), the keysym into a key code
 * with scan_code(), and pass the code to send(). The seat is borrowed and must outlive the sender,
 * whose destructor still uses it.
 */
#include "inject/platform/linux/virtual_keyboard_sender.h"

#include "inject/platform/linux/pipe_io.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace dorvex::inject {
namespace {

// XKB key codes are evdev codes shifted by 8.
constexpr std::uint32_t kEvdevOffset = 8;

// The cast keeps the low 32 bits, so the value wraps after about 49.7 days; it serves to compare
// nearby events, not as a date.
std::uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The keymap as a file the compositor can map: its text with the closing NUL.
int keymap_file(const std::string& text) {
  const int fd = memfd_create("dorvex-keymap", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!write_all(fd, std::string_view(text.c_str(), text.size() + 1))) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

VirtualKeyboardSender::VirtualKeyboardSender(WaylandSeat* seat) : seat_(seat) {
  // Each early return in the constructor leaves keyboard_ null, so ready() is false, and the
  // destructor releases whatever had been made by then.
  if (seat_ == nullptr || seat_->virtual_keyboards() == nullptr) return;
  context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (context_ == nullptr) return;
  if (!seat_->seat_keymap().empty()) {
    keymap_ = xkb_keymap_new_from_string(context_, seat_->seat_keymap().c_str(),
                                         XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  // No keyboard on the seat (or its keymap did not compile): the default rules, model and layout,
  // as the XKB_DEFAULT_* variables set them.
  if (keymap_ == nullptr)
    keymap_ = xkb_keymap_new_from_names(context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap_ == nullptr) return;
  state_ = xkb_state_new(keymap_);
  char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (text == nullptr || state_ == nullptr) {
    // Either of the two may be the one that failed; freeing a null text does nothing.
    std::free(text);
    return;
  }
  const std::string keymap(text);
  std::free(text);
  const int fd = keymap_file(keymap);
  if (fd < 0) return;
  keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(seat_->virtual_keyboards(),
                                                                      seat_->seat());
  // The keymap has to be sent before the first key, as the protocol treats a key without one as an
  // error. The size counts the closing NUL that keymap_file() wrote.
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<std::uint32_t>(keymap.size() + 1));
  // libwayland duplicates the descriptor when it queues the request, so ours can be closed before
  // the flush.
  close(fd);
  // A refusal (a compositor that does not trust this client) arrives as a protocol error.
  if (!seat_->roundtrip() || seat_->failed()) {
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    keyboard_ = nullptr;
  }
}

VirtualKeyboardSender::~VirtualKeyboardSender() {
  if (keyboard_ != nullptr) {
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    // Destroying only queues the request; the flush sends it, as nothing else may write to the
    // connection soon.
    seat_->flush();
  }
  if (state_ != nullptr) xkb_state_unref(state_);
  if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
  if (context_ != nullptr) xkb_context_unref(context_);
}

std::optional<std::uint32_t> VirtualKeyboardSender::key_for(char32_t ch) {
  const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(ch));
  if (sym == XKB_KEY_NoSymbol) return std::nullopt;
  return sym;
}

std::optional<std::uint32_t> VirtualKeyboardSender::scan_code(std::uint32_t keysym) {
  if (keymap_ == nullptr) return std::nullopt;
  // Layouts form the outer loop, so a match in the first layout wins over a lower key code in a
  // later one.
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap_);
  for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_);
         code <= xkb_keymap_max_keycode(keymap_); ++code) {
      const xkb_keysym_t* syms = nullptr;
      // Level 0 is the key without modifiers. A keysym that needs Shift, such as "A" on a usual
      // Latin layout, is therefore not found.
      const int n = xkb_keymap_key_get_syms_by_level(keymap_, code, layout, 0, &syms);
      for (int i = 0; i < n; ++i) {
        // XKB code 55 becomes evdev code 47, the V key on a US layout. Codes below 8 have no evdev
        // counterpart and would wrap around as unsigned numbers.
        if (syms[i] == keysym && code >= kEvdevOffset) return code - kEvdevOffset;
      }
    }
  }
  return std::nullopt;
}

// Returns how many events went out, counted from the front, so a smaller number tells the caller
// where sending stopped. state_ lives on between calls: a key pressed here stays down until an
// event releases it.
std::size_t VirtualKeyboardSender::send(std::span<const KeyEvent> events) {
  if (keyboard_ == nullptr || seat_->failed()) return 0;
  std::size_t sent = 0;
  for (const KeyEvent& event : events) {
    std::uint32_t code = event.key.scan_code;
    switch (event.key.kind) {
      case Key::Kind::control: code = KEY_LEFTCTRL; break;
      case Key::Kind::shift: code = KEY_LEFTSHIFT; break;
      case Key::Kind::insert: code = KEY_INSERT; break;
      case Key::Kind::scan_code: break;
    }
    zwp_virtual_keyboard_v1_key(
        keyboard_, now_ms(), code,
        event.down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // The compositor takes the modifier state from the client, not from the keys.
    xkb_state_update_key(state_, code + kEvdevOffset, event.down ? XKB_KEY_DOWN : XKB_KEY_UP);
    // Sent after every key, so that the next one is read with the right modifiers: once Ctrl is
    // down the depressed mask includes Control, and the following V arrives as Ctrl+V.
    zwp_virtual_keyboard_v1_modifiers(
        keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
    // Flushed for each event, and before the count goes up, so an event whose flush failed is not
    // reported as sent.
    if (!seat_->flush()) break;
    ++sent;
  }
  return sent;
}

}  // namespace dorvex::inject
