#include "inject/platform/windows/win32_timing.h"

#include <windows.h>

#include <map>
#include <utility>

namespace dorvex::inject {
namespace {

// Thread timers belong to the thread that set them, and so do their tasks.
thread_local std::map<UINT_PTR, std::function<void()>> timer_tasks;

void CALLBACK run_task(HWND, UINT, UINT_PTR id, DWORD) noexcept {
  KillTimer(nullptr, id);
  auto found = timer_tasks.find(id);
  if (found == timer_tasks.end()) return;
  std::function<void()> task = std::move(found->second);
  timer_tasks.erase(found);
  try {
    task();
  } catch (...) {
    // A timer callback is a C boundary; the restore reports nothing anyway.
  }
}

}  // namespace

std::chrono::steady_clock::time_point Win32Timing::now() {
  return std::chrono::steady_clock::now();
}

void Win32Timing::sleep(Millis duration) { Sleep(static_cast<DWORD>(duration.count())); }

Timing::TaskId Win32Timing::schedule(Millis delay, std::function<void()> task) {
  const UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(delay.count()), run_task);
  if (id == 0) return 0;
  timer_tasks[id] = std::move(task);
  return id;
}

void Win32Timing::cancel(TaskId id) {
  if (id == 0) return;
  KillTimer(nullptr, static_cast<UINT_PTR>(id));
  timer_tasks.erase(static_cast<UINT_PTR>(id));
}

}  // namespace dorvex::inject
