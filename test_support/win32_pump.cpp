#include "test_support/win32_pump.h"

#include <windows.h>

namespace dorvex::test_support {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Woken by the next message, or after a few milliseconds for a `done` that another thread
    // changes.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  (void)pump_until([] { return false; }, duration);
}

}  // namespace dorvex::test_support
