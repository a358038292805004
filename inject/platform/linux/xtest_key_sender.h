#pragma once
// Keys through the XTest extension. X has no per-event tag, so the events' marker is not sent.
#include "inject/paste_sequence.h"
#include "inject/platform/linux/x11_connection.h"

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

 private:
  X11Connection* connection_;
  bool xtest_ = false;
};

}  // namespace dorvex::inject
