#pragma once
// Time on the Windows message loop: pauses hold the calling thread, tasks run from thread timers
// that the calling thread's message loop dispatches.
#include "inject/paste_sequence.h"

namespace dorvex::inject {

class Win32Timing final : public Timing {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep(Millis duration) override;
  TaskId schedule(Millis delay, std::function<void()> task) override;
  void cancel(TaskId id) override;
};

}  // namespace dorvex::inject
