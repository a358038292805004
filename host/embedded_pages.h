#pragma once
// Generated at build time from pages/*.html: each page Brotli-compressed, or stored as it is
// where the build has no Brotli decoder for its target (the Windows cross build).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dorvex {

struct EmbeddedPage {
  const char* path;
  const std::uint8_t* compressed;
  std::size_t compressed_size;
  std::size_t expanded_size;
};

std::span<const EmbeddedPage> embedded_pages();

// The page's text. Defined by the generated source, which knows how it stored the pages; a page
// that does not expand is a broken build and ends the process.
std::string expand_page(const EmbeddedPage& page);

}  // namespace dorvex
