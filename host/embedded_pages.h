#pragma once
// Generated at build time from pages/*.html: each page Brotli-compressed.
#include <cstddef>
#include <cstdint>
#include <span>

namespace dorvex {

struct EmbeddedPage {
  const char* path;
  const std::uint8_t* compressed;
  std::size_t compressed_size;
  std::size_t expanded_size;
};

std::span<const EmbeddedPage> embedded_pages();

}  // namespace dorvex
