/*
 * Registers a window class and makes one hidden window of it, whose procedure turns WM_CLOSE into
 * WM_QUIT for the thread that made the window.
 */
#include "host/platform/windows/instance_window.h"

namespace dorvex {
namespace {

LRESULT CALLBACK instance_window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) noexcept {
  if (message == WM_CLOSE) {
    PostQuitMessage(0);
    // Not passed on: DefWindowProc would destroy the window.
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

HWND create_instance_window() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = instance_window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kInstanceWindowClass;
  // A class that is already registered is reused, so a second call can still make its window.
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return nullptr;
  // A hidden top-level window, not a message-only one: FindWindow sees only top-level windows.
  return CreateWindowExW(WS_EX_TOOLWINDOW, kInstanceWindowClass, L"Dorvex", WS_POPUP, 0, 0, 0, 0,
                         nullptr, nullptr, window_class.hInstance, nullptr);
}

}  // namespace dorvex
