#pragma once
// The listener the benchmarks emit to: counts the hotkey events and notes when the last arrived.
#include <atomic>
#include <chrono>
#include <memory>

#include "common/emit_only_host.h"

namespace dorvex {

class BenchHost : public EmitOnlyHost {
 public:
  using Clock = std::chrono::steady_clock;
  std::atomic<int> emissions{0};
  std::atomic<Clock::rep> last_emission{0};

  Status emit(std::string_view, std::string_view) override {
    last_emission.store(Clock::now().time_since_epoch().count());
    emissions.fetch_add(1);
    return {};
  }
};

// One host for the whole program, already stored as the hook's handle.
std::shared_ptr<BenchHost> bench_host();

}  // namespace dorvex
