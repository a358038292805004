#pragma once
// Time on the Windows message loop: pauses hold the calling thread, tasks run from timers of the
// paste's message window, which the thread's message loop dispatches.
#include <windows.h>

#include <map>

#include "inject/timing.h"
#include "inject/platform/windows/win32_message_window.h"

namespace dorvex::inject {

class Win32Timing final : public Timing {
 public:
  explicit Win32Timing(Win32MessageWindow& window);
  Win32Timing(const Win32Timing&) = delete;
  Win32Timing& operator=(const Win32Timing&) = delete;
  ~Win32Timing() override;

  std::chrono::steady_clock::time_point now() override;
  void sleep(Millis duration) override;
  TaskId schedule(Millis delay, std::function<void()> task) override;
  void cancel(TaskId id) override;

 private:
  void run(UINT_PTR id);

  Win32MessageWindow& window_;
  std::map<UINT_PTR, std::function<void()>> tasks_;
  UINT_PTR next_id_ = 1;
};

}  // namespace dorvex::inject
