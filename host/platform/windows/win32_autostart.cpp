/*
 * Start at login is two lambdas over one registry value; they keep no state of their own, so a
 * change made by another program shows at the next call.
 */
#include "host/platform/windows/win32_autostart.h"

#include <windows.h>

#include "host/platform/windows/executable_path.h"

namespace dorvex {
namespace {

std::string key_name() { return "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"; }

}  // namespace

std::wstring run_entry(const std::wstring& program) { return L"\"" + program + L"\""; }

AutostartSwitch win32_autostart() {
  AutostartSwitch out;
  out.enabled = [] {
    // With no buffers this tests only presence and type: the stored path is not compared with the
    // running program, and a value that is not a plain string counts as off.
    return RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
  };
  out.set = [](bool on) -> Status {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0,
                                     KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
      return fail("cannot open " + key_name() + " (error " + std::to_string(status) + ")");
    if (on) {
      const std::wstring program = executable_path();
      if (program.empty()) {
        RegCloseKey(key);
        return fail("cannot find the running program's path");
      }
      const std::wstring entry = run_entry(program);
      // The size is in bytes and counts the closing null: a 10-character entry takes (10 + 1) * 2
      // = 22.
      status =
          RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.c_str()),
                         static_cast<DWORD>((entry.size() + 1) * sizeof(wchar_t)));
    } else {
      status = RegDeleteValueW(key, kRunValue);
      // Turning off what is already off is a success.
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
      return fail(std::string(on ? "cannot write" : "cannot delete") + " the Dorvex value of " +
                  key_name() + " (error " + std::to_string(status) + ")");
    return {};
  };
  return out;
}

}  // namespace dorvex
