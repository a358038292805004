#pragma once
// The listener the benchmarks emit to: counts the hotkey events and notes when the last arrived.
#include <atomic>
#include <chrono>
#include <memory>

#include "host/app_handle.h"

namespace dorvex {

class BenchHost : public AppHost {
 public:
  using Clock = std::chrono::steady_clock;
  std::atomic<int> emissions{0};
  std::atomic<Clock::rep> last_emission{0};

  Status emit(std::string_view, std::string_view) override {
    last_emission.store(Clock::now().time_since_epoch().count());
    emissions.fetch_add(1);
    return {};
  }
  bool has_window(std::string_view) override { return false; }
  Status hide_window(std::string_view) override { return {}; }
  Status show_window(std::string_view) override { return {}; }
  Result<std::optional<MonitorSize>> current_monitor(std::string_view) override {
    return std::optional<MonitorSize>{};
  }
  Status set_outer_position(std::string_view, std::int32_t, std::int32_t) override { return {}; }
  Status start_dragging(std::string_view) override { return {}; }
};

// One host for the whole program, already stored as the hook's handle.
std::shared_ptr<BenchHost> bench_host();

}  // namespace dorvex
