// The client's entry point on Windows: start-up in its fixed order on the main thread's message
// loop. The windows are WebView2 views; the runtime is found through WebView2Loader.dll.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/app_handle.h"
#include "common/result.h"
#include "host/app_definition.h"
#include "host/build_config.h"
#include "host/bridge.h"
#include "host/bridge_script.h"
#include "host/commands.h"
#include "host/opener.h"
#include "host/platform/windows/webview2_bridge.h"
#include "host/platform/windows/webview2_host.h"
#include "host/platform/windows/webview2_loader.h"
#include "host/platform/windows/wide_text.h"
#include "host/platform/windows/win32_tray.h"
#include "host/platform/windows/windows_app_host.h"
#include "host/tray.h"
#include "host/window_switch.h"
#include "hotkey/keyboard_hook.h"
#include "inject/inject_text.h"

namespace dorvex {
namespace {

// Posted to the main thread once its loop runs: the loop's first event.
constexpr UINT kLoopReadyMessage = WM_APP + 100;

// Every way out but a failed start: the tray icon goes, and the user's clipboard text outlives
// the process.
[[noreturn]] void leave(int code) {
  remove_tray_icon();
  keep_clipboard_at_exit();
  exit_process_now(code);
}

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

// Live for the process, from the loop's first event on. The command table reads the handle
// only when a command runs, after it is filled in.
WebView2Host* host = nullptr;
WebView2BridgeHost* bridge_host = nullptr;
Bridge* bridge = nullptr;
const auto app = std::make_shared<AppHandle>();

// The setup step, in its order, once both windows exist.
void set_up() {
  TrayOptions tray_options;
  tray_options.quit = [](int code) { leave(code); };
  if (Status tray = setup_tray_menu(kWebsiteOrigin, std::move(tray_options)); !tray)
    std::fprintf(stderr, "Tray setup error: %s\n", tray.error().c_str());
  if (KeyboardHook* hook = install_keyboard_hook(*app)) {
    link_paste_to_hotkey(
        {[hook] { return hook->chord_keys_held(); },
         [hook](std::uint32_t code, bool down) { hook->expect_own_key(code, down); },
         [hook] { hook->withdraw_own_key(); }});
  }
  bridge->listen("login-success", [](const Json&) { on_login_success(*app); });
}

// Starts creating the WebView2 environment and the windows; the setup step follows once they
// exist.
Status create_windows() {
  Result<WebView2Loader> loader = load_webview2_loader();
  if (!loader) return fail(loader.error());
  Result<std::wstring> profile = profile_folder();
  if (!profile) return fail(profile.error());

  WebView2HostOptions options;
  options.windows = window_table();
  options.serve_page = [](std::string_view path) { return serve_page(path); };
  options.profile_folder = profile.value();
  options.dev_tools = kDevConsole;
  options.bridge_script =
      bridge_script(kPageOrigin, kDevConsole, kWebView2PostMessage, kWebView2Features);
  options.on_message = [](std::string_view label, const std::string& source,
                          const std::string& message,
                          std::function<void(const std::string&)> reply) {
    if (bridge != nullptr) handle_page_message(*bridge, label, source, message, std::move(reply));
  };
  options.open_external = [](const std::string& address) {
    // Failures to open are dropped, as everywhere a page asks for an address.
    if (is_openable_address(address)) (void)open_with_default_handler(address);
  };
  options.on_ready = [](const Status& ready) {
    if (!ready) end_start_up("Failed to setup app: ", ready.error());
    set_up();
  };
  Result<std::unique_ptr<WebView2Host>> started =
      WebView2Host::start(loader.value().create_environment, std::move(options));
  if (!started) return fail(started.error());
  host = started.value().release();
  bridge_host = new WebView2BridgeHost(*host);
  bridge = new Bridge(*bridge_host, host_commands(app), kDevConsole);
  *app = AppHandle(std::make_shared<WindowsAppHost>(*host, *bridge));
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
  leave(0);
}
