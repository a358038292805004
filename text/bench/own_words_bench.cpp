// What the own words cost a dictation: 1,000 pairs over a 10,000-character text, beside the floor
// of the same run, a copy of the text (what an empty table leaves a dictation to do).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "text/own_words.h"

namespace dorvex::text {
namespace {

// Random Russian-looking words, the same in every run.
std::string word(std::mt19937& random) {
  static const char32_t kLetters[] = U"абвгдеёжзийклмнопрстуфхцчшщыьэюя";
  std::string out;
  const int length = 3 + static_cast<int>(random() % 9);
  for (int k = 0; k < length; ++k) {
    const char32_t c = kLetters[random() % (std::size(kLetters) - 1)];
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

struct Workload {
  std::vector<OwnWord> table;
  std::string text;
};

// 1,000 pairs of one to three words; a text of 10,000 characters in which about one word in ten
// starts a pair, with commas and capitals as dictated text has them.
const Workload& workload() {
  static const Workload made = [] {
    std::mt19937 random(34);
    Workload w;
    for (std::size_t k = 0; k < kOwnWordsLimit; ++k) {
      std::string said = word(random);
      for (unsigned extra = random() % 3; extra > 0; --extra) said += " " + word(random);
      w.table.push_back({said, "Замена " + std::to_string(k)});
    }
    std::u32string chars;
    std::string text;
    std::size_t count = 0;
    while (count < 10000) {
      std::string next =
          random() % 10 == 0 ? w.table[random() % w.table.size()].said : word(random);
      next += random() % 8 == 0 ? ", " : " ";
      for (unsigned char c : next) count += (c & 0xC0) != 0x80;
      text += next;
    }
    w.text = text;
    return w;
  }();
  return made;
}

void BM_CopyText(benchmark::State& state) {
  const std::string& text = workload().text;
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy);
  }
}

void BM_OwnWords1000(benchmark::State& state) {
  const OwnWords table(workload().table);
  for (auto _ : state) {
    std::string out = table.apply(workload().text);
    benchmark::DoNotOptimize(out);
  }
}

// Made again when the user changes the table, not per dictation.
void BM_PrepareTable1000(benchmark::State& state) {
  for (auto _ : state) {
    OwnWords table(workload().table);
    benchmark::DoNotOptimize(table);
  }
}

BENCHMARK(BM_CopyText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnWords1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareTable1000)->Unit(benchmark::kMicrosecond);

// Keeps each run's CPU time per iteration: on a shared machine the wall clock counts the others.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> microseconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred) microseconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace dorvex::text

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  dorvex::text::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& us = reporter.microseconds;
  const auto copy = us.find("BM_CopyText");
  const auto own = us.find("BM_OwnWords1000");
  if (copy != us.end() && own != us.end() && copy->second > 0) {
    std::printf(
        "\nown words, 1,000 pairs over 10,000 characters: %.1f us (goal 1000 us); "
        "copying the text %.2f us: ratio %.0fx\n",
        own->second, copy->second, own->second / copy->second);
  }
  return 0;
}
