// Overflows a signed int, which UBSan reports; prints a line only if the process goes on after
// the report. The operand comes from the command line so the compiler cannot fold it away.
#include <climits>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  int value = INT_MAX - (argc > 1 ? std::atoi(argv[1]) : 0);
  value += 1;
  std::printf("went on after the report: %d\n", value);
  return 0;
}
