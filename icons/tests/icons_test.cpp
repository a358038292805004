// The compiled-in rows against the committed files, decoded independently by gdk-pixbuf, and the
// icon file's layout as Windows and the window icon expect it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "icons/icons.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_file(const std::string& name) {
  std::ifstream in(std::string(DORVEX_ICONS_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

struct IcoEntry {
  int size;  // 0 in the file means 256
  int bits;
  Bytes data;
};

std::vector<IcoEntry> ico_entries(const Bytes& ico) {
  std::vector<IcoEntry> out;
  const int count = le16(ico, 4);
  for (int i = 0; i < count; ++i) {
    const std::size_t dir = 6 + 16 * static_cast<std::size_t>(i);
    const std::uint32_t length = le32(ico, dir + 8);
    const std::uint32_t offset = le32(ico, dir + 12);
    out.push_back({ico[dir] == 0 ? 256 : ico[dir], le16(ico, dir + 6),
                   Bytes(ico.begin() + offset, ico.begin() + offset + length)});
  }
  return out;
}

GdkPixbuf* decode(const Bytes& bytes, const char* type) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  EXPECT_NE(loader, nullptr) << (error ? error->message : "");
  if (!loader) return nullptr;
  const bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  EXPECT_TRUE(ok) << (error ? error->message : "");
  GdkPixbuf* pixbuf = ok ? GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader))) : nullptr;
  g_object_unref(loader);
  if (error) g_error_free(error);
  return pixbuf;
}

void expect_same_pixels(const dorvex::RgbaImage& image, GdkPixbuf* pixbuf) {
  ASSERT_NE(pixbuf, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), image.width);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), image.height);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  for (int row = 0; row < image.height; ++row) {
    ASSERT_EQ(std::memcmp(pixels + row * stride, image.rgba + row * row_bytes, row_bytes), 0)
        << "row " << row;
  }
}

// The picture is the orb: opaque in the middle, clear in the corners.
void expect_orb(const dorvex::RgbaImage& image) {
  auto alpha = [&](int x, int y) { return image.rgba[(y * image.width + x) * 4 + 3]; };
  const int mid = image.width / 2;
  EXPECT_EQ(alpha(mid, mid), 255);
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(image.width - 1, image.height - 1), 0);
}

TEST(Icons, TrayIconIsIconPng) {
  const dorvex::RgbaImage tray = dorvex::tray_icon();
  ASSERT_EQ(tray.width, 256);
  ASSERT_EQ(tray.height, 256);
  GdkPixbuf* png = decode(read_file("icon.png"), "png");
  expect_same_pixels(tray, png);
  if (png) g_object_unref(png);
  expect_orb(tray);
}

TEST(Icons, WindowIconIsFirstIcoEntry) {
  const auto entries = ico_entries(read_file("icon.ico"));
  ASSERT_FALSE(entries.empty());
  const dorvex::RgbaImage window = dorvex::window_icon();
  ASSERT_EQ(window.width, 16);
  ASSERT_EQ(window.height, 16);
  // A one-entry icon file around the first entry, for gdk-pixbuf's own icon decoder.
  const Bytes& bmp = entries[0].data;
  Bytes single = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
  for (std::uint32_t v : {static_cast<std::uint32_t>(bmp.size()), 22u})
    for (int shift = 0; shift < 32; shift += 8)
      single.push_back(static_cast<unsigned char>(v >> shift));
  single.insert(single.end(), bmp.begin(), bmp.end());
  GdkPixbuf* decoded = decode(single, "ico");
  expect_same_pixels(window, decoded);
  if (decoded) g_object_unref(decoded);
  expect_orb(window);
}

TEST(Icons, IcoHoldsThreeBitmapsThenThePng) {
  const Bytes ico = read_file("icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);  // an icon, not a cursor
  const auto entries = ico_entries(ico);
  ASSERT_EQ(entries.size(), 4u);

  const int sizes[] = {16, 32, 48};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(sizes[i]);
    const IcoEntry& e = entries[static_cast<std::size_t>(i)];
    EXPECT_EQ(e.size, sizes[i]);
    EXPECT_EQ(e.bits, 32);
    const std::size_t n = static_cast<std::size_t>(sizes[i]);
    const std::size_t mask_stride = (n + 31) / 32 * 4;
    ASSERT_EQ(e.data.size(), 40 + n * n * 4 + n * mask_stride);
    EXPECT_EQ(le32(e.data, 0), 40u);
    EXPECT_EQ(le32(e.data, 4), n);
    EXPECT_EQ(le32(e.data, 8), 2 * n);  // colour rows and mask rows
    EXPECT_EQ(le16(e.data, 14), 32);
    EXPECT_EQ(le32(e.data, 16), 0u);  // uncompressed
    // Renderers that ignore alpha go by the mask: set exactly where the pixel is clear.
    for (std::size_t row = 0; row < n; ++row) {
      for (std::size_t col = 0; col < n; ++col) {
        const unsigned char alpha = e.data[40 + (row * n + col) * 4 + 3];
        const bool masked =
            e.data[40 + n * n * 4 + row * mask_stride + col / 8] & (0x80 >> (col % 8));
        ASSERT_EQ(masked, alpha == 0) << "row " << row << " col " << col;
      }
    }
  }

  EXPECT_EQ(entries[3].size, 256);
  EXPECT_EQ(entries[3].data, read_file("icon.png"));
}

}  // namespace
