/*
 * Brings window work from any thread to the main thread, where the toolkit's class carries it out.
 * Actions go through on_main, which elsewhere reports only that the work was posted, while
 * questions go through ask_main, which blocks until the value comes. Both rest on run_on_main, and
 * events pass straight to the bridge.
 */
#include "host/desktop_host.h"

#include <future>
#include <utility>

#include "host/page_policy.h"

namespace dorvex {

DesktopHost::DesktopHost(HostOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
  // The rows move into the bridge, so options_.commands holds none of them afterwards.
  bridge_ = std::make_unique<Bridge>(*this, std::move(options_.commands), options_.dev_console);
}

DesktopHost::~DesktopHost() = default;

void DesktopHost::listen(std::string event, Bridge::Listener listener) {
  bridge_->listen(std::move(event), std::move(listener));
}

// Pages and host listeners alike get events through the bridge.
Status DesktopHost::emit(std::string_view event, std::string_view payload_json) {
  return bridge_->emit(event, payload_json);
}

Status DesktopHost::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return {};
  }
  if (!loop_running_) return fail("the event loop is no longer running");
  // The pool's last tasks may post while the host is being destroyed: they find nobody.
  auto self = weak_from_this().lock();
  if (!self) return fail("the host is closing");
  // The captured pointer keeps the host alive until the loop has dropped the task, even when every
  // other owner lets go first.
  if (!post_to_loop([self = std::move(self), fn = std::move(fn)] { fn(); }))
    return fail("the event loop has ended");
  return {};
}

Status DesktopHost::on_main(std::function<Status()> work) {
  if (on_main_thread()) return work();
  // The work's own status is lost here: hiding a missing window from a worker succeeds once
  // posted, but fails on the main thread.
  return run_on_main([work = std::move(work)] { (void)work(); });
}

template <typename T>
Result<T> DesktopHost::ask_main(std::function<T()> query) {
  // Answered in place, since waiting here for a posted task would block the very loop that has to
  // run it.
  if (on_main_thread()) return query();
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  if (Status posted = run_on_main([query = std::move(query), done] { done->set_value(query()); });
      !posted)
    return fail(posted.error());
  return answer.get();
}

bool DesktopHost::has_window(std::string_view label) {
  auto found = ask_main<bool>([this, l = std::string(label)] { return window_exists(l); });
  return found && found.value();
}

Status DesktopHost::hide_window(std::string_view label) {
  // The label is copied because posted work may run after the caller's view has ended.
  return on_main([this, l = std::string(label)] { return hide(l); });
}

Status DesktopHost::show_window(std::string_view label) {
  return on_main([this, l = std::string(label)] { return show(l); });
}

Result<std::optional<MonitorSize>> DesktopHost::current_monitor(std::string_view label) {
  return ask_main<std::optional<MonitorSize>>(
      [this, l = std::string(label)] { return monitor_of(l); });
}

Status DesktopHost::set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return on_main([this, l = std::string(label), x, y] { return move_to(l, x, y); });
}

Status DesktopHost::start_dragging(std::string_view label) {
  return on_main([this, l = std::string(label)] { return begin_drag(l); });
}

Status DesktopHost::open_external(const std::string& address) {
  if (!options_.open_external) return fail("no handler can open " + address);
  return options_.open_external(address);
}

void DesktopHost::open_new_window(std::string_view requested) {
  const std::string address = new_window_address(requested);
  if (!address.empty() && options_.open_external) (void)options_.open_external(address);
}

void DesktopHost::finish(const Status& status) {
  // The flag is set before the callback runs, so a finish called from inside on_ready does
  // nothing.
  if (std::exchange(finished_, true)) return;
  if (options_.on_ready) options_.on_ready(status);
}

void DesktopHost::last_window_gone() {
  if (options_.last_window_closed)
    options_.last_window_closed();
  else
    quit_loop();
}

}  // namespace dorvex
