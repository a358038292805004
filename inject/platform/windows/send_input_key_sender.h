#pragma once
// Keys through SendInput, read against the calling thread's keyboard layout.
#include <string>

#include "inject/paste_sequence.h"

namespace dorvex::inject {

class SendInputKeySender final : public KeySender {
 public:
  // The layout's VkKeyScanW value: virtual-key code in the low byte, shift state in the high one.
  std::optional<std::uint32_t> key_for(char32_t ch) override;
  std::optional<std::uint32_t> scan_code(std::uint32_t layout_key) override;
  std::size_t send(std::span<const KeyEvent> events) override;
  // SendInput inserts fewer events than it was given when UIPI keeps them from a window of a
  // higher integrity level: that is what its refusal means.
  std::string refusal_text() const override { return std::string(kInputBlockedText); }
};

}  // namespace dorvex::inject
