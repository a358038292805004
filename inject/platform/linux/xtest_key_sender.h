#pragma once
// Keys through the XTest extension. X has no per-event tag, so the events' marker is not sent;
// whoever must tell them from the user's keys is told of each one before it goes.
#include <functional>

#include "inject/paste_sequence.h"
#include "desktop/linux/x11_connection.h"

namespace dorvex::inject {

class XTestKeySender final : public KeySender {
 public:
  // `connection` may be null: nothing can be sent then.
  explicit XTestKeySender(X11Connection* connection);

  // The keysym of `ch`.
  std::optional<std::uint32_t> key_for(char32_t ch) override;
  // The key code that carries the keysym in the current keyboard mapping.
  std::optional<std::uint32_t> scan_code(std::uint32_t keysym) override;
  std::size_t send(std::span<const KeyEvent> events) override;
  std::string refusal_text() const override {
    return "simulating input failed: (the X server refused a synthesised key event (XTest))";
  }

  // `expect` hears (key code, down) of each event right before it is sent; `withdraw` that the
  // last one was refused. Either may be empty.
  void set_own_key_notice(std::function<void(std::uint32_t, bool)> expect,
                          std::function<void()> withdraw) {
    expect_ = std::move(expect);
    withdraw_ = std::move(withdraw);
  }

 private:
  std::function<void(std::uint32_t, bool)> expect_;
  std::function<void()> withdraw_;
  X11Connection* connection_;
  bool xtest_ = false;
};

}  // namespace dorvex::inject
