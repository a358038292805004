// The client's entry point on Windows: start-up in its fixed order on the main thread's message
// loop. The windows are WebView2 views, whose host this build does not have yet
// (docs/windows.md): start-up therefore ends where the windows would be created.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/result.h"
#include "host/tray.h"

namespace dorvex {
namespace {

// Posted to the main thread once its loop runs: the loop's first event.
constexpr UINT kLoopReadyMessage = WM_APP + 100;

// Creates the windows of the window table in order, `login` first, each with its WebView2 view.
Status create_windows() {
  return fail("cannot create the window login: this build has no WebView2 host");
}

[[noreturn]] void end_start_up(const char* line_start, const std::string& text) {
  std::fprintf(stderr, "%s%s\n", line_start, text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace
}  // namespace dorvex

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace dorvex;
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
  return 0;
}
