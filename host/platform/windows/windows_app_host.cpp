/*
 * Requests that act on a window run through on_main, at once on the main thread and otherwise
 * posted to it. The two queries need an answer, so another thread posts the question with a
 * promise and blocks until the main loop sets it. Events take neither path and go straight to the
 * bridge.
 */
#include "host/platform/windows/windows_app_host.h"

#include <future>

namespace dorvex {

WindowsAppHost::WindowsAppHost(WebView2Host& host, Bridge& bridge)
    : host_(host), bridge_(bridge), main_thread_(GetCurrentThreadId()) {}

Status WindowsAppHost::on_main(std::function<Status()> work) {
  if (on_main_thread()) return work();
  // From another thread the answer only says whether the work was handed over.
  return host_.dispatch([work = std::move(work)] { (void)work(); });
}

// Pages and host listeners alike get events through the bridge.
Status WindowsAppHost::emit(std::string_view event, std::string_view payload_json) {
  return bridge_.emit(event, payload_json);
}

bool WindowsAppHost::has_window(std::string_view label) {
  // The main thread must ask directly: if it waited for work posted to itself, that work could
  // never run.
  if (on_main_thread()) return host_.window(label) != nullptr;
  // Shared, because std::function needs a copyable closure and a promise can only be moved.
  auto found = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = found->get_future();
  if (!host_.dispatch([this, label = std::string(label), found] {
        found->set_value(host_.window(label) != nullptr);
      }))
    return false;
  return answer.get();
}

Status WindowsAppHost::hide_window(std::string_view label) {
  // The label is copied, since posted work may run after the caller's text is gone.
  return on_main([this, label = std::string(label)] { return host_.hide(label); });
}

Status WindowsAppHost::show_window(std::string_view label) {
  return on_main([this, label = std::string(label)] { return host_.show(label); });
}

Result<std::optional<MonitorSize>> WindowsAppHost::current_monitor(std::string_view label) {
  auto ask = [this, label = std::string(label)]() -> Result<std::optional<MonitorSize>> {
    Result<SIZE> size = host_.monitor_size(label);
    // No size is a successful empty answer; the error is kept for a loop that no longer takes
    // work.
    if (!size) return std::optional<MonitorSize>();
    return std::optional<MonitorSize>(MonitorSize{size.value().cx, size.value().cy});
  };
  if (on_main_thread()) return ask();
  auto found = std::make_shared<std::promise<Result<std::optional<MonitorSize>>>>();
  auto answer = found->get_future();
  if (!host_.dispatch([ask, found] { found->set_value(ask()); }))
    return fail("the event loop has ended");
  return answer.get();
}

Status WindowsAppHost::set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return on_main(
      [this, label = std::string(label), x, y] { return host_.set_position(label, x, y); });
}

Status WindowsAppHost::start_dragging(std::string_view label) {
  return on_main([this, label = std::string(label)] { return host_.start_drag(label); });
}

}  // namespace dorvex
