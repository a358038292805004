#pragma once
// Starting the client at login on Windows: a value of the current user's Run key, the same one the
// installer writes when its "start at login" option is on.
#include <string>

#include "host/tray_menu.h"

namespace dorvex {

inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kRunValue[] = L"Dorvex";

// The Run value's text for `program`: its path in quotes, as the shell wants a path with spaces.
std::wstring run_entry(const std::wstring& program);

// The tray's switch: on while the value exists; turning it on writes the value for the running
// executable, turning it off deletes it. Fails with a text that names the key.
AutostartSwitch win32_autostart();

}  // namespace dorvex
