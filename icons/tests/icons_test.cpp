// The compiled-in bytes against the committed files, read by gdk-pixbuf's loaders as the client
// reads them, and the icon file's layout as Windows and the window icon expect it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "icons/icons.h"
#include "icons/platform/linux/pixbuf.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_file(const std::string& name) {
  std::ifstream in(std::string(DORVEX_ICONS_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The top byte is made unsigned before its shift, since a byte promoted to int and shifted by 24
// could reach the sign bit. Indexing is unchecked: at + 3 must lie inside the buffer.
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

// Walks the icon directory: a 6-byte header with the entry count at offset 4, then 16 bytes per
// entry. Offsets and lengths are used as read, so the input must be a well-formed icon file.
std::vector<IcoEntry> ico_entries(const Bytes& ico) {
  std::vector<IcoEntry> out;
  const int count = le16(ico, 4);
  for (int i = 0; i < count; ++i) {
    // Entry 1, for instance, starts at 6 + 16 = 22. Within an entry the data length sits at 8 and
    // the data's offset, counted from the start of the file, at 12.
    const std::size_t dir = 6 + 16 * static_cast<std::size_t>(i);
    const std::uint32_t length = le32(ico, dir + 8);
    const std::uint32_t offset = le32(ico, dir + 12);
    out.push_back({ico[dir] == 0 ? 256 : ico[dir], le16(ico, dir + 6),
                   Bytes(ico.begin() + offset, ico.begin() + offset + length)});
  }
  return out;
}

Bytes bytes_of(std::span<const unsigned char> s) { return Bytes(s.begin(), s.end()); }

// The client's own decoding; the picture is the orb: opaque in the middle, clear in the corners.
void expect_orb(std::span<const unsigned char> bytes, const char* type, int size) {
  auto decoded = dorvex::decode_pixbuf(bytes, type);
  ASSERT_TRUE(decoded) << decoded.error();
  GdkPixbuf* pixbuf = decoded.value();
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), size);
  // Four channels are required before going on, since the lookup below reads byte 3 of a pixel as
  // its alpha.
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // Rows are stepped by the stride and not by width * 4, because gdk-pixbuf may pad them.
  auto alpha = [&](int x, int y) { return pixels[y * stride + x * 4 + 3]; };
  EXPECT_EQ(alpha(size / 2, size / 2), 255);
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(size - 1, size - 1), 0);
  g_object_unref(pixbuf);
}

TEST(Icons, TrayIconIsIconPng) {
  EXPECT_EQ(bytes_of(dorvex::tray_icon_png()), read_file("icon.png"));
  expect_orb(dorvex::tray_icon_png(), "png", 256);
}

TEST(Icons, WindowIconIsFirstIcoEntry) {
  const auto entries = ico_entries(read_file("icon.ico"));
  ASSERT_FALSE(entries.empty());
  // A one-entry icon file around the first entry.
  const Bytes& bmp = entries[0].data;
  // Little-endian fields: reserved 0, type 1 and one entry, then 16 by 16, no palette, a reserved
  // byte, 1 plane and 32 bits. The loop adds the length and offset that complete the entry.
  Bytes single = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
  // The data follows the header and the single entry, so its offset is 6 + 16 = 22; both values go
  // in low byte first.
  for (std::uint32_t v : {static_cast<std::uint32_t>(bmp.size()), 22u})
    for (int shift = 0; shift < 32; shift += 8)
      single.push_back(static_cast<unsigned char>(v >> shift));
  single.insert(single.end(), bmp.begin(), bmp.end());
  EXPECT_EQ(bytes_of(dorvex::window_icon_ico()), single);
  expect_orb(dorvex::window_icon_ico(), "ico", 16);
}

TEST(Icons, DecodingFailuresAreTexts) {
  const unsigned char junk[] = {1, 2, 3, 4};
  for (const char* type : {"png", "ico"}) {
    auto decoded = dorvex::decode_pixbuf(junk, type);
    ASSERT_FALSE(decoded) << type;
    EXPECT_TRUE(decoded.error().starts_with(std::string("cannot read the ") + type + " picture: "))
        << decoded.error();
  }
  // An unknown type already fails when the loader is created, so good picture bytes make no
  // difference.
  EXPECT_FALSE(dorvex::decode_pixbuf(dorvex::tray_icon_png(), "no-such-type"));
}

TEST(Icons, IcoHoldsThreeBitmapsThenThePng) {
  const Bytes ico = read_file("icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);  // an icon, not a cursor
  const auto entries = ico_entries(ico);
  // Stops the test on any other count, since the code below indexes entries 0 to 3.
  ASSERT_EQ(entries.size(), 4u);

  const int sizes[] = {16, 32, 48};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(sizes[i]);
    const IcoEntry& e = entries[static_cast<std::size_t>(i)];
    EXPECT_EQ(e.size, sizes[i]);
    EXPECT_EQ(e.bits, 32);
    const std::size_t n = static_cast<std::size_t>(sizes[i]);
    // The mask has one bit per pixel and rows padded to 4 bytes: 16 and 32 pixels take 4 bytes a
    // row, 48 take 8.
    const std::size_t mask_stride = (n + 31) / 32 * 4;
    // Header, colours and mask: for 16 pixels 40 + 1024 + 64 = 1128 bytes. A wrong size ends the
    // test here, so the offsets used below stay inside the data.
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
        // The leftmost pixel is the highest bit of its byte: column 10 is bit 0x20 of byte 1.
        // Colour and mask rows are stored in the same order, so one row number serves both.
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
