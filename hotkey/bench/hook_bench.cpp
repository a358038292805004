// What the hook costs per key event, beside a procedure that only forwards the event, and (on
// platforms that have one) how long a synthesised key takes to reach the listener.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "hotkey/bench/bench_host.h"
#include "hotkey/chord.h"

namespace dorvex {

std::shared_ptr<BenchHost> bench_host() {
  static const std::shared_ptr<BenchHost> host = std::make_shared<BenchHost>();
  return host;
}

namespace {

// Typing with now and then a dictation: mostly other keys, two full chords, some repeats.
std::vector<ChordInput> typing_with_chords() {
  std::vector<ChordInput> events;
  for (int key = 0; key < 24; ++key) {
    events.push_back({ChordKey::other, true, false});
    events.push_back({ChordKey::other, false, false});
  }
  const ChordInput chords[] = {
      {ChordKey::left_ctrl, true, false},   {ChordKey::left_win, true, false},
      {ChordKey::left_win, true, false},    {ChordKey::left_win, true, false},
      {ChordKey::left_win, false, false},   {ChordKey::left_ctrl, false, false},
      {ChordKey::right_win, true, false},   {ChordKey::right_ctrl, true, false},
      {ChordKey::other, true, false},       {ChordKey::other, false, false},
      {ChordKey::right_ctrl, false, false}, {ChordKey::right_win, false, false},
  };
  events.insert(events.end(), std::begin(chords), std::end(chords));
  return events;
}

// What a backend does per key event: the chord's rules, and an emission on a transition.
struct HookProcedure {
  Chord chord;
  AppHandle app{bench_host()};
  [[gnu::noinline]] KeyVerdict operator()(ChordInput input) noexcept {
    const ChordOutcome outcome = chord.on_key(input);
    emit_hotkey_event(&app, outcome.event);
    return outcome.verdict;
  }
};

// The least a hook can do: look at nothing and pass the event on.
struct ForwardOnly {
  [[gnu::noinline]] KeyVerdict operator()(ChordInput input) noexcept {
    benchmark::DoNotOptimize(input);
    return KeyVerdict::pass;
  }
};

template <typename Procedure>
void run_procedure(benchmark::State& state) {
  Procedure procedure;
  const std::vector<ChordInput> events = typing_with_chords();
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(procedure(events[next]));
    next = next + 1 == events.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ForwardOnly(benchmark::State& state) { run_procedure<ForwardOnly>(state); }
void BM_HookProcedure(benchmark::State& state) { run_procedure<HookProcedure>(state); }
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
