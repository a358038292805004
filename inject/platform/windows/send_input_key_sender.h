#pragma once
// Keys through SendInput, read against the calling thread's keyboard layout.
#include "inject/paste_sequence.h"

namespace dorvex::inject {

class SendInputKeySender final : public KeySender {
 public:
  // The layout's VkKeyScanW value: virtual-key code in the low byte, shift state in the high one.
  std::optional<std::uint32_t> key_for(char32_t ch) override;
  std::optional<std::uint32_t> scan_code(std::uint32_t layout_key) override;
  std::size_t send(std::span<const KeyEvent> events) override;
};

}  // namespace dorvex::inject
