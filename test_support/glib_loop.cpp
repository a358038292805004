#include "test_support/glib_loop.h"

#include <glib.h>

namespace dorvex::test {

bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Short enough for a benchmark's timings, long enough not to spin a core.
    g_usleep(200);
  }
  return true;
}

void run_loop_for(std::chrono::milliseconds duration) {
  (void)run_loop_until([] { return false; }, duration);
}

}  // namespace dorvex::test
