#pragma once
// An application host without windows, for code that only emits events (the hotkey hook) and
// for its tests and benchmarks: every window operation finds nothing and does nothing.
#include "common/app_handle.h"

namespace dorvex {

class EmitOnlyHost : public AppHost {
 public:
  bool has_window(std::string_view) override { return false; }
  Status hide_window(std::string_view) override { return {}; }
  Status show_window(std::string_view) override { return {}; }
  Result<std::optional<MonitorSize>> current_monitor(std::string_view) override {
    return std::optional<MonitorSize>{};
  }
  Status set_outer_position(std::string_view, std::int32_t, std::int32_t) override { return {}; }
  Status start_dragging(std::string_view) override { return {}; }
};

}  // namespace dorvex
