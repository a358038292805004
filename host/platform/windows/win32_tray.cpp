// The tray on Windows: a notification-area icon owned by a hidden window of the main thread,
// its popup menu on a left or a right click, and the dashboard on a left click.
#include "host/platform/windows/win32_tray.h"

#include <shellapi.h>
#include <windowsx.h>

#include <cwchar>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/app_definition.h"
#include "host/opener.h"
#include "host/platform/windows/wide_text.h"
#include "host/tray.h"
#include "host/tray_menu.h"

namespace dorvex {
namespace {

constexpr wchar_t kTrayWindowClass[] = L"DorvexTrayOwner";

// Main thread only; created once and kept until the process ends.
HWND owner_window = nullptr;
HMENU tray_popup = nullptr;
std::vector<std::string> command_ids;  // the menu entry of command id i + 1
std::shared_ptr<const TrayActions> tray_actions;

void show_menu(int x, int y) {
  // The owner must be in front, or the menu stays open when the user clicks elsewhere.
  SetForegroundWindow(owner_window);
  TrackPopupMenuEx(tray_popup, TPM_RIGHTBUTTON, x, y, owner_window, nullptr);
  PostMessageW(owner_window, WM_NULL, 0, 0);
}

void on_icon_notification(UINT event, int x, int y) {
  if (!tray_actions) return;
  switch (event) {
    // One press and release is one click: the dashboard opens once, not for each half.
    case WM_LBUTTONUP:
      tray_actions->on_icon_event(
          {TrayIconEvent::Kind::click, TrayButton::left, TrayButtonState::up});
      show_menu(x, y);
      break;
    case WM_CONTEXTMENU:  // the right click (or the keyboard) in version 4
      show_menu(x, y);
      break;
    case WM_RBUTTONUP:
      tray_actions->on_icon_event(
          {TrayIconEvent::Kind::click, TrayButton::right, TrayButtonState::up});
      break;
    case WM_MBUTTONUP:
      tray_actions->on_icon_event(
          {TrayIconEvent::Kind::click, TrayButton::middle, TrayButtonState::up});
      break;
    case WM_LBUTTONDBLCLK:
      tray_actions->on_icon_event(
          {TrayIconEvent::Kind::double_click, TrayButton::left, TrayButtonState::up});
      break;
    case WM_RBUTTONDBLCLK:
      tray_actions->on_icon_event(
          {TrayIconEvent::Kind::double_click, TrayButton::right, TrayButtonState::up});
      break;
    case WM_MOUSEMOVE:
      tray_actions->on_icon_event(
          {TrayIconEvent::Kind::move, TrayButton::left, TrayButtonState::up});
      break;
    default: break;
  }
}

void on_menu_command(WORD command) {
  if (!tray_actions || command == 0 || command > command_ids.size()) return;
  tray_actions->on_menu_item(command_ids[command - 1u]);
}

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam,
                                  LPARAM lparam) noexcept {
  try {
    if (message == kTrayCallbackMessage) {
      on_icon_notification(LOWORD(lparam), GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
      return 0;
    }
    if (message == WM_COMMAND && HIWORD(wparam) == 0) {
      on_menu_command(LOWORD(wparam));
      return 0;
    }
  } catch (...) {
    // The tray drops its failures.
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND create_owner_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = tray_window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kTrayWindowClass;
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return nullptr;
  // A hidden top-level window rather than a message-only one: a popup menu needs an owner that
  // can come to the foreground.
  return CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"Dorvex tray", WS_POPUP, 0, 0, 0, 0,
                         nullptr, nullptr, instance, nullptr);
}

}  // namespace

HWND tray_owner_window() { return owner_window; }

Status create_tray_icon() {
  HWND window = create_owner_window();
  if (window == nullptr) return fail("cannot create the tray icon's window");
  // The executable's icon at the notification area's size: Windows picks the entry that fits.
  const int size = GetSystemMetrics(SM_CXSMICON);
  HICON icon =
      static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource),
                                    IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (icon == nullptr) {
    DestroyWindow(window);
    return fail("cannot make the tray icon's picture");
  }

  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = kTrayIconUid;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = icon;
  const std::wstring tooltip = wide_text(kTrayTooltip);
  wcsncpy(data.szTip, tooltip.c_str(), std::size(data.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) {
    DestroyIcon(icon);
    DestroyWindow(window);
    return fail("cannot add the tray icon to the notification area");
  }
  data.uVersion = NOTIFYICON_VERSION_4;
  if (!Shell_NotifyIconW(NIM_SETVERSION, &data)) {
    Shell_NotifyIconW(NIM_DELETE, &data);
    DestroyIcon(icon);
    DestroyWindow(window);
    return fail("the notification area does not take version 4 tray icons");
  }
  owner_window = window;  // the icon keeps its picture as long as it exists
  return {};
}

Status setup_tray_menu(std::string_view website_origin, TrayOptions options) {
  const std::vector<TrayMenuEntry> entries = tray_menu(website_origin);
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return fail("cannot create the tray menu");
  std::vector<std::string> ids;
  for (const TrayMenuEntry& entry : entries) {
    BOOL added;
    if (entry.separator) {
      added = AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      ids.push_back(entry.id);
      added = AppendMenuW(menu, MF_STRING, ids.size(), wide_text(entry.label).c_str());
    }
    if (!added) {
      DestroyMenu(menu);
      return fail("cannot create the tray menu entry " +
                  (entry.separator ? std::string("separator") : entry.id));
    }
  }

  if (owner_window == nullptr) {
    DestroyMenu(menu);
    return {};
  }
  tray_popup = menu;
  command_ids = std::move(ids);
  tray_actions = std::make_shared<const TrayActions>(website_origin, open_with_default_handler,
                                                     std::move(options.quit));
  return {};
}

}  // namespace dorvex
