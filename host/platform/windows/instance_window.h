#pragma once
// The running client's own hidden window. The installer and the uninstaller find it by its class
// and ask the client to quit with WM_CLOSE before they replace or remove its files.
#include <windows.h>

namespace dorvex {

inline constexpr wchar_t kInstanceWindowClass[] = L"DorvexInstance";

// Makes the window on the calling thread; a WM_CLOSE sent to it ends that thread's message loop
// (WM_QUIT), so the client leaves the way it always does. Null when it cannot be made: the client
// then runs on, and an installer finds it only by its single-instance mutex.
HWND create_instance_window();

}  // namespace dorvex
