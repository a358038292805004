// Addresses go to the handler registered for their scheme through ShellExecuteW: the address is
// handed over as it is, no command interpreter parses it.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "host/opener.h"
#include "common/platform/windows/wide_text.h"

namespace dorvex {

Status open_with_default_handler(const std::string& address) {
  // The shell may hand the address to a COM extension, which needs COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring target = wide_text(address);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  if (result > 32) return {};
  return fail("the address could not be opened (ShellExecute error " + std::to_string(result) +
              ")");
}

}  // namespace dorvex
