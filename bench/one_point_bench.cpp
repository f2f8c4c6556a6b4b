// One-point requests the cache answers, through the classic entry
// (get_ancillary) and through a context (getanc_sample), beside their floor:
// what such a request cannot do without. The floor keeps the request's
// parameter, date, time and names from its set-up; on every call it compares
// them with the call's (the three names byte for byte, as a request must, since
// a caller may rewrite its buffers between calls) and evaluates the point with
// the library's own point sampler on the same grids, axes and time distances,
// with the sampler's memo of the geometry, as the request does. Its results are
// checked bit for bit against both entries' before anything is timed.
//
// OnePoint/<entry>/<mode>/press/<grid>/scan, entry classic, context or floor;
// bench/ratios.py prints classic and context over the floor.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "getanc.h"
#include "interp/sampler.hpp"

namespace bench {
namespace {

constexpr int16_t kPress = 2;
// Points checked against the library before timing: three scan lines, so that
// the points leave cells and enter new ones.
constexpr std::size_t kChecked = 3 * kScanLine;

// What the floor holds: the request it answers and everything it samples with.
struct Floor {
    bool clim = false;
    int16_t parm = kPress;
    int16_t year = kYear;
    int16_t day = 0;
    int16_t end_day = 0;
    int32_t msec = 0;
    std::string names[3];
    time_offset off1{0.0, 0.0};
    time_offset off2{0.0, 0.0};
    int32_t toms_flag = -1;
    int32_t dims[2] = {0, 0};
    std::vector<float> lat = std::vector<float>(MAX_GRID_ROWS);
    std::vector<float> lon = std::vector<float>(MAX_GRID_COLS);
    std::vector<float> grid1 = std::vector<float>(MAX_GRID_POINTS);
    std::vector<float> grid2;
    std::vector<uint8_t> qc1;
    std::vector<uint8_t> qc2;
    getanc::interp::AxisMemo memo;
};

struct Ask {
    const char *f1;
    const char *f2;
    const char *f3;
    int16_t day;
};

Ask ask_for(bool clim, Grid grid) {
    const Fixtures &fx = fixtures();
    if (clim) return {fx.clim[grid == Grid::Deg1 ? 0 : 1].c_str(), "", "", kJanDay};
    const NrtSet &set = fx.nrt(grid, kPress);
    return {set.f1.c_str(), set.f2.c_str(), set.f3.c_str(), kDay};
}

// The floor's grids, read once with the library's own readers from the files
// its request would choose. False when a step fails.
bool set_up(Floor &f, bool clim, Grid grid) {
    const Ask a = ask_for(clim, grid);
    f.clim = clim;
    f.day = a.day;
    f.end_day = a.day;
    f.msec = kMsec;
    f.names[0] = a.f1;
    f.names[1] = a.f2;
    f.names[2] = a.f3;
    const QuietLibrary quiet;
    if (clim) {
        int16_t month = 0;
        int16_t day_of_month = 0;
        gregor(a.day, kYear, &month, &day_of_month);
        return read_climatology(a.f1, kPress, month, f.dims, f.lat.data(), f.lon.data(),
                                f.grid1.data()) == 0;
    }
    char file1[GETANC_NAME_FIELD] = {};
    char file2[GETANC_NAME_FIELD] = {};
    if (set_files(kPress, kYear, a.day, a.day, kMsec, a.f1, a.f2, a.f3, file1, file2, &f.off1,
                  &f.off2, &f.toms_flag) != 0)
        return false;
    f.grid2.resize(MAX_GRID_POINTS);
    f.qc1.resize(MAX_GRID_POINTS);
    f.qc2.resize(MAX_GRID_POINTS);
    return read_NRT(file1, file2, "", kPress, 3, f.dims, f.lat.data(), f.lon.data(),
                    f.grid1.data(), f.grid2.data(), f.qc1.data(), f.qc2.data()) == 0;
}

// One call of the floor: the request's compare, then the point. -1 when the
// call is not the request the floor holds.
inline int32_t floor_call(Floor &f, const float *lat, const float *lon, int16_t year, int16_t day,
                          int16_t end_day, int32_t msec, const char *n1, const char *n2,
                          const char *n3, int16_t parm, float *value, float *uncert,
                          int16_t *qc) {
    if (parm != f.parm || year != f.year || day != f.day || std::strcmp(n1, f.names[0].c_str()) != 0)
        return -1;
    if (!f.clim && (end_day != f.end_day || msec != f.msec ||
                    std::strcmp(n2, f.names[1].c_str()) != 0 ||
                    std::strcmp(n3, f.names[2].c_str()) != 0))
        return -1;
    float clat[4];
    float clon[4];
    f.memo.grids = 1;  // the same grids on every call
    getanc::interp::sample_points(
        f.clim ? 1 : 0, parm, 1, lat, lon, f.lat.data(), f.off1.offset, f.off1.rate,
        f.off2.offset, f.off2.rate, f.lon.data(), f.dims, f.clim ? nullptr : f.qc1.data(),
        f.clim ? nullptr : f.qc2.data(), f.grid1.data(), f.clim ? nullptr : f.grid2.data(),
        f.toms_flag, clat, clon, qc, value, uncert, f.memo);
    return 0;
}

enum class Entry { Classic, Context, Floor };

bool same_result(float v1, float u1, int16_t q1, float v2, float u2, int16_t q2) {
    return std::bit_cast<uint32_t>(v1) == std::bit_cast<uint32_t>(v2) &&
           std::bit_cast<uint32_t>(u1) == std::bit_cast<uint32_t>(u2) && q1 == q2;
}

void run_one_point(benchmark::State &state, Entry entry, bool clim, Grid grid) {
    const Points &pts = points(Pattern::Scan);
    const Ask a = ask_for(clim, grid);
    Floor floor;
    if (!set_up(floor, clim, grid)) {
        state.SkipWithError("the floor's reads failed");
        return;
    }
    getanc_context *ctx = getanc_context_new();
    if (ctx == nullptr) {
        state.SkipWithError("no context");
        return;
    }
    getanc_context_set_message_handler(ctx, getanc_quiet_handler, nullptr);

    auto call = [&](Entry e, std::size_t k, float *v, float *u, int16_t *q) {
        switch (e) {
        case Entry::Classic:
            return get_ancillary(&pts.lat[k], &pts.lon[k], 1, kYear, a.day, a.day, kMsec, a.f1,
                                 a.f2, a.f3, "", kPress, v, u, q);
        case Entry::Context:
            return getanc_sample(ctx, &pts.lat[k], &pts.lon[k], 1, kYear, a.day, a.day, kMsec,
                                 a.f1, a.f2, a.f3, "", kPress, v, u, q);
        case Entry::Floor: break;
        }
        return floor_call(floor, &pts.lat[k], &pts.lon[k], kYear, a.day, a.day, kMsec, a.f1, a.f2,
                          a.f3, kPress, v, u, q);
    };

    // Both entries read their grids and remember the request; then every
    // point of the check gives the same bits on all three.
    int32_t failed = 0;
    float v[3], u[3];
    int16_t q[3];
    for (Entry e : {Entry::Classic, Entry::Context})
        for (int k = 0; k < 2; ++k) failed |= call(e, 0, v, u, q);
    for (std::size_t k = 0; k < kChecked && failed == 0; ++k) {
        failed |= call(Entry::Classic, k, &v[0], &u[0], &q[0]);
        failed |= call(Entry::Context, k, &v[1], &u[1], &q[1]);
        failed |= call(Entry::Floor, k, &v[2], &u[2], &q[2]);
        if (!same_result(v[0], u[0], q[0], v[2], u[2], q[2]) ||
            !same_result(v[1], u[1], q[1], v[2], u[2], q[2])) {
            getanc_context_free(ctx);
            state.SkipWithError("the floor's result differs from getanc's");
            return;
        }
    }
    if (failed != 0) {
        getanc_context_free(ctx);
        state.SkipWithError("a request failed");
        return;
    }

    float value = 0.0f;
    float uncert = 0.0f;
    int16_t qc = 0;
    std::size_t k = kChecked;
    for (auto _ : state) {
        failed |= call(entry, k, &value, &uncert, &qc);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(uncert);
        benchmark::DoNotOptimize(qc);
        if (++k == pts.size()) k = 0;
    }
    getanc_context_free(ctx);
    if (failed != 0) state.SkipWithError("a request failed");
}

bool register_one_point() {
    for (bool clim : {false, true})
        for (Grid grid : {Grid::Deg1, Grid::Quarter})
            for (Entry e : {Entry::Classic, Entry::Context, Entry::Floor}) {
                const char *label = e == Entry::Classic   ? "classic"
                                    : e == Entry::Context ? "context"
                                                          : "floor";
                const std::string name = std::string("OnePoint/") + label +
                                         (clim ? "/clim" : "/nrt") + "/press/" +
                                         grid_label(grid) + "/scan";
                with_min(benchmark::RegisterBenchmark(
                    name.c_str(),
                    [e, clim, grid](benchmark::State &s) { run_one_point(s, e, clim, grid); }));
            }
    return true;
}

const bool registered = register_one_point();

}  // namespace
}  // namespace bench
