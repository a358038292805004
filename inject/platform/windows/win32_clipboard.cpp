#include "inject/platform/windows/win32_clipboard.h"

#include <cstring>
#include <cwchar>

namespace dorvex::inject {
namespace {

std::optional<std::string> utf8_of(const wchar_t* text, std::size_t length) {
  if (length == 0) return std::string();
  const int wide_length = static_cast<int>(length);
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, wide_length, nullptr, 0,
                                       nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, wide_length, out.data(), size,
                          nullptr, nullptr) != size)
    return std::nullopt;
  return out;
}

std::optional<std::wstring> utf16_of(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = static_cast<int>(text.size());
  const int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size) !=
      size)
    return std::nullopt;
  return out;
}

}  // namespace

bool Win32Clipboard::open() { return OpenClipboard(nullptr) != 0; }

void Win32Clipboard::close() {
  CloseClipboard();
  // Taken after closing: the number is final only once the clipboard is given back.
  if (placed_since_open_) {
    placed_sequence_ = GetClipboardSequenceNumber();
    placed_ = true;
    placed_since_open_ = false;
  }
}

std::optional<std::string> Win32Clipboard::text_now() {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (data == nullptr) return std::nullopt;
  const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
  if (text == nullptr) return std::nullopt;
  // Another program's block may lack its terminating NUL: read no further than the block.
  const std::size_t length = wcsnlen(text, GlobalSize(data) / sizeof(wchar_t));
  std::optional<std::string> out = utf8_of(text, length);
  GlobalUnlock(data);
  return out;
}

bool Win32Clipboard::place_text(const std::string& text) {
  const std::optional<std::wstring> wide = utf16_of(text);
  if (!wide) return false;
  const std::size_t bytes = (wide->size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (block == nullptr) return false;
  void* target = GlobalLock(block);
  if (target == nullptr) {
    GlobalFree(block);
    return false;
  }
  std::memcpy(target, wide->c_str(), bytes);
  GlobalUnlock(block);
  if (!EmptyClipboard() || SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
    GlobalFree(block);  // still ours: the clipboard takes a block only when it accepts it
    return false;
  }
  placed_since_open_ = true;
  return true;
}

bool Win32Clipboard::holds_placed_text() {
  return placed_ && GetClipboardSequenceNumber() == placed_sequence_;
}

}  // namespace dorvex::inject
