#pragma once
// The application's pictures, compiled in as raw pixels so that nothing is decoded at run time.

namespace dorvex {

// Non-premultiplied 8-bit RGBA, rows top first, width * 4 bytes a row, no padding.
struct RgbaImage {
  int width;
  int height;
  const unsigned char* rgba;
};

// The windows' icon: the first (16x16) entry of icons/icon.ico.
RgbaImage window_icon();
// The tray icon: icons/icon.png, 256x256.
RgbaImage tray_icon();

}  // namespace dorvex
