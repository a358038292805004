// The tray on Windows: a notification-area icon owned by a hidden window of the main thread,
// its popup menu on a left or a right click, and the dashboard on a left click.
#include "host/platform/windows/win32_tray.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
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
#include "icons/icons.h"

namespace dorvex {
namespace {

constexpr wchar_t kTrayWindowClass[] = L"DorvexTrayOwner";

// Main thread only; created once and kept until the process ends.
HWND owner_window = nullptr;
HMENU tray_popup = nullptr;
std::vector<std::string> command_ids;  // the menu entry of command id i + 1
std::shared_ptr<const TrayActions> tray_actions;

// The 256-pixel picture shrunk to the notification area's size by averaging (with alpha
// weighting, so transparent pixels do not darken the edge), as a 32-bit icon with alpha.
HICON icon_from_pixels(const RgbaImage& image, int size) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = size;
  header.bV5Height = -size;  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header),
                                   DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr) return nullptr;

  auto* out = static_cast<unsigned char*>(bits);
  for (int y = 0; y < size; ++y) {
    const int y0 = y * image.height / size, y1 = std::max(y0 + 1, (y + 1) * image.height / size);
    for (int x = 0; x < size; ++x) {
      const int x0 = x * image.width / size, x1 = std::max(x0 + 1, (x + 1) * image.width / size);
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const unsigned char* p = image.rgba + (sy * image.width + sx) * 4;
          r += p[0] * p[3];
          g += p[1] * p[3];
          b += p[2] * p[3];
          a += p[3];
        }
      }
      const double count = (y1 - y0) * (x1 - x0);
      unsigned char* q = out + (y * size + x) * 4;
      q[0] = static_cast<unsigned char>(a > 0 ? b / a + 0.5 : 0);
      q[1] = static_cast<unsigned char>(a > 0 ? g / a + 0.5 : 0);
      q[2] = static_cast<unsigned char>(a > 0 ? r / a + 0.5 : 0);
      q[3] = static_cast<unsigned char>(a / count + 0.5);
    }
  }

  // The colour bitmap's alpha decides; the mask is all zero.
  std::vector<unsigned char> zeros(static_cast<std::size_t>((size + 15) / 16 * 2 * size), 0);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, zeros.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  if (mask != nullptr) DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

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
  HICON icon = icon_from_pixels(tray_icon(), GetSystemMetrics(SM_CXSMICON));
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
