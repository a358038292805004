#pragma once
// The default GLib main context, run by tests and benchmarks that wait on what it delivers (the
// clipboard served from it, a page's answer, a window's focus).
#include <chrono>
#include <functional>

namespace dorvex::test {

// Runs every pending source, then sleeps briefly, until `done` says so (true) or `limit` has
// passed (false).
bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Runs the loop for `duration`.
void run_loop_for(std::chrono::milliseconds duration);

}  // namespace dorvex::test
