#include "host/window_switch.h"

namespace dorvex {

Point bubble_position(MonitorSize m) {
  // Integer division truncates toward zero, as the placement rule wants. Larger text makes a
  // larger bubble: the rule's distances grow with it, so it stays as far inside the screen.
  const double scale = m.text_scale >= 1 ? m.text_scale : 1;
  return {m.width / 2 - static_cast<std::int32_t>(32 * scale),
          m.height - static_cast<std::int32_t>(100 * scale)};
}

// An event listener answers nobody: the page learns nothing of the switch, so each step's failure
// is dropped and the next step still runs.
void on_login_success(const AppHandle& app) {
  if (app->has_window("login")) (void)app->hide_window("login");
  if (!app->has_window("bubble")) return;
  (void)app->show_window("bubble");
  auto monitor = app->current_monitor("bubble");
  if (!monitor || !monitor.value()) return;
  auto p = bubble_position(*monitor.value());
  (void)app->set_outer_position("bubble", p.x, p.y);
}

Status hide_login(const AppHandle& app) {
  if (!app->has_window("login")) return {};
  return app->hide_window("login");
}

Status start_drag(const AppHandle& app) {
  if (!app->has_window("login")) return {};
  return app->start_dragging("login");
}

}  // namespace dorvex
