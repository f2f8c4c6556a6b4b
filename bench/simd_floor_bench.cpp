// The bit-identical floor of the cached requests on the 721 x 1440 grid: the
// tightest loop that gives every value, uncertainty and flag of getanc in
// every bit, beside the cached request in the same run (Floor/simd/<rest> for
// Cached/<rest>). Before it is timed, its results over the whole point set are
// compared with getanc's; a single differing bit skips the benchmark with an
// error.
//
// What it does per point is what any sampler of the contract must do: find
// the cell (the guess of an evenly spaced axis, checked against the axis, the
// bisection when the check fails), read the four corners of each file with
// their quality bytes, repair and fit them (the kernel's own operations,
// once per cell) and evaluate the point. Scan-order points are tested against
// the current cell and evaluated eight at a time; random points are located
// eight at a time a block ahead of their evaluation, so that the corners of
// the block are fetched while the block before is evaluated. It knows the
// grid and its points in advance: a closed globe of a latitude axis from pole
// to pole, fixed time distances, points on the globe. Compiled for AVX2
// without FMA (per function), with -ffp-contract=off as the library.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_support.hpp"
#include "getanc.h"
#include "simd_floor.hpp"

namespace bench {
namespace {

using simd::Floor;
using simd::FloorGrid;

template <class T>
const FloorGrid<T> &floor_grid(int parm, bool clim) {
    static std::map<std::tuple<int, bool>, std::unique_ptr<FloorGrid<T>>> grids;
    auto &slot = grids[{parm, clim}];
    if (!slot) {
        auto p = std::make_unique<FloorGrid<T>>();
        const writer::Geometry g = geometry(Grid::Quarter);
        p->n = g.rows;
        p->m = g.cols;
        p->lat = writer::lat_axis(g);
        p->lon = writer::lon_axis(g);
        auto field = [&](int k) {
            const std::vector<float> v = parm == 4 ? ozone_field(g, k) : press_field(g, k);
            std::vector<T> out(v.size());
            for (std::size_t j = 0; j < v.size(); ++j) out[j] = static_cast<T>(v[j]);
            return out;
        };
        // Near-real-time requests read files 0 and 1 of the set; climatology
        // requests the January grid (month 1).
        p->g1 = field(clim ? 1 : 0);
        p->g2 = clim ? p->g1 : field(1);
        p->q1 = qc_field(g, 0);
        p->q2 = qc_field(g, 1);
        slot = std::move(p);
    }
    return *slot;
}


struct SimdCase {
    bool clim;
    int parm;
    Pattern pattern;
    int npts;
};

// The cached request's files and date (see cached_bench.cpp).
int32_t getanc_request(const SimdCase &c, const float *la, const float *lo, int npts,
                       float *values, float *uncert, int16_t *qc) {
    const Fixtures &fx = fixtures();
    if (c.clim)
        return get_ancillary(la, lo, static_cast<int16_t>(npts), kYear, kJanDay, kJanDay, kMsec,
                             fx.clim[1].c_str(), "", "", "", static_cast<int16_t>(c.parm), values,
                             uncert, qc);
    const NrtSet &s = fx.nrt(Grid::Quarter, c.parm);
    return get_ancillary(la, lo, static_cast<int16_t>(npts), kYear, kDay, kDay, kMsec,
                         s.f1.c_str(), s.f2.c_str(), s.f3.c_str(), "",
                         static_cast<int16_t>(c.parm), values, uncert, qc);
}

template <class T, bool kClim>
void run_simd_floor_t(benchmark::State &state, const SimdCase &c) {
    const Floor<T, kClim> floor(floor_grid<T>(c.parm, c.clim), c.parm, 0.125, 0.125);
    const Points &pts = points(c.pattern);
    const auto n = static_cast<std::size_t>(c.npts);
    std::vector<float> values(n), uncert(n), want_v(n), want_u(n);
    std::vector<int16_t> flags(n), want_q(n);
    auto once = [&](std::size_t offset) {
        if (c.pattern == Pattern::Random) {
            floor.random(c.npts, pts.lat.data() + offset, pts.lon.data() + offset, values.data(),
                         uncert.data(), flags.data());
        } else {
            floor.scan(c.npts, pts.lat.data() + offset, pts.lon.data() + offset, values.data(),
                       uncert.data(), flags.data());
        }
    };
    // Every request of the run against getanc's, bit for bit.
    for (std::size_t offset = 0; offset + n <= pts.size(); offset += n) {
        once(offset);
        if (getanc_request(c, pts.lat.data() + offset, pts.lon.data() + offset, c.npts,
                           want_v.data(), want_u.data(), want_q.data()) != 0) {
            state.SkipWithError("the getanc request failed");
            return;
        }
        if (std::memcmp(values.data(), want_v.data(), n * sizeof(float)) != 0 ||
            std::memcmp(uncert.data(), want_u.data(), n * sizeof(float)) != 0 || flags != want_q) {
            state.SkipWithError(("results differ from getanc's at offset " + std::to_string(offset))
                                    .c_str());
            return;
        }
    }
    std::size_t offset = 0;
    for (auto _ : state) {
        once(offset);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
        offset += n;
        if (offset + n > pts.size()) offset = 0;
    }
    state.counters["pts_per_s"] = benchmark::Counter(
        static_cast<double>(c.npts), benchmark::Counter::kIsIterationInvariantRate);
}

void run_simd_floor(benchmark::State &state, const SimdCase &c) {
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    if (c.parm == 4) {
        if (c.clim) {
            run_simd_floor_t<int16_t, true>(state, c);
        } else {
            run_simd_floor_t<int16_t, false>(state, c);
        }
    } else if (c.clim) {
        run_simd_floor_t<float, true>(state, c);
    } else {
        run_simd_floor_t<float, false>(state, c);
    }
}

bool register_simd_floor() {
    for_each_cached_case([](bool clim, int parm, Grid grid, Pattern p, int npts) {
        if (grid != Grid::Quarter || npts < kScanLine || p == Pattern::ScanDateLine) return;
        const SimdCase c{clim, parm, p, npts};
        const std::string name = std::string("Floor/simd/") + (clim ? "clim/" : "nrt/") +
                                 (parm == 2 ? "press/" : "ozone/") + grid_label(grid) + "/" +
                                 pattern_label(p) + "/" + std::to_string(npts);
        with_min(benchmark::RegisterBenchmark(
            name.c_str(), [c](benchmark::State &s) { run_simd_floor(s, c); }));
    });
    return true;
}

const bool registered = register_simd_floor();

}  // namespace
}  // namespace bench
