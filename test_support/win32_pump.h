#pragma once
// Waiting in a test on Windows: windows, hooks, thread timers and posted work only run while the
// waiting thread dispatches its messages, as the client's message loop does.
#include <chrono>
#include <functional>

namespace dorvex::test_support {

// Dispatches this thread's messages until `done` answers true or `limit` has passed; answers
// what `done` answers last.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Dispatches this thread's messages for `duration`.
void pump_for(std::chrono::milliseconds duration);

}  // namespace dorvex::test_support
