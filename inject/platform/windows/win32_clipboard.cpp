#include "inject/platform/windows/win32_clipboard.h"

#include <cstring>
#include <cwchar>

#include "common/platform/windows/wide_text.h"

namespace dorvex::inject {
namespace {

HGLOBAL global_block(const void* data, std::size_t bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (block == nullptr) return nullptr;
  void* target = GlobalLock(block);
  if (target == nullptr) {
    GlobalFree(block);
    return nullptr;
  }
  std::memcpy(target, data, bytes);
  GlobalUnlock(block);
  return block;
}

// Hands `block` to the open clipboard as `format`; frees it when the clipboard refuses it.
bool set_block(UINT format, HGLOBAL block) {
  if (block == nullptr) return false;
  if (SetClipboardData(format, block) != nullptr) return true;
  GlobalFree(block);
  return false;
}

// The formats by which clipboard monitors, Windows' clipboard history and its cloud clipboard
// learn that an entry is not for them.
bool mark_as_transient() {
  const DWORD no = 0;
  const char nothing = 0;
  const UINT exclude = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
  const UINT history = RegisterClipboardFormatW(L"CanIncludeInClipboardHistory");
  const UINT cloud = RegisterClipboardFormatW(L"CanUploadToCloudClipboard");
  return exclude != 0 && history != 0 && cloud != 0 &&
         set_block(exclude, global_block(&nothing, sizeof(nothing))) &&
         set_block(history, global_block(&no, sizeof(no))) &&
         set_block(cloud, global_block(&no, sizeof(no)));
}

}  // namespace

Win32Clipboard::Win32Clipboard(Win32MessageWindow& window) : window_(window) {
  window_.on(WM_RENDERFORMAT, [this](WPARAM format, LPARAM) -> LRESULT {
    // The asker holds the clipboard open: the data is set without opening it.
    if (format == CF_UNICODETEXT) render();
    return 0;
  });
  window_.on(WM_RENDERALLFORMATS, [this](WPARAM, LPARAM) -> LRESULT {
    // Our window goes while the text is still only offered: leave it on the clipboard.
    HWND owner = window_.handle();
    if (OpenClipboard(owner)) {
      if (GetClipboardOwner() == owner) render();
      CloseClipboard();
    }
    return 0;
  });
  window_.on(WM_DESTROYCLIPBOARD, [this](WPARAM, LPARAM) -> LRESULT {
    emptied_by_others_ = true;
    offering_ = false;
    return 0;
  });
}

// The window goes with us: a text still only offered is rendered for the clipboard first.
Win32Clipboard::~Win32Clipboard() { window_.destroy(); }

bool Win32Clipboard::open() {
  HWND owner = window_.handle();
  return owner != nullptr && OpenClipboard(owner) != 0;
}

void Win32Clipboard::close() { CloseClipboard(); }

std::optional<std::string> Win32Clipboard::text_now() {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (data == nullptr) return std::nullopt;
  const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
  if (text == nullptr) return std::nullopt;
  // Another program's block may lack its terminating NUL: read no further than the block.
  const std::size_t length = wcsnlen(text, GlobalSize(data) / sizeof(wchar_t));
  std::optional<std::string> out = exact_utf8_text(std::wstring_view(text, length));
  GlobalUnlock(data);
  return out;
}

bool Win32Clipboard::place_text(const std::string& text) { return place(text, false); }

bool Win32Clipboard::place_transient_text(const std::string& text) { return place(text, true); }

bool Win32Clipboard::place(const std::string& text, bool transient) {
  const std::optional<std::wstring> wide = exact_wide_text(text);
  if (!wide) return false;
  offering_ = false;
  if (!EmptyClipboard()) return false;
  // Emptying told our window that its own earlier content went; that is not someone else's.
  emptied_by_others_ = false;
  placed_ = false;
  if (transient) {
    // Offered now, rendered when someone asks for it.
    offered_ = *wide;
    offering_ = true;
    rendered_ = false;
    // A delayed format's handle is null even on success: only the error code tells.
    SetLastError(ERROR_SUCCESS);
    SetClipboardData(CF_UNICODETEXT, nullptr);
    if (GetLastError() != ERROR_SUCCESS && !IsClipboardFormatAvailable(CF_UNICODETEXT)) {
      offering_ = false;
      return false;
    }
    if (!mark_as_transient()) return false;
  } else {
    const std::size_t bytes = (wide->size() + 1) * sizeof(wchar_t);
    if (!set_block(CF_UNICODETEXT, global_block(wide->c_str(), bytes))) return false;
  }
  placed_ = true;
  return true;
}

bool Win32Clipboard::holds_placed_text() {
  return placed_ && !emptied_by_others_ && GetClipboardOwner() == window_.handle();
}

bool Win32Clipboard::render() {
  if (!offering_) return false;
  const std::size_t bytes = (offered_.size() + 1) * sizeof(wchar_t);
  if (!set_block(CF_UNICODETEXT, global_block(offered_.c_str(), bytes))) return false;
  // Counted whoever asked: the target, or a clipboard monitor that renders at once. The restore
  // is bounded either way.
  rendered_ = true;
  return true;
}

}  // namespace dorvex::inject
