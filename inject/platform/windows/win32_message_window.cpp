/*
 * Keeps one message-only window and routes its messages to handlers stored by message number. The
 * window is made on first use and finds its object through its user data; a message without a
 * handler gets the default answer.
 */
#include "inject/platform/windows/win32_message_window.h"

namespace dorvex::inject {
namespace {

constexpr wchar_t kWindowClass[] = L"DorvexPasteWindow";

}  // namespace

Win32MessageWindow::~Win32MessageWindow() { destroy(); }

void Win32MessageWindow::destroy() {
  if (window_ == nullptr) return;
  // DestroyWindow sends its last messages before it returns, so `window_` and the handlers must
  // still be in place: a handler that calls handle() then would otherwise make a new window.
  DestroyWindow(window_);
  window_ = nullptr;
  handlers_.clear();
}

HWND Win32MessageWindow::handle() {
  if (window_ != nullptr) return window_;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  // The class stays registered for the process, so a second window finds it already there, which
  // is no failure.
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return nullptr;
  window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                            nullptr);
  if (window_ != nullptr)
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return window_;
}

LRESULT CALLBACK Win32MessageWindow::procedure(HWND window, UINT message, WPARAM wparam,
                                               LPARAM lparam) noexcept {
  // Null for messages sent during creation, since handle() stores the pointer only afterwards;
  // these get the default answer.
  auto* self = reinterpret_cast<Win32MessageWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr) {
    if (auto found = self->handlers_.find(message); found != self->handlers_.end()) {
      try {
        return found->second(wparam, lparam);
      } catch (...) {
        // A window procedure is a C boundary; the paste reports through its own results.
        return 0;
      }
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace dorvex::inject
