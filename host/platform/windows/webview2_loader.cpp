#include "host/platform/windows/webview2_loader.h"

#include <cstdio>

namespace dorvex {

std::string webview2_loader_missing_text() {
  return "WebView2Loader.dll is missing next to dorvex.exe: reinstall Dorvex, or place the "
         "x64 WebView2Loader.dll of the Microsoft.Web.WebView2 SDK beside dorvex.exe";
}

std::string webview2_failure_text(HRESULT result) {
  // The loader answers "file not found" when no WebView2 runtime (nor a fitting Edge) is
  // installed.
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return "the Microsoft Edge WebView2 Runtime is not installed: install the Evergreen "
           "WebView2 Runtime from https://developer.microsoft.com/microsoft-edge/webview2/";
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(result));
  std::string text = std::string("WebView2 could not start (") + code;
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length > 0 && message != nullptr) {
    std::wstring wide(message, length);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
      wide.pop_back();
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size > 0) {
      std::string narrow(static_cast<std::size_t>(size), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(),
                          size, nullptr, nullptr);
      text += ": " + narrow;
    }
  }
  if (message != nullptr) LocalFree(message);
  return text + ")";
}

Result<WebView2Loader> load_webview2_loader() {
  // The folder of the executable first, then the system's search path: never the current
  // folder, from which a planted DLL would be loaded.
  HMODULE loader =
      LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                     LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (loader == nullptr) return fail(webview2_loader_missing_text());
  auto create = reinterpret_cast<webview2::CreateEnvironmentWithOptions>(
      reinterpret_cast<void*>(GetProcAddress(loader, webview2::kCreateEnvironmentExport)));
  if (create == nullptr)
    return fail("WebView2Loader.dll next to dorvex.exe has no " +
                std::string(webview2::kCreateEnvironmentExport) +
                ": replace it with the one of the Microsoft.Web.WebView2 SDK");
  return WebView2Loader{create};
}

}  // namespace dorvex
