#pragma once
// Time as the paste sees it: a clock, a pause, and tasks for the main loop.
#include <chrono>
#include <cstdint>
#include <functional>

#include "inject/clipboard.h"

namespace dorvex::inject {

// Time as the paste sees it. Tasks run later on the thread that scheduled them (its main loop).
class Timing {
 public:
  using TaskId = std::uint64_t;
  virtual ~Timing() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Holds the calling thread for `duration`.
  virtual void sleep(Millis duration) = 0;
  // Runs `task` once, `delay` from now, without blocking the caller.
  virtual TaskId schedule(Millis delay, std::function<void()> task) = 0;
  // Drops a scheduled task that has not run yet.
  virtual void cancel(TaskId id) = 0;
};

}  // namespace dorvex::inject
