#pragma once
// Synthesised keyboard input as the paste uses it: the chord, its keys, and the sender.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "inject/clipboard.h"

namespace dorvex::inject {

// The chord that pastes in the focused window: Ctrl+V in most applications, Ctrl+Shift+V in
// terminal emulators that keep Ctrl+V for the program inside, Shift+Insert in those that paste
// the PRIMARY selection with it.
enum class PasteChord { ctrl_v, ctrl_shift_v, shift_insert };

// A key the synthesiser sends: Ctrl, Shift or Insert, or a key of the layout by its scan code.
struct Key {
  enum class Kind { control, scan_code, shift, insert };
  Kind kind = Kind::control;
  std::uint32_t scan_code = 0;
  std::uint32_t layout_key =
      0;  // what KeySender::key_for() gave for it, for backends that need both

  static Key control() { return {}; }
  static Key shift() { return {Kind::shift}; }
  static Key insert() { return {Kind::insert}; }
  static Key scanned(std::uint32_t scan, std::uint32_t layout) {
    return {Kind::scan_code, scan, layout};
  }
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyEvent {
  Key key;
  bool down = true;
  std::uintptr_t marker = 0;  // tags the event as synthesised by this program
};

// Synthesised keyboard input, read against the current keyboard layout.
class KeySender {
 public:
  virtual ~KeySender() = default;
  // The layout's key that gives `ch`; nullopt when the layout has none.
  virtual std::optional<std::uint32_t> key_for(char32_t ch) = 0;
  // The scan code of a key that key_for() gave; nullopt when the layout maps it to none.
  virtual std::optional<std::uint32_t> scan_code(std::uint32_t layout_key) = 0;
  // Sends `events` in order as one batch; returns how many were inserted before the first one
  // the system refused.
  virtual std::size_t send(std::span<const KeyEvent> events) = 0;
  // The failure text for a refused event: what refuses input on this platform.
  virtual std::string refusal_text() const { return std::string(kInputBlockedText); }
  // Whether every event send() took has reached the system: a facility that answers later (a
  // desktop portal) may still be delivering them.
  virtual bool delivered() { return true; }
};

}  // namespace dorvex::inject
