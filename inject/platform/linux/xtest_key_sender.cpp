#include "inject/platform/linux/xtest_key_sender.h"
#include "desktop/linux/xlib.h"

namespace dorvex::inject {

XTestKeySender::XTestKeySender(X11Connection* connection) : connection_(connection) {
  if (connection_ == nullptr) return;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  xtest_ = XTestQueryExtension(connection_->display(), &event_base, &error_base, &major, &minor);
}

std::optional<std::uint32_t> XTestKeySender::key_for(char32_t ch) {
  // Latin-1 keysyms equal their code points; the rest of Unicode maps to 0x01000000 + code point.
  if ((ch >= 0x20 && ch <= 0x7e) || (ch >= 0xa0 && ch <= 0xff))
    return static_cast<std::uint32_t>(ch);
  if (ch >= 0x100 && ch <= 0x10ffff) return 0x01000000u | static_cast<std::uint32_t>(ch);
  return std::nullopt;
}

std::optional<std::uint32_t> XTestKeySender::scan_code(std::uint32_t keysym) {
  if (connection_ == nullptr) return std::nullopt;
  connection_->dispatch_mapping_changes();  // a layout change may be waiting in the queue
  const KeyCode code = XKeysymToKeycode(connection_->display(), keysym);
  if (code == 0) return std::nullopt;
  return code;
}

std::size_t XTestKeySender::send(std::span<const KeyEvent> events) {
  if (connection_ == nullptr || !xtest_) return 0;
  Display* display = connection_->display();
  connection_->sync_errors();  // only errors of these events count below
  std::size_t sent = 0;
  for (const KeyEvent& event : events) {
    unsigned code = event.key.scan_code;
    switch (event.key.kind) {
      case Key::Kind::control: code = XKeysymToKeycode(display, XK_Control_L); break;
      case Key::Kind::shift: code = XKeysymToKeycode(display, XK_Shift_L); break;
      case Key::Kind::insert: code = XKeysymToKeycode(display, XK_Insert); break;
      case Key::Kind::scan_code: break;
    }
    if (code == 0) break;
    if (expect_) expect_(code, event.down);
    // A synchronous check per event tells which one the server refused.
    if (!XTestFakeKeyEvent(display, code, event.down ? True : False, CurrentTime) ||
        connection_->sync_errors() != 0) {
      if (withdraw_) withdraw_();
      break;
    }
    ++sent;
  }
  return sent;
}

}  // namespace dorvex::inject
