// The host's orb drawn by cairo alone; its look beside the page's is compared in gtk_host_test.
#include "host/platform/linux/orb_painter.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace dorvex {
namespace {

// The orb's square at a display scale, drawn at `ms`, as premultiplied ARGB bytes.
std::vector<unsigned char> frame_at(double ms, int scale) {
  int side = kOrbSize * scale;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale / 2.0, scale / 2.0);
  paint_orb(cr, orb_phase(ms));
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<unsigned char> bytes(data, data + cairo_image_surface_get_stride(surface) * side);
  cairo_surface_destroy(surface);
  return bytes;
}

// Drawn a few times a second, the orb still moves smoothly: over a whole turn of its slowest
// motion, on plain and double-density displays, no channel of a pixel steps far between frames.
TEST(OrbPainter, StepsBetweenFramesStaySmall) {
  for (int scale : {1, 2}) {
    int worst = 0;
    std::vector<unsigned char> last = frame_at(0, scale);
    for (double ms = kOrbFrameMs; ms <= 16000; ms += kOrbFrameMs) {
      std::vector<unsigned char> next = frame_at(ms, scale);
      for (std::size_t i = 0; i < next.size(); ++i)
        worst = std::max(worst, std::abs(next[i] - last[i]));
      last = std::move(next);
    }
    EXPECT_LE(worst, 6) << "scale " << scale;
    EXPECT_GT(worst, 0) << "scale " << scale << ": the orb moves";
  }
}

// Everything is drawn inside the orb's square, and its corners stay empty.
TEST(OrbPainter, StaysInsideItsSquare) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 130, 130);
  cairo_t* cr = cairo_create(surface);
  cairo_translate(cr, 9, 9);
  paint_orb(cr, 1.0);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  auto alpha = [&](int x, int y) { return data[y * stride + x * 4 + 3]; };  // little-endian ARGB
  int outside = 0;
  for (int y = 0; y < 130; ++y)
    for (int x = 0; x < 130; ++x)
      if ((x < 9 || x >= 121 || y < 9 || y >= 121) && alpha(x, y)) ++outside;
  EXPECT_EQ(outside, 0) << "the glow is clipped at the square's edges";
  EXPECT_EQ(alpha(9, 9), 0);
  EXPECT_EQ(alpha(65, 65), 255) << "the body is opaque";
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace dorvex
