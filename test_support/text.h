#pragma once
// Small text helpers the suites share.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace dorvex::test {

// Lower-case hexadecimal, two digits a byte.
inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

}  // namespace dorvex::test
