#pragma once
// What the Windows tray adds to host/tray.h: the window that owns the icon "main".
#include <windows.h>

namespace dorvex {

inline constexpr UINT kTrayIconUid = 1;
// The module's icon resource (dorvex.rc.in: icons/icon.ico), which the tray icon is drawn from;
// a program that creates the tray icon must carry it.
inline constexpr WORD kAppIconResource = 1;
// The icon's notifications, version 4: LOWORD(lParam) is the event, wParam the anchor point.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;

// The hidden window that owns the icon and its menu and receives the icon's notifications and the
// menu's commands; null until create_tray_icon() has succeeded.
HWND tray_owner_window();

}  // namespace dorvex
