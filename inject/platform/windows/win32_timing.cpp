/*
 * Runs delayed tasks from the timers of a shared window: schedule() stores a task under its
 * timer's id, and WM_TIMER brings that id to run().
 */
#include "inject/platform/windows/win32_timing.h"

#include <utility>

namespace dorvex::inject {

Win32Timing::Win32Timing(Win32MessageWindow& window) : window_(window) {
  window_.on(WM_TIMER, [this](WPARAM id, LPARAM) -> LRESULT {
    run(static_cast<UINT_PTR>(id));
    return 0;
  });
}

Win32Timing::~Win32Timing() {
  // The clipboard may have ended the window already, which took its timers along.
  for (const auto& [id, task] : tasks_) KillTimer(window_.existing(), id);
  // The handler captures `this`, and the window may outlive this object.
  window_.on(WM_TIMER, nullptr);
}

std::chrono::steady_clock::time_point Win32Timing::now() {
  return std::chrono::steady_clock::now();
}

void Win32Timing::sleep(Millis duration) { Sleep(static_cast<DWORD>(duration.count())); }

Timing::TaskId Win32Timing::schedule(Millis delay, std::function<void()> task) {
  HWND window = window_.handle();
  if (window == nullptr) return 0;
  // Ids start at 1, which leaves 0 to mean failure: the first call uses 1, the next 2, even if
  // SetTimer refused the first.
  const UINT_PTR id = next_id_++;
  if (SetTimer(window, id, static_cast<UINT>(delay.count()), nullptr) == 0) return 0;
  tasks_[id] = std::move(task);
  return id;
}

void Win32Timing::cancel(TaskId id) {
  if (id == 0) return;
  KillTimer(window_.existing(), static_cast<UINT_PTR>(id));
  tasks_.erase(static_cast<UINT_PTR>(id));
}

void Win32Timing::run(UINT_PTR id) {
  // A window timer repeats: each task runs once.
  KillTimer(window_.existing(), id);
  auto found = tasks_.find(id);
  // KillTimer leaves a WM_TIMER already in the queue, so one may still arrive for a cancelled
  // task.
  if (found == tasks_.end()) return;
  // Taken out of the map before the call, so the task can schedule or cancel others without
  // destroying itself while it runs.
  std::function<void()> task = std::move(found->second);
  tasks_.erase(found);
  task();
}

}  // namespace dorvex::inject
