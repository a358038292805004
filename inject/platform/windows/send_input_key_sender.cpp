#include "inject/platform/windows/send_input_key_sender.h"

#include <windows.h>

#include <vector>

namespace dorvex::inject {
namespace {

WORD virtual_key_of(std::uint32_t layout_key) { return static_cast<WORD>(layout_key & 0xFF); }

}  // namespace

std::optional<std::uint32_t> SendInputKeySender::key_for(char32_t ch) {
  if (ch > 0xFFFF) return std::nullopt;
  const SHORT key = VkKeyScanW(static_cast<WCHAR>(ch));
  if (key < 0) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<USHORT>(key));
}

std::optional<std::uint32_t> SendInputKeySender::scan_code(std::uint32_t layout_key) {
  // The shift state is no part of a virtual-key code: with it, a layout that needs a modifier for
  // the character would find no scan code at all.
  const UINT scan = MapVirtualKeyW(virtual_key_of(layout_key), MAPVK_VK_TO_VSC);
  if (scan == 0) return std::nullopt;
  return scan;
}

std::size_t SendInputKeySender::send(std::span<const KeyEvent> events) {
  std::vector<INPUT> inputs(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const KeyEvent& event = events[i];
    KEYBDINPUT& key = inputs[i].ki;
    inputs[i].type = INPUT_KEYBOARD;
    if (event.key.kind != Key::Kind::scan_code) {
      key.wVk = event.key.kind == Key::Kind::shift    ? VK_SHIFT
                : event.key.kind == Key::Kind::insert ? VK_INSERT
                                                      : VK_CONTROL;
      // Insert sits in the extended block; without the flag it is the keypad's 0.
      key.dwFlags = event.key.kind == Key::Kind::insert ? KEYEVENTF_EXTENDEDKEY : 0;
    } else {
      // Windows reads only the scan code when KEYEVENTF_SCANCODE is set; Wine reads only wVk.
      key.wVk = virtual_key_of(event.key.layout_key);
      key.wScan = static_cast<WORD>(event.key.scan_code);
      key.dwFlags = KEYEVENTF_SCANCODE;
    }
    if (!event.down) key.dwFlags |= KEYEVENTF_KEYUP;
    key.dwExtraInfo = event.marker;
  }
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

}  // namespace dorvex::inject
