#pragma once
// UTF-8, the program's text, and UTF-16, the Windows API's: the one conversion every Windows
// backend uses.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace dorvex {
namespace wide_text_detail {

inline std::optional<std::wstring> to_wide(std::string_view text, DWORD flags) {
  if (text.empty()) return std::wstring();
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, flags, text.data(), length, out.data(), size) != size)
    return std::nullopt;
  return out;
}

inline std::optional<std::string> to_utf8(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  const int length = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, flags, text.data(), length, out.data(), size, nullptr,
                          nullptr) != size)
    return std::nullopt;
  return out;
}

}  // namespace wide_text_detail

// Invalid UTF-8 comes out with replacement characters.
inline std::wstring wide_text(std::string_view text) {
  return wide_text_detail::to_wide(text, 0).value_or(std::wstring());
}

// Unpaired surrogates come out with replacement characters.
inline std::string utf8_text(std::wstring_view text) {
  return wide_text_detail::to_utf8(text, 0).value_or(std::string());
}

// A string the system handed over, which may be null.
inline std::string utf8_text(const wchar_t* text) {
  return text == nullptr ? std::string() : utf8_text(std::wstring_view(text));
}

// None for text that does not convert exactly (invalid UTF-8, unpaired surrogates): for data
// that must round-trip, such as the clipboard's.
inline std::optional<std::wstring> exact_wide_text(std::string_view text) {
  return wide_text_detail::to_wide(text, MB_ERR_INVALID_CHARS);
}
inline std::optional<std::string> exact_utf8_text(std::wstring_view text) {
  return wide_text_detail::to_utf8(text, WC_ERR_INVALID_CHARS);
}

}  // namespace dorvex
