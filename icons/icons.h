#pragma once
// The application's pictures, compiled in as the files' own bytes; the toolkit decodes them.
// On Windows the executable's icon resource carries the same pictures.
#include <span>

namespace dorvex {

// The windows' icon: the first (16x16) entry of icons/icon.ico, as an icon file of its own.
std::span<const unsigned char> window_icon_ico();
// The tray icon: icons/icon.png (256x256), byte for byte.
std::span<const unsigned char> tray_icon_png();

}  // namespace dorvex
