/*
 * Each task travels as a heap copy of its std::function: GLib passes it to run_task when the
 * timeout fires and to delete_task when the source is destroyed, whether it ran or was cancelled.
 */
#include "inject/platform/linux/glib_timing.h"

#include <glib.h>

namespace dorvex::inject {
namespace {

gboolean run_task(gpointer data) noexcept {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::chrono::steady_clock::time_point GlibTiming::now() { return std::chrono::steady_clock::now(); }

// g_usleep takes microseconds, so 50 ms becomes 50000.
void GlibTiming::sleep(Millis duration) { g_usleep(static_cast<gulong>(duration.count()) * 1000); }

Timing::TaskId GlibTiming::schedule(Millis delay, std::function<void()> task) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task,
                            new std::function<void()>(std::move(task)), delete_task);
}

void GlibTiming::cancel(TaskId id) { g_source_remove(static_cast<guint>(id)); }

}  // namespace dorvex::inject
