// The client's entry point on Windows: start-up in its fixed order on the main thread's message
// loop. The windows are WebView2 views of the installed runtime (webview2_loader.h).
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/app_handle.h"
#include "common/result.h"
#include "host/app_definition.h"
#include "host/build_config.h"
#include "host/opener.h"
#include "host/platform/windows/instance_window.h"
#include "host/platform/windows/webview2_host.h"
#include "host/platform/windows/webview2_loader.h"
#include "host/platform/windows/win32_autostart.h"
#include "common/platform/windows/wide_text.h"
#include "host/platform/windows/win32_tray.h"
#include "host/startup.h"
#include "store/platform/windows/win32_files.h"
#include "hotkey/hotkey_gate.h"
#include "hotkey/platform/windows/win32_keyboard_hook.h"
#include "inject/platform/windows/win32_paste.h"

namespace dorvex {
namespace {

// Posted to the main thread once its loop runs: the loop's first event.
constexpr UINT kLoopReadyMessage = WM_APP + 100;

// The gate's deadlines on the main thread's timers. A thread timer's procedure gets no user
// pointer, only the timer's id: the pending callbacks wait here, by id, on the main thread.
void schedule_on_main_thread(std::chrono::milliseconds delay, std::function<void()> then) {
  static std::map<UINT_PTR, std::function<void()>> pending;
  const UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(delay.count()),
                               [](HWND, UINT, UINT_PTR timer, DWORD) noexcept {
                                 KillTimer(nullptr, timer);
                                 auto found = pending.find(timer);
                                 if (found == pending.end()) return;
                                 std::function<void()> run = std::move(found->second);
                                 pending.erase(found);
                                 run();
                               });
  if (id != 0) pending[id] = std::move(then);
}

// A failed start: one line, the tray icon taken away (it would stay as a dead entry), exit 101.
[[noreturn]] void end_start_up(Client& client, const char* line_start, const std::string& text) {
  std::fprintf(stderr, "%s%s\n", line_start, text.c_str());
  if (client.tray) client.tray->remove();
  exit_process_now(101);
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

// Makes the host and starts creating its windows; the setup step follows once they all exist.
// `host` is filled in before the windows are started.
Status start_windows(Client& client, std::shared_ptr<WebView2Host>& host) {
  Result<WebView2Runtime> runtime = find_webview2_runtime();
  if (!runtime) return fail(runtime.error());
  Result<std::wstring> profile = profile_folder();
  if (!profile) return fail(profile.error());

  // The settings and the history beside WebView2's folder, in the profile folder itself.
  const std::string folder = utf8_text(profile.value());
  open_store(client, std::make_unique<store::Win32Files>(), folder);

  // Every source of the chord reports through the gate, which applies the mode.
  client.gate = std::make_shared<HotkeyGate>();
  client.gate->set_schedule(schedule_on_main_thread);

  HostOptions options;
  options.windows = window_table();
  options.serve_page = [](std::string_view path) { return serve_page(path); };
  options.profile_dir = folder;
  options.commands = client_commands(client);
  options.dev_console = kDevConsole;
  options.open_external = open_with_default_handler;
  options.on_ready = [&client, &host](const Status& ready) {
    if (!ready) end_start_up(client, "Failed to setup app: ", ready.error());
    SetupStep step;
    step.website_origin = kWebsiteOrigin;
    step.tray.open = open_with_default_handler;
    step.tray.autostart = win32_autostart();
    step.install_hook = [gate = client.gate](AppHandle app) {
      gate->set_target(std::move(app));
      return install_win32_keyboard_hook(gate->source());
    };
    step.listen = [&host](std::string event, Bridge::Listener listener) {
      host->listen(std::move(event), std::move(listener));
    };
    run_setup_step(client, std::move(step));
  };
  Result<std::shared_ptr<WebView2Host>> created = WebView2Host::create(std::move(options));
  if (!created) return fail(created.error());
  host = std::move(created.value());
  *client.app = AppHandle(host);
  return host->create_windows(runtime.value().create_environment);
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

  // Lives until the process ends: every way out ends it at once.
  Client client;
  std::shared_ptr<WebView2Host> host;

  // WebView2 wants a single-threaded apartment on the thread that owns its windows.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    end_start_up(client, "error while running Dorvex: ", "cannot initialise COM");

  // Building the application: the main thread's message queue is the event loop, the paste
  // (its clipboard window and timers belong to this thread), then the tray icon "main" without
  // its menu. Any failure here is fatal.
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  // The window an installer asks to quit through: its WM_CLOSE ends the loop below, and the way
  // out after it is the usual one.
  create_instance_window();
  client.paste = inject::create_win32_paste();
  Result<std::unique_ptr<Tray>> tray = create_win32_tray();
  if (!tray) end_start_up(client, "error while running Dorvex: ", tray.error());
  client.tray = std::move(tray.value());

  PostThreadMessageW(GetCurrentThreadId(), kLoopReadyMessage, 0, 0);
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == kLoopReadyMessage) {
      if (Status windows = start_windows(client, host); !windows)
        end_start_up(client, "Failed to setup app: ", windows.error());
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (host) host->loop_ended();
  leave(client, 0);
}
