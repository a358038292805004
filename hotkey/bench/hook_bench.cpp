// What the hook costs per key event, beside a procedure that only forwards the event, and (on
// platforms that have one) how long a synthesised key takes to reach the listener.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "hotkey/bench/bench_host.h"
#include "hotkey/hook_core.h"

namespace dorvex {

std::shared_ptr<BenchHost> bench_host() {
  static const std::shared_ptr<BenchHost> host = [] {
    auto made = std::make_shared<BenchHost>();
    store_hook_app_handle(AppHandle(made));
    return made;
  }();
  return host;
}

namespace {

struct KeyEvent {
  std::uint32_t vk;
  std::uintptr_t message;
};

// Typing with now and then a dictation: mostly other keys, two full chords, some repeats.
std::vector<KeyEvent> typing_with_chords() {
  std::vector<KeyEvent> events;
  for (std::uint32_t vk = 0x41; vk < 0x41 + 24; ++vk) {
    events.push_back({vk, kWmKeyDown});
    events.push_back({vk, kWmKeyUp});
  }
  const KeyEvent chords[] = {
      {kVkLControl, kWmKeyDown}, {kVkLWin, kWmKeyDown},        {kVkLWin, kWmKeyDown},
      {kVkLWin, kWmKeyDown},     {kVkLWin, kWmKeyUp},          {kVkLControl, kWmKeyUp},
      {kVkRWin, kWmKeyDown},     {kVkRControl, kWmSysKeyDown}, {0x41, kWmKeyDown},
      {0x41, kWmKeyUp},          {kVkRControl, kWmSysKeyUp},   {kVkRWin, kWmKeyUp},
  };
  events.insert(events.end(), std::begin(chords), std::end(chords));
  return events;
}

// The least a hook can do: look at nothing and pass the event on.
[[gnu::noinline]] KeyVerdict forward_only(std::uint32_t vk_code, std::uintptr_t message) noexcept {
  benchmark::DoNotOptimize(vk_code);
  benchmark::DoNotOptimize(message);
  return KeyVerdict::pass;
}

template <KeyVerdict (*Procedure)(std::uint32_t, std::uintptr_t) noexcept>
void run_procedure(benchmark::State& state) {
  (void)bench_host();
  const std::vector<KeyEvent> events = typing_with_chords();
  std::size_t next = 0;
  for (auto _ : state) {
    const KeyEvent& event = events[next];
    benchmark::DoNotOptimize(Procedure(event.vk, event.message));
    next = next + 1 == events.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
  // Leave the chord idle for whatever runs next.
  for (std::uint32_t vk : {kVkLControl, kVkRControl, kVkLWin, kVkRWin})
    (void)process_key_event(vk, kWmKeyUp);
}

void BM_ForwardOnly(benchmark::State& state) { run_procedure<forward_only>(state); }
void BM_HookProcedure(benchmark::State& state) { run_procedure<process_key_event>(state); }
BENCHMARK(BM_ForwardOnly);
BENCHMARK(BM_HookProcedure);

// Console output as usual, keeping each run's time per iteration for the ratios at the end.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> nanoseconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred) {
        nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime() * to_ns(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  static double to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1.0;
    }
  }
};

}  // namespace
}  // namespace dorvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  dorvex::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& ns = reporter.nanoseconds;
  const auto forward = ns.find("BM_ForwardOnly");
  const auto hook = ns.find("BM_HookProcedure");
  std::printf("\n");
  if (forward != ns.end() && hook != ns.end() && forward->second > 0) {
    std::printf("hook procedure %.2f ns/key event, forward-only %.2f ns/key event: ratio %.2fx\n",
                hook->second, forward->second, hook->second / forward->second);
  }
  for (const auto& [name, time] : ns) {
    if (name.find("XTestKeyToListener") != std::string::npos &&
        name.find("_median") != std::string::npos) {
      std::printf("XTest key event to listener: median of 100 %.1f us\n", time / 1e3);
    }
  }
  return 0;
}
