#pragma once
// Time on the GLib main loop: pauses hold the calling thread, tasks run as main-loop timeouts.
#include "inject/paste_sequence.h"

namespace dorvex::inject {

class GlibTiming final : public Timing {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep(Millis duration) override;
  TaskId schedule(Millis delay, std::function<void()> task) override;
  void cancel(TaskId id) override;
};

}  // namespace dorvex::inject
