#pragma once
// The tray on Windows: a notification-area icon "main" owned by a hidden window of the thread
// that makes it, which must run a message loop.
#include <windows.h>

#include <memory>

#include "common/result.h"
#include "host/tray.h"

namespace dorvex {

inline constexpr UINT kTrayIconUid = 1;
// The module's icon resource (dorvex.rc.in: icons/icon.ico), which the tray icon is drawn from;
// a program that makes a tray must carry it.
inline constexpr WORD kAppIconResource = 1;
// The icon's notifications, version 4: LOWORD(lParam) is the event, wParam the anchor point.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;

// Adds the icon with its tooltip, without a menu until set_up_menu. Fails when the icon's window
// or picture cannot be made or the notification area refuses the icon.
Result<std::unique_ptr<Tray>> create_win32_tray();

// The hidden window that owns the icon of a tray made by create_win32_tray(), and receives the
// icon's notifications and the menu's commands; null for any other tray.
HWND tray_owner_window(const Tray& tray);

}  // namespace dorvex
