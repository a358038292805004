#include "host/platform/windows/windows_app_host.h"

#include <future>
#include <vector>

#include "host/bridge.h"

namespace dorvex {

WindowsAppHost::WindowsAppHost(WebView2Host& host)
    : host_(host), main_thread_(GetCurrentThreadId()) {}

Status WindowsAppHost::on_main(std::function<Status()> work) {
  if (on_main_thread()) return work();
  // From another thread the answer only says whether the work was handed over.
  return host_.dispatch([work = std::move(work)] { (void)work(); });
}

Status WindowsAppHost::emit(std::string_view event, std::string_view payload_json) {
  if (!is_valid_event_name(event)) return fail("invalid event name " + std::string(event));
  if (!Json::accept(payload_json))
    return fail("the payload of " + std::string(event) + " is not JSON");
  const std::string message = R"({"kind":"event","event":)" + Json(std::string(event)).dump() +
                              R"(,"payload":)" + std::string(payload_json) + "}";
  return on_main(
      [this, event = std::string(event), payload = std::string(payload_json), message]() -> Status {
        for (const WindowDef& def : window_table()) (void)host_.post(def.label, message);
        std::vector<std::function<void(const std::string&)>> targets;
        {
          std::lock_guard lock(listeners_mutex_);
          auto [first, last] = listeners_.equal_range(event);
          for (auto it = first; it != last; ++it) targets.push_back(it->second);
        }
        for (auto& target : targets) target(payload);
        return {};
      });
}

void WindowsAppHost::listen(const std::string& event,
                            std::function<void(const std::string& payload)> listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(event, std::move(listener));
}

bool WindowsAppHost::has_window(std::string_view label) {
  if (on_main_thread()) return host_.window(label) != nullptr;
  auto found = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = found->get_future();
  if (!host_.dispatch([this, label = std::string(label), found] {
        found->set_value(host_.window(label) != nullptr);
      }))
    return false;
  return answer.get();
}

Status WindowsAppHost::hide_window(std::string_view label) {
  return on_main([this, label = std::string(label)] { return host_.hide(label); });
}

Status WindowsAppHost::show_window(std::string_view label) {
  return on_main([this, label = std::string(label)] { return host_.show(label); });
}

Result<std::optional<MonitorSize>> WindowsAppHost::current_monitor(std::string_view label) {
  auto ask = [this, label = std::string(label)]() -> Result<std::optional<MonitorSize>> {
    Result<SIZE> size = host_.monitor_size(label);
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
