#pragma once
// The tag the client puts on the key events it synthesises itself (Windows carries it in
// dwExtraInfo): the hotkey must never take the paste's own Ctrl for the user's.
#include <cstdint>

namespace dorvex {

inline constexpr std::uintptr_t kOwnKeyMarker = 100;

}  // namespace dorvex
