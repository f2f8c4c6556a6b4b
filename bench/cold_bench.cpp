// Requests that must read their files, beside the plain HDF4 reads of the same
// data sets as the floor to compare with.
//
// Method. The first near-real-time request of a process reads the time ranges
// of its three files (the time-range table has not seen their names) and both
// grids with their quality grids (the cache holds nothing under those names).
// Both the table and the cache remember names, so that request can't simply
// be repeated. Each iteration therefore works on hard links to the fixture
// files under names never used before: the table (first in, first out over
// twelve entries) has never seen them and the cache holds other names, so the
// request reads all three time ranges and both grids, exactly as a process's
// first request does. The links are made and removed with the clock stopped.
// A link is the same file under a new name, so the data come from the same
// page-cache pages for the library and for the floor, which uses fresh links
// the same way. What stays warm is what stays warm in any long-running
// process: the cache stores (obtained once) and the HDF4 library itself.
#include <benchmark/benchmark.h>
#include <hdf/mfhdf.h>

#include <string>
#include <vector>

#include "alloc_count.hpp"
#include "bench_support.hpp"
#include "getanc.h"

namespace bench {
namespace {

NrtSet fresh_set(const NrtSet &s) { return {fresh_link(s.f1), fresh_link(s.f2), fresh_link(s.f3)}; }

void remove_set(const NrtSet &s) {
    remove_file(s.f1);
    remove_file(s.f2);
    remove_file(s.f3);
}

void report_allocs(benchmark::State &state, uint64_t allocs) {
    if (alloc_counting())
        state.counters["allocs_per_call"] = benchmark::Counter(
            static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

// The first near-real-time request of a process, with one scan line of points.
void BM_ColdNrt(benchmark::State &state, int parm, Grid grid) {
    const Fixtures &fx = fixtures();
    const NrtSet &base = fx.nrt(grid, parm);
    const Points &pts = points(Pattern::Scan);
    std::vector<float> values(kScanLine);
    std::vector<float> uncert(kScanLine);
    std::vector<int16_t> qc(kScanLine);
    int32_t failed = 0;
    uint64_t allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const NrtSet s = fresh_set(base);
        const uint64_t before = allocations();
        state.ResumeTiming();
        failed |= get_ancillary(pts.lat.data(), pts.lon.data(), kScanLine, kYear, kDay, kDay,
                                kMsec, s.f1.c_str(), s.f2.c_str(), s.f3.c_str(), "",
                                static_cast<int16_t>(parm), values.data(), uncert.data(),
                                qc.data());
        state.PauseTiming();
        allocs += allocations() - before;
        remove_set(s);
        state.ResumeTiming();
    }
    if (failed != 0) state.SkipWithError("a request failed");
    report_allocs(state, allocs);
}

// Reads a grid and its quality grid with nothing but SDstart, SDnametoindex,
// SDselect, SDreaddata, SDendaccess and SDend.
bool plain_read(const std::string &path, const char *grid_name, const char *qc_name,
                const writer::Geometry &g, void *data, uint8_t *qc) {
    const int32_t sd = SDstart(path.c_str(), DFACC_READ);
    if (sd < 0) return false;
    int32_t start[2] = {0, 0};
    int32_t edge[2] = {g.rows, g.cols};
    bool ok = true;
    const char *names[2] = {grid_name, qc_name};
    void *bufs[2] = {data, qc};
    for (int k = 0; k < 2 && ok; ++k) {
        const int32_t sds = SDselect(sd, SDnametoindex(sd, names[k]));
        ok = sds >= 0 && SDreaddata(sds, start, nullptr, edge, bufs[k]) >= 0;
        if (sds >= 0) SDendaccess(sds);
    }
    return SDend(sd) >= 0 && ok;
}

// The floor: the same two grids and two quality grids read plainly.
void BM_Hdf4Floor(benchmark::State &state, int parm, Grid grid) {
    const Fixtures &fx = fixtures();
    const NrtSet &base = fx.nrt(grid, parm);
    const writer::Geometry g = geometry(grid);
    std::vector<float> data(MAX_GRID_POINTS);
    std::vector<uint8_t> qc(MAX_GRID_POINTS);
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        const NrtSet s = fresh_set(base);
        state.ResumeTiming();
        ok = plain_read(s.f1, writer::sds_name(parm), writer::qc_name(parm), g, data.data(),
                        qc.data()) &&
             ok;
        ok = plain_read(s.f2, writer::sds_name(parm), writer::qc_name(parm), g, data.data(),
                        qc.data()) &&
             ok;
        benchmark::ClobberMemory();
        state.PauseTiming();
        remove_set(s);
        state.ResumeTiming();
    }
    if (!ok) state.SkipWithError("a plain read failed");
}

// The parts of a cold request on their own: the three time ranges, and
// read_NRT of both files into buffers of the caller.
void BM_ColdTimeRanges(benchmark::State &state, int parm, Grid grid) {
    const NrtSet &base = fixtures().nrt(grid, parm);
    int32_t failed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const NrtSet s = fresh_set(base);
        state.ResumeTiming();
        double start = 0;
        double end = 0;
        failed |= anc_get_time(s.f1.c_str(), &start, &end);
        failed |= anc_get_time(s.f2.c_str(), &start, &end);
        failed |= anc_get_time(s.f3.c_str(), &start, &end);
        state.PauseTiming();
        remove_set(s);
        state.ResumeTiming();
    }
    if (failed != 0) state.SkipWithError("anc_get_time failed");
}

void BM_ColdReadNrt(benchmark::State &state, int parm, Grid grid) {
    const NrtSet &base = fixtures().nrt(grid, parm);
    std::vector<float> data1(MAX_GRID_POINTS);
    std::vector<float> data2(MAX_GRID_POINTS);
    std::vector<uint8_t> qc1(MAX_GRID_POINTS);
    std::vector<uint8_t> qc2(MAX_GRID_POINTS);
    std::vector<float> lat(MAX_GRID_ROWS);
    std::vector<float> lon(MAX_GRID_COLS);
    int32_t dims[2] = {0, 0};
    int32_t failed = 0;
    for (auto _ : state) {
        failed |= read_NRT(base.f1.c_str(), base.f2.c_str(), "", static_cast<int16_t>(parm), 3,
                           dims, lat.data(), lon.data(), data1.data(), data2.data(), qc1.data(),
                           qc2.data());
        benchmark::ClobberMemory();
    }
    if (failed != 0) state.SkipWithError("read_NRT failed");
}

// A climatology request whose month changes on every call (January, February,
// January, ...): the month's grid is read each time.
void BM_ColdClimMonth(benchmark::State &state, int parm, Grid grid) {
    const Fixtures &fx = fixtures();
    const std::string &file = fx.clim[grid == Grid::Deg1 ? 0 : 1];
    const Points &pts = points(Pattern::Scan);
    std::vector<float> values(kScanLine);
    std::vector<float> uncert(kScanLine);
    std::vector<int16_t> qc(kScanLine);
    int32_t failed = 0;
    bool feb = false;
    const uint64_t before = allocations();
    for (auto _ : state) {
        feb = !feb;
        failed |= get_ancillary(pts.lat.data(), pts.lon.data(), kScanLine, kYear,
                                feb ? kFebDay : kJanDay, 0, 0, file.c_str(), "", "", "",
                                static_cast<int16_t>(parm), values.data(), uncert.data(),
                                qc.data());
    }
    const uint64_t allocs = allocations() - before;
    if (failed != 0) state.SkipWithError("a request failed");
    report_allocs(state, allocs);
}

// Its floor: the month's grid read plainly, found as the month's occurrence of
// the data set name among the file's data sets.
void BM_ClimFloor(benchmark::State &state, int parm, Grid grid) {
    const Fixtures &fx = fixtures();
    const std::string &file = fx.clim[grid == Grid::Deg1 ? 0 : 1];
    const writer::Geometry g = geometry(grid);
    std::vector<float> data(MAX_GRID_POINTS);
    bool ok = true;
    bool feb = false;
    for (auto _ : state) {
        feb = !feb;
        const int32_t sd = SDstart(file.c_str(), DFACC_READ);
        int32_t ndatasets = 0;
        int32_t nattrs = 0;
        SDfileinfo(sd, &ndatasets, &nattrs);
        int wanted = feb ? 1 : 0;
        bool read = false;
        for (int32_t k = 0; k < ndatasets && !read; ++k) {
            const int32_t sds = SDselect(sd, k);
            char name[H4_MAX_NC_NAME + 1] = {};
            int32_t rank = 0;
            int32_t sizes[H4_MAX_VAR_DIMS] = {};
            int32_t type = 0;
            int32_t n = 0;
            SDgetinfo(sds, name, &rank, sizes, &type, &n);
            if (std::string(name) == writer::clim_name(parm) && wanted-- == 0) {
                int32_t start[2] = {0, 0};
                int32_t edge[2] = {g.rows, g.cols};
                read = SDreaddata(sds, start, nullptr, edge, data.data()) >= 0;
            }
            SDendaccess(sds);
        }
        ok = SDend(sd) >= 0 && read && ok;
        benchmark::ClobberMemory();
    }
    if (!ok) state.SkipWithError("a plain read failed");
}

bool register_cold() {
    for (int parm : {2, 4}) {
        const std::string p = parm == 2 ? "press" : "ozone";
        for (Grid grid : {Grid::Quarter, Grid::Deg1}) {
            const std::string tail = p + "/" + grid_label(grid);
            auto unit = [](benchmark::internal::Benchmark *b) {
                with_min(b)->Unit(benchmark::kMillisecond)->UseRealTime();
            };
            unit(benchmark::RegisterBenchmark(("Cold/nrt_request/" + tail).c_str(), BM_ColdNrt,
                                              parm, grid));
            unit(benchmark::RegisterBenchmark(("Cold/hdf4_floor/" + tail).c_str(), BM_Hdf4Floor,
                                              parm, grid));
            unit(benchmark::RegisterBenchmark(("Cold/time_ranges/" + tail).c_str(),
                                              BM_ColdTimeRanges, parm, grid));
            unit(benchmark::RegisterBenchmark(("Cold/read_NRT/" + tail).c_str(), BM_ColdReadNrt,
                                              parm, grid));
            unit(benchmark::RegisterBenchmark(("Cold/clim_month_change/" + tail).c_str(),
                                              BM_ColdClimMonth, parm, grid));
            unit(benchmark::RegisterBenchmark(("Cold/clim_floor/" + tail).c_str(), BM_ClimFloor,
                                              parm, grid));
        }
    }
    return true;
}

const bool registered = register_cold();

}  // namespace
}  // namespace bench
