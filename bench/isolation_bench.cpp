// Isolation of file reads: the cold near-real-time request with its reads done
// in the reader process against the same request read in this process, on
// idle cores and on cores that other work keeps busy, and a request answered
// from the cache (the reader process is not involved then) in both modes.
// Compare isolated with direct of the same grid in one run.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "getanc.h"

namespace bench {
namespace {

// Cold: fresh names each iteration (see cold_bench.cpp), so that the three time
// ranges and both grids are read. The reader process is started by a warm-up
// request before timing, as a long-running chain starts it once.
// Threads that spin, one on each core this process may run on (the reader
// process inherits the same cores), for as long as they live: a machine whose
// other work keeps every core busy.
class BusyCores {
public:
    BusyCores() {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        sched_getaffinity(0, sizeof mine, &mine);
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (!CPU_ISSET(c, &mine)) continue;
            threads_.emplace_back([this, c] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(c, &one);
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyCores() {
        stop_ = true;
        for (std::thread &t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void BM_IsolationCold(benchmark::State &state, bool isolated, int parm, Grid grid, bool busy) {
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
    std::unique_ptr<BusyCores> load;
    if (busy) load = std::make_unique<BusyCores>();
    for (auto _ : state) {
        state.PauseTiming();
        const NrtSet s = fresh();
        state.ResumeTiming();
        failed |= call(s);
        state.PauseTiming();
        drop(s);
        state.ResumeTiming();
    }
    load.reset();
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
                                                      BM_IsolationCold, isolated, parm, grid, false))
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
                with_min(benchmark::RegisterBenchmark(("Isolation/cold_nrt_busy/" + tail).c_str(),
                                                      BM_IsolationCold, isolated, parm, grid, true))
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
