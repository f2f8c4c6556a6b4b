// getanc_bench: run with --benchmark_filter=<regex> to pick benchmarks, e.g.
// "Cached/nrt/press/721x1440/scan/1500" or "Cold/".
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
