// The parts of a request on their own: the kernel, the point sampler, the
// longitude resampling of ozone grids and the ozone correction.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc_count.hpp"
#include "bench_support.hpp"
#include "getanc.h"

namespace bench {
namespace {

// Kernel inputs of one point, as the set-up hands them over: a 0.25 degree cell
// around the point, press corner values of both files, some corners bad.
struct KernelCase {
    // Latitude first, then longitude, in degrees.
    float pt[2];
    // Corner k has the same place in clat, clon, f1 and f2. The order is upper right, lower right,
    // lower left, upper left, so corners 0 and 3 share a latitude and corners 0 and 1 a longitude.
    float clat[4];
    float clon[4];
    float f1[4];
    float f2[4];
};

std::vector<KernelCase> kernel_cases() {
    // The fixed seed gives both kernel modes the same cases in every run, so their rates can be
    // compared.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> lat(-89.0f, 89.0f);
    std::uniform_real_distribution<float> lon(-179.0f, 179.0f);
    std::uniform_real_distribution<float> frac(0.0f, 0.25f);
    std::uniform_real_distribution<float> value(960.0f, 1060.0f);
    std::uniform_int_distribution<int> bad(0, 99);
    // The count must stay a power of two, because BM_Kernel wraps its index with a mask.
    std::vector<KernelCase> cases(4096);
    for (auto &c : cases) {
        const float la = lat(gen);
        const float lo = lon(gen);
        c.clat[0] = c.clat[3] = la + 0.25f;
        c.clat[1] = c.clat[2] = la;
        c.clon[0] = c.clon[1] = lo + 0.25f;
        c.clon[2] = c.clon[3] = lo;
        c.pt[0] = la + frac(gen);
        c.pt[1] = lo + frac(gen);
        for (int k = 0; k < 4; ++k) {
            // Each corner has a 1 in 100 chance of 849, so about 1 case in 13 has at least one bad
            // corner among its eight. A good value is drawn only when the corner is not bad.
            c.f1[k] = bad(gen) == 0 ? 849.0f : value(gen);
            c.f2[k] = bad(gen) == 0 ? 849.0f : value(gen);
        }
    }
    return cases;
}

// Times one dataintp_ call per iteration, taking the cases in turn so that good and bad corners
// mix. The cases are built before the loop and stay out of the timing.
void BM_Kernel(benchmark::State &state, int32_t mode) {
    const std::vector<KernelCase> cases = kernel_cases();
    // Equal magnitudes put the observation midway between the two files, so both weigh the same in
    // mode 112.
    const double dt1 = 0.125;
    const double dt2 = -0.125;
    const int32_t ncorn = 4;
    const int32_t nset = 1;
    // The bad value 849 lies just below the lower limit, which sends those corners through the
    // repair path; good values, 960 to 1060, stay inside.
    const float vrange[2] = {850.0f, 1084.0f};
    const float dflt[1] = {1013.0f};
    const int32_t ldim = 1;
    const int32_t ldim2 = 1;
    float fwork[4];
    float fout[1];
    float unc[1];
    int32_t int_bad = 0;
    std::size_t k = 0;
    for (auto _ : state) {
        const KernelCase &c = cases[k];
        dataintp_(c.pt, c.clat, c.clon, c.f1, &dt1, c.f2, &dt2, &ncorn, &nset, vrange, dflt,
                  &mode, fwork, fout, unc, &int_bad, &ldim, &ldim2);
        benchmark::DoNotOptimize(fout[0]);
        // Wraps without a division: after case 4095, 4096 & 4095 gives 0.
        k = (k + 1) & (cases.size() - 1);
    }
    state.counters["calls_per_s"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

// A grid of one parameter held in memory as the cache holds it.
struct MemGrid {
    writer::Geometry g;
    std::vector<float> lat;
    std::vector<float> lon;
    int32_t dims[2];
    std::vector<float> data1;
    std::vector<float> data2;
    std::vector<uint8_t> qc1;
    std::vector<uint8_t> qc2;
};

// Builds the grid on the first call and returns the same one afterwards, so the scan and random
// runs, in both modes, sample identical data.
const MemGrid &press_grid() {
    static const MemGrid grid = [] {
        MemGrid m;
        m.g = writer::geometry_quarter();
        m.lat = writer::lat_axis(m.g);
        m.lon = writer::lon_axis(m.g);
        m.dims[0] = m.g.rows;
        m.dims[1] = m.g.cols;
        m.data1 = press_field(m.g, 0);
        m.data2 = press_field(m.g, 1);
        m.qc1 = qc_field(m.g, 0);
        m.qc2 = qc_field(m.g, 1);
        return m;
    }();
    return grid;
}

// Samples one scan line per call, moving along the point set so that successive calls do not
// repeat the same cells. Climatology mode uses zero time offsets; the other mode uses 0.125 day
// for both files, with no change along longitude.
void BM_ExtractDataPts(benchmark::State &state, bool clim, Pattern pattern) {
    const MemGrid &m = press_grid();
    const Points &pts = points(pattern);
    std::vector<float> values(kScanLine);
    std::vector<float> uncert(kScanLine);
    std::vector<int16_t> qc(kScanLine);
    float clat[4];
    float clon[4];
    const double off1 = clim ? 0.0 : 0.125;
    const double off2 = clim ? 0.0 : 0.125;
    std::size_t offset = 0;
    // Read after the result buffers are sized, so their allocations are not charged to the calls.
    const uint64_t before = allocations();
    for (auto _ : state) {
        extract_data_pts(clim ? 1 : 0, 2, kScanLine, pts.lat.data() + offset,
                         pts.lon.data() + offset, m.lat.data(), off1, 0.0, off2, 0.0, m.lon.data(),
                         m.dims, m.qc1.data(), m.qc2.data(), m.data1.data(), m.data2.data(), -1,
                         clat, clon, qc.data(), values.data(), uncert.data());
        benchmark::ClobberMemory();
        offset += kScanLine;
        // Starts over when a full scan line no longer fits, which keeps the next call from reading
        // past the last point. A shorter remainder is skipped.
        if (offset + kScanLine > pts.size()) offset = 0;
    }
    // Taken before the counters below allocate their map entries.
    const uint64_t allocs = allocations() - before;
    state.counters["pts_per_s"] =
        benchmark::Counter(kScanLine, benchmark::Counter::kIsIterationInvariantRate);
    if (alloc_counting())
        state.counters["allocs_per_call"] = benchmark::Counter(
            static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

// 288 columns from -179.375 by 1.25 degrees onto 360 from -179.5 by 1 degree,
// 180 rows. The grid is restored with the clock stopped.
void BM_ResizAnc(benchmark::State &state) {
    constexpr int32_t kRows = 180;
    constexpr int32_t kIn = 288;
    constexpr int32_t kOut = 360;
    std::vector<float> lon_in(kIn);
    std::vector<float> lon_out(kOut);
    // The input axis ends at 179.375, so the first and last targets, -179.5 and 179.5, lie 0.125
    // degree outside it.
    for (int32_t j = 0; j < kIn; ++j) lon_in[j] = -179.375f + 1.25f * static_cast<float>(j);
    for (int32_t j = 0; j < kOut; ++j) lon_out[j] = -179.5f + static_cast<float>(j);
    std::vector<int16_t> src(kRows * kIn);
    std::vector<uint8_t> src_qc(kRows * kIn);
    for (std::size_t k = 0; k < src.size(); ++k) {
        src[k] = static_cast<int16_t>(250 + k % 200);
        // Marks 52 of the 51840 values missing. As 997 is not a multiple of 288, the marks fall in
        // different columns: k = 997 is row 3, column 133.
        src_qc[k] = k % 997 == 0 ? 20 : 0;
    }
    // Sized for the wider result, 64800 values against 51840 read, because resiz_anc works in
    // place.
    std::vector<int16_t> grid(kRows * kOut);
    std::vector<uint8_t> grid_qc(kRows * kOut);
    for (auto _ : state) {
        state.PauseTiming();
        // The previous call left 360-column rows here, so the 288-column input must be put back
        // before each call.
        std::memcpy(grid.data(), src.data(), src.size() * sizeof(int16_t));
        std::memcpy(grid_qc.data(), src_qc.data(), src_qc.size());
        state.ResumeTiming();
        resiz_anc(grid.data(), grid_qc.data(), kRows, kIn, kOut, lon_in.data(), lon_out.data());
        benchmark::ClobberMemory();
    }
    state.counters["target_pts_per_s"] =
        benchmark::Counter(kRows * kOut, benchmark::Counter::kIsIterationInvariantRate);
}

// corr_oz on a 180 x 360 ozone grid (AURAOMI, inside the record), restored with
// the clock stopped. Its information lines go to /dev/null.
void BM_CorrOz(benchmark::State &state) {
    const Fixtures &fx = fixtures();
    const writer::Geometry g = writer::geometry_1deg();
    const std::vector<float> f = ozone_field(g, 0);
    std::vector<int16_t> src(f.size());
    for (std::size_t k = 0; k < f.size(); ++k) src[k] = static_cast<int16_t>(f[k]);
    // Needs no restoring, since corr_oz only reads the quality bytes.
    const std::vector<uint8_t> qc = qc_field(g, 0);
    std::vector<int16_t> grid(src.size());
    const int32_t dims[2] = {g.rows, g.cols};
    int32_t failed = 0;
    {
        QuietLibrary quiet;
        for (auto _ : state) {
            state.PauseTiming();
            // corr_oz adds its correction to the grid, so without this copy the corrections would
            // pile up from one iteration to the next.
            std::memcpy(grid.data(), src.data(), src.size() * sizeof(int16_t));
            state.ResumeTiming();
            // Results are 0 or -1, so OR-ing them keeps a single failure until the check after the
            // loop.
            failed |= corr_oz(fx.oz_corr.c_str(), grid.data(), qc.data(), dims, kYear, kDay, 2);
            benchmark::ClobberMemory();
        }
    }
    if (failed != 0) state.SkipWithError("corr_oz failed");
}

// Only names and arguments are registered here; grids and points are prepared when a benchmark
// runs, so a filtered-out one costs nothing.
bool register_parts() {
    with_min(benchmark::RegisterBenchmark("Part/dataintp_/112", BM_Kernel, 112));
    with_min(benchmark::RegisterBenchmark("Part/dataintp_/110", BM_Kernel, 110));
    for (Pattern p : {Pattern::Scan, Pattern::Random}) {
        with_min(benchmark::RegisterBenchmark(
            (std::string("Part/extract_data_pts/nrt/721x1440/") + pattern_label(p) + "/1500").c_str(),
            BM_ExtractDataPts, false, p));
        with_min(benchmark::RegisterBenchmark(
            (std::string("Part/extract_data_pts/clim/721x1440/") + pattern_label(p) + "/1500").c_str(),
            BM_ExtractDataPts, true, p));
    }
    with_min(benchmark::RegisterBenchmark("Part/resiz_anc/180x288_to_360", BM_ResizAnc))
        ->Unit(benchmark::kMicrosecond);
    with_min(benchmark::RegisterBenchmark("Part/corr_oz/180x360", BM_CorrOz))
        ->Unit(benchmark::kMicrosecond);
    return true;
}

// Initialising this constant performs the registration before main starts, in time for the
// benchmark library to apply its filter.
const bool registered = register_parts();

}  // namespace
}  // namespace bench
