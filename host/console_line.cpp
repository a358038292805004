#include "host/console_line.h"

namespace dorvex {

std::string without_stream_token(std::string_view text) {
  static constexpr std::string_view kKey = "token=";
  // A percent-encoded value ends at the next parameter, fragment, quote or white space; anything
  // else may still be part of it.
  static constexpr std::string_view kValueEnd = "&#\"<>` \t\r\n";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(kKey, from)) != std::string_view::npos;) {
    const std::size_t value = at + kKey.size();
    std::size_t end = text.find_first_of(kValueEnd, value);
    if (end == std::string_view::npos) end = text.size();
    out.append(text, from, value - from);
    if (end > value) out += "…";
    from = end;
  }
  out.append(text, from);
  return out;
}

}  // namespace dorvex
