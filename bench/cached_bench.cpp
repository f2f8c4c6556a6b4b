// Requests whose grids the cache already holds: what a processing chain pays
// on nearly every call, point list after point list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_count.hpp"
#include "bench_support.hpp"
#include "getanc.h"

namespace bench {
namespace {

struct CachedCase {
    bool clim;
    int parm;
    Grid grid;
    Pattern pattern;
    int npts;
};

struct Request {
    const char *f1;
    const char *f2;
    const char *f3;
    int16_t day;
};

Request request_for(const CachedCase &c, const Fixtures &fx, const NrtSet *omi) {
    const int k = c.grid == Grid::Deg1 ? 0 : 1;
    if (c.clim) return {fx.clim[k].c_str(), "", "", kJanDay};
    const NrtSet &set = omi != nullptr ? *omi : fx.nrt(c.grid, c.parm);
    return {set.f1.c_str(), set.f2.c_str(), set.f3.c_str(), kDay};
}

// One request per iteration, each with the next npts points of the set, so that
// successive calls walk on along the swath (or on through the random points).
// A warm-up request reads the grids first; the allocation count then shows
// that no timed request reads or allocates.
void run_cached(benchmark::State &state, const CachedCase &c, bool omi) {
    const Fixtures &fx = fixtures();
    const Points &pts = points(c.pattern);
    const Request r = request_for(c, fx, omi ? &fx.nrt_omi : nullptr);
    const auto n = static_cast<std::size_t>(c.npts);
    std::vector<float> values(n);
    std::vector<float> uncert(n);
    std::vector<int16_t> qc(n);

    auto call = [&](std::size_t offset) {
        return get_ancillary(pts.lat.data() + offset, pts.lon.data() + offset,
                             static_cast<int16_t>(c.npts), kYear, r.day, r.day, kMsec, r.f1, r.f2,
                             r.f3, "", static_cast<int16_t>(c.parm), values.data(), uncert.data(),
                             qc.data());
    };
    if (call(0) != 0) {
        state.SkipWithError("warm-up request failed");
        return;
    }

    std::size_t offset = 0;
    int32_t failed = 0;
    const uint64_t before = allocations();
    for (auto _ : state) {
        failed |= call(offset);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
        offset += n;
        if (offset + n > pts.size()) offset = 0;
    }
    const uint64_t allocs = allocations() - before;
    if (failed != 0) state.SkipWithError("a request failed");

    state.counters["pts_per_s"] =
        benchmark::Counter(static_cast<double>(c.npts), benchmark::Counter::kIsIterationInvariantRate);
    if (alloc_counting())
        state.counters["allocs_per_call"] = benchmark::Counter(
            static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

std::string name_of(const CachedCase &c, const char *parm_label) {
    return std::string("Cached/") + (c.clim ? "clim/" : "nrt/") + parm_label + "/" +
           grid_label(c.grid) + "/" + pattern_label(c.pattern) + "/" + std::to_string(c.npts);
}

bool register_cached() {
    for_each_cached_case([](bool clim, int parm, Grid grid, Pattern p, int npts) {
        const CachedCase c{clim, parm, grid, p, npts};
        with_min(benchmark::RegisterBenchmark(
            name_of(c, parm == 2 ? "press" : "ozone").c_str(),
            [c](benchmark::State &s) { run_cached(s, c, false); }));
    });
    // TOMS and OMI ozone: time distances that change with longitude, and the
    // single-column wrap cell across the date line.
    for (Pattern p : {Pattern::Scan, Pattern::ScanDateLine, Pattern::Random}) {
        const CachedCase c{false, 4, Grid::Deg1, p, 1500};
        with_min(benchmark::RegisterBenchmark(
            name_of(c, "ozone_omi").c_str(), [c](benchmark::State &s) { run_cached(s, c, true); }));
    }
    return true;
}

const bool registered = register_cached();

}  // namespace
}  // namespace bench
