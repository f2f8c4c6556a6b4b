// The floor of the cached requests: a plain loop over the same grids and the
// same points, in the same binary, so that every cached request can be read as
// a ratio to it (scripts in bench/ print the table from the JSON output).
//
// The loop does what any sampler must do and nothing more: it finds the cell
// (bisection, or first the previous point's cell and a bisection only when the
// point left it), interpolates bilinearly in each file and blends the two
// files in time. No quality byte is read, no corner repaired, no range tested.
// Points beyond the latitude axis take the edge row; points beyond the
// longitude axis take the cell joining the last and the first column.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_support.hpp"

namespace bench {
namespace {

// Grids in memory with the values of the fixture files, as float (ozone
// values are stored as int16, as the files and the cache hold them).
template <class T>
struct PlainGrid {
    int32_t n = 0;
    int32_t m = 0;
    std::vector<float> lat;
    std::vector<float> lon;
    std::vector<T> g1;
    std::vector<T> g2;
};

template <class T>
std::vector<T> as_grid(const std::vector<float> &v) {
    std::vector<T> out(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) out[k] = static_cast<T>(v[k]);
    return out;
}

// Near-real-time requests use files 0 and 1 of the set; climatology requests
// the January grid (field index 1), as the fixture files hold them.
template <class T>
const PlainGrid<T> &plain_grid(int parm, Grid grid, bool clim) {
    static std::map<std::tuple<int, int, bool>, std::unique_ptr<PlainGrid<T>>> grids;
    auto &slot = grids[{parm, static_cast<int>(grid), clim}];
    if (!slot) {
        auto p = std::make_unique<PlainGrid<T>>();
        const writer::Geometry g = geometry(grid);
        p->n = g.rows;
        p->m = g.cols;
        p->lat = writer::lat_axis(g);
        p->lon = writer::lon_axis(g);
        auto field = [&](int k) { return parm == 4 ? ozone_field(g, k) : press_field(g, k); };
        if (clim) {
            p->g1 = as_grid<T>(field(1));
            p->g2 = p->g1;
        } else {
            p->g1 = as_grid<T>(field(0));
            p->g2 = as_grid<T>(field(1));
        }
        slot = std::move(p);
    }
    return *slot;
}

// First index of the cell of x on a falling (latitude) or rising (longitude)
// axis, x inside the axis.
template <bool Falling>
inline int32_t bisect(const float *a, int32_t n, float x) {
    int32_t lo = 0;
    int32_t hi = n - 1;
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        if (Falling ? x > a[mid] : a[mid] > x) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return lo;
}

template <bool Falling, bool Walk>
inline int32_t locate(const float *a, int32_t n, float x, int32_t &last) {
    if constexpr (Walk) {
        const int32_t r = last;
        if (Falling ? (a[r] >= x && x >= a[r + 1]) : (a[r] <= x && x <= a[r + 1])) return r;
    }
    last = bisect<Falling>(a, n, x);
    return last;
}

// The walk's cell of the previous request, kept across calls as a sampler
// that remembers it would.
struct Memory {
    int32_t row = 0;
    int32_t col = 0;
};

template <class T, bool Walk, bool kClim>
void plain_loop(const PlainGrid<T> &g, int32_t npts, const float *lat_pts, const float *lon_pts,
                double off1, double rate1, double off2, double rate2, Memory &mem,
                float *values, float *uncert) {
    const int32_t n = g.n;
    const int32_t m = g.m;
    const float *lat = g.lat.data();
    const float *lon = g.lon.data();
    const T *g1 = g.g1.data();
    const T *g2 = g.g2.data();
    const float lat_first = lat[0];
    const float lat_last = lat[n - 1];
    const float lon_first = lon[0];
    const float lon_last = lon[m - 1];
    const bool fixed_weights = rate1 == 0.0 && rate2 == 0.0;
    double w1 = 0.0;
    double w2 = 0.0;
    auto weights = [&](double d1, double d2) {
        const double a1 = std::fabs(d1);
        const double a2 = std::fabs(d2);
        w1 = a2 / (a1 + a2);
        w2 = a1 / (a1 + a2);
    };
    if (fixed_weights) weights(off1, off2);

    for (int32_t i = 0; i < npts; ++i) {
        float phi = lat_pts[i];
        const float lam = lon_pts[i];
        phi = phi > lat_first ? lat_first : (phi < lat_last ? lat_last : phi);
        const int32_t r = locate<true, Walk>(lat, n, phi, mem.row);
        const float u = (lat[r] - phi) / (lat[r] - lat[r + 1]);

        int32_t c0;
        int32_t c1;
        float w;
        if (lam < lon_first || lam > lon_last) {
            c0 = m - 1;
            c1 = 0;
            const float west = lon_last;
            const float east = lon_first + 360.0f;
            const float x = lam < lon_first ? lam + 360.0f : lam;
            w = (x - west) / (east - west);
        } else {
            c0 = locate<false, Walk>(lon, m, lam, mem.col);
            c1 = c0 + 1;
            w = (lam - lon[c0]) / (lon[c1] - lon[c0]);
        }
        const std::ptrdiff_t a = static_cast<std::ptrdiff_t>(r) * m;
        const std::ptrdiff_t b = a + m;
        auto bilinear = [&](const T *d) {
            const float top = static_cast<float>(d[a + c0]) * (1.0f - w) +
                              static_cast<float>(d[a + c1]) * w;
            const float bottom = static_cast<float>(d[b + c0]) * (1.0f - w) +
                                 static_cast<float>(d[b + c1]) * w;
            return top * (1.0f - u) + bottom * u;
        };
        const float v1 = bilinear(g1);
        if constexpr (kClim) {
            values[i] = v1;
            uncert[i] = 0.0f;
        } else {
            const float v2 = bilinear(g2);
            if (!fixed_weights) {
                const double dl = lam;
                weights(rate1 * dl + off1, rate2 * dl + off2);
            }
            values[i] = static_cast<float>(static_cast<double>(v1) * w1 + static_cast<double>(v2) * w2);
            uncert[i] = std::fabs(v1 - v2);
        }
    }
}

struct FloorCase {
    bool clim;
    int parm;
    Grid grid;
    Pattern pattern;
    int npts;
    bool omi;  // longitude-dependent time distances, as for TOMS and OMI files
};

template <class T, bool Walk>
void run_floor_t(benchmark::State &state, const FloorCase &c) {
    const PlainGrid<T> &g = plain_grid<T>(c.parm, c.grid, c.clim);
    const Points &pts = points(c.pattern);
    const auto n = static_cast<std::size_t>(c.npts);
    std::vector<float> values(n);
    std::vector<float> uncert(n);
    // Distances of the cached requests: 3 h after the first file, 3 h before
    // the second (signed for TOMS and OMI files; the fixture files are
    // analyses of no span, so the distances do not vary with longitude).
    const double off1 = 0.125;
    const double off2 = c.omi ? -0.125 : 0.125;
    const double rate = 0.0;
    Memory mem;
    std::size_t offset = 0;
    for (auto _ : state) {
        if (c.clim) {
            plain_loop<T, Walk, true>(g, c.npts, pts.lat.data() + offset, pts.lon.data() + offset,
                                      0, 0, 0, 0, mem, values.data(), uncert.data());
        } else {
            plain_loop<T, Walk, false>(g, c.npts, pts.lat.data() + offset,
                                       pts.lon.data() + offset, off1, rate, off2, rate, mem,
                                       values.data(), uncert.data());
        }
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
        offset += n;
        if (offset + n > pts.size()) offset = 0;
    }
    state.counters["pts_per_s"] = benchmark::Counter(
        static_cast<double>(c.npts), benchmark::Counter::kIsIterationInvariantRate);
}

template <bool Walk>
void run_floor(benchmark::State &state, const FloorCase &c) {
    if (c.parm == 4) {
        run_floor_t<int16_t, Walk>(state, c);
    } else {
        run_floor_t<float, Walk>(state, c);
    }
}

// Named as the cached request it stands beside: Floor/walk/<rest> and
// Floor/bisect/<rest> for Cached/<rest>.
std::string rest_of(const FloorCase &c) {
    const char *parm = c.omi ? "ozone_omi" : (c.parm == 2 ? "press" : "ozone");
    return std::string(c.clim ? "clim/" : "nrt/") + parm + "/" + grid_label(c.grid) + "/" +
           pattern_label(c.pattern) + "/" + std::to_string(c.npts);
}

void register_case(const FloorCase &c) {
    with_min(benchmark::RegisterBenchmark(("Floor/walk/" + rest_of(c)).c_str(),
                                          [c](benchmark::State &s) { run_floor<true>(s, c); }));
    with_min(benchmark::RegisterBenchmark(("Floor/bisect/" + rest_of(c)).c_str(),
                                          [c](benchmark::State &s) { run_floor<false>(s, c); }));
}

bool register_floor() {
    for_each_cached_case([](bool clim, int parm, Grid grid, Pattern p, int npts) {
        register_case({clim, parm, grid, p, npts, false});
    });
    for (Pattern p : {Pattern::Scan, Pattern::ScanDateLine, Pattern::Random})
        register_case({false, 4, Grid::Deg1, p, 1500, true});
    return true;
}

const bool registered = register_floor();

}  // namespace
}  // namespace bench
