// Isolation of file reads: the cold near-real-time request with its reads done
// in the reader process against the same request read in this process, and a
// request answered from the cache (the reader process is not involved then)
// in both modes. Compare isolated with direct of the same grid in one run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "getanc.h"

namespace bench {
namespace {

// Cold: fresh names each iteration (see cold_bench.cpp), so that the three time
// ranges and both grids are read. The reader process is started by a warm-up
// request before timing, as a long-running chain starts it once.
void BM_IsolationCold(benchmark::State &state, bool isolated, int parm, Grid grid) {
    const NrtSet &base = fixtures().nrt(grid, parm);
    const Points &pts = points(Pattern::Scan);
    std::vector<float> values(kScanLine);
    std::vector<float> uncert(kScanLine);
    std::vector<int16_t> qc(kScanLine);
    getanc_set_isolation(isolated ? 1 : 0);
    auto call = [&](const NrtSet &s) {
        return get_ancillary(pts.lat.data(), pts.lon.data(), kScanLine, kYear, kDay, kDay, kMsec,
                             s.f1.c_str(), s.f2.c_str(), s.f3.c_str(), "",
                             static_cast<int16_t>(parm), values.data(), uncert.data(), qc.data());
    };
    auto fresh = [&] { return NrtSet{fresh_link(base.f1), fresh_link(base.f2), fresh_link(base.f3)}; };
    auto drop = [](const NrtSet &s) {
        remove_file(s.f1);
        remove_file(s.f2);
        remove_file(s.f3);
    };
    int32_t failed = 0;
    {
        const NrtSet warm = fresh();
        failed |= call(warm);
        drop(warm);
    }
    for (auto _ : state) {
        state.PauseTiming();
        const NrtSet s = fresh();
        state.ResumeTiming();
        failed |= call(s);
        state.PauseTiming();
        drop(s);
        state.ResumeTiming();
    }
    getanc_set_isolation(0);
    if (failed != 0) state.SkipWithError("a request failed");
}

// Cached: the same files on every call, with the next scan line of points.
void BM_IsolationCached(benchmark::State &state, bool isolated, int parm, Grid grid) {
    const NrtSet &s = fixtures().nrt(grid, parm);
    const Points &pts = points(Pattern::Scan);
    std::vector<float> values(kScanLine);
    std::vector<float> uncert(kScanLine);
    std::vector<int16_t> qc(kScanLine);
    getanc_set_isolation(isolated ? 1 : 0);
    std::size_t offset = 0;
    auto call = [&] {
        return get_ancillary(pts.lat.data() + offset, pts.lon.data() + offset, kScanLine, kYear,
                             kDay, kDay, kMsec, s.f1.c_str(), s.f2.c_str(), s.f3.c_str(), "",
                             static_cast<int16_t>(parm), values.data(), uncert.data(), qc.data());
    };
    int32_t failed = call();
    for (auto _ : state) {
        failed |= call();
        benchmark::DoNotOptimize(values.data());
        offset += kScanLine;
        if (offset + kScanLine > pts.size()) offset = 0;
    }
    getanc_set_isolation(0);
    if (failed != 0) state.SkipWithError("a request failed");
}

bool register_isolation() {
    for (int parm : {2, 4}) {
        const std::string p = parm == 2 ? "press" : "ozone";
        for (Grid grid : {Grid::Quarter, Grid::Deg1}) {
            for (bool isolated : {false, true}) {
                const std::string tail =
                    std::string(isolated ? "isolated/" : "direct/") + p + "/" + grid_label(grid);
                with_min(benchmark::RegisterBenchmark(("Isolation/cold_nrt/" + tail).c_str(),
                                                      BM_IsolationCold, isolated, parm, grid))
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
                with_min(benchmark::RegisterBenchmark(("Isolation/cached_nrt/" + tail).c_str(),
                                                      BM_IsolationCached, isolated, parm, grid))
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    return true;
}

const bool registered = register_isolation();

}  // namespace
}  // namespace bench
