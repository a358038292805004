// The client's entry point on Windows: start-up in its fixed order on the main thread's message
// loop. The windows are WebView2 views; the runtime is found through WebView2Loader.dll.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/result.h"
#include "host/app_definition.h"
#include "host/platform/windows/com_handler.h"
#include "host/platform/windows/webview2_abi.h"
#include "host/platform/windows/webview2_loader.h"
#include "host/platform/windows/wide_text.h"
#include "host/platform/windows/win32_tray.h"
#include "host/tray.h"

namespace dorvex {
namespace {

// Posted to the main thread once its loop runs: the loop's first event.
constexpr UINT kLoopReadyMessage = WM_APP + 100;

[[noreturn]] void end_start_up(const char* line_start, const std::string& text) {
  std::fprintf(stderr, "%s%s\n", line_start, text.c_str());
  std::fflush(stderr);
  remove_tray_icon();
  std::_Exit(101);
}

// %LOCALAPPDATA%\ru.dorvex.app: the pages' storage and the token live there, in WebView2's own
// folder below it.
Result<std::wstring> profile_folder() {
  wchar_t* local = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)) ||
      local == nullptr) {
    CoTaskMemFree(local);
    return fail("cannot find the local application data folder");
  }
  std::wstring folder = std::wstring(local) + L"\\" + wide_text(kAppIdentifier);
  CoTaskMemFree(local);
  return folder;
}

// Starts creating the WebView2 environment; the windows follow once it exists.
Status create_windows() {
  Result<WebView2Loader> loader = load_webview2_loader();
  if (!loader) return fail(loader.error());
  Result<std::wstring> profile = profile_folder();
  if (!profile) return fail(profile.error());

  auto* done = make_handler<webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      webview2::kIidEnvironmentCompletedHandler,
      [](HRESULT result, webview2::ICoreWebView2Environment* environment) -> HRESULT {
        if (FAILED(result) || environment == nullptr)
          end_start_up("Failed to setup app: ",
                       webview2_failure_text(FAILED(result) ? result : E_POINTER));
        end_start_up("Failed to setup app: ",
                     "cannot create the window login: this build has no WebView2 host");
      });
  const HRESULT started =
      loader.value().create_environment(nullptr, profile.value().c_str(), nullptr, done);
  done->Release();
  if (FAILED(started)) return fail(webview2_failure_text(started));
  return {};
}

// One client per user session: a second start ends at once, before its tray icon, and leaves
// the running client as it is.
bool another_instance_runs() {
  const std::wstring name = L"Local\\" + wide_text(kAppIdentifier);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  // Kept open for the life of the process: the name exists as long as a handle does.
  return mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace
}  // namespace dorvex

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace dorvex;
  if (another_instance_runs()) return 0;
  // WebView2 wants a single-threaded apartment on the thread that owns its windows.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    end_start_up("error while running Dorvex: ", "cannot initialise COM");

  // Building the application: the main thread's message queue is the event loop, then the tray
  // icon "main" without its menu. Any failure here is fatal.
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  if (Status tray = create_tray_icon(); !tray)
    end_start_up("error while running Dorvex: ", tray.error());

  PostThreadMessageW(GetCurrentThreadId(), kLoopReadyMessage, 0, 0);
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == kLoopReadyMessage) {
      if (Status windows = create_windows(); !windows)
        end_start_up("Failed to setup app: ", windows.error());
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  remove_tray_icon();
  return 0;
}
