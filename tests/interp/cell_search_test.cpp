// The cell search that starts from the previous point's cell finds, for every
// point, the cell of the documented bisection: on the library's axes and on
// axes with plateaus, for random points, for points walking along an axis in
// either direction, on every node, at both ends and across the date line. The
// point sampler, which walks for long point lists (and, as the entry point
// calls it, for requests of every size from where the last one ended), gives
// bit for bit what it gives point by point (bisection only).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "getanc.h"
#include "interp/cell_search.hpp"
#include "interp/sampler.hpp"
#include "writer.hpp"

namespace {

using getanc::interp::CellSearch;
using getanc::interp::monotone;

// The bisection as documented, for a point inside the axis. Falling axis:
// if x > a[mid], the cell is (lo, mid) when mid = lo + 1, else hi = mid;
// otherwise the cell is (mid, hi) when mid = hi - 1, else lo = mid. Rising
// axis: the same with a[mid] > x. Returns the first index of the cell.
int32_t reference_bisection(const std::vector<float> &a, bool falling, float x) {
    int32_t lo = 0;
    int32_t hi = static_cast<int32_t>(a.size()) - 1;
    for (;;) {
        const int32_t mid = (lo + hi) / 2;
        const bool beyond = falling ? x > a[mid] : a[mid] > x;
        if (beyond) {
            if (mid == lo + 1) return lo;
            hi = mid;
        } else {
            if (mid == hi - 1) return mid;
            lo = mid;
        }
    }
}

bool inside(const std::vector<float> &a, bool falling, float x) {
    // The sampler bisects only points that pass its range tests.
    return falling ? !(x > a.front() || x < a.back()) : !(x < a.front() || x > a.back());
}

struct Axis {
    std::string name;
    std::vector<float> a;
    bool falling;
};

std::vector<float> steps(float first, float step, int count) {
    std::vector<float> a(static_cast<size_t>(count));
    a[0] = first;
    for (int k = 1; k < count; ++k) a[k] = a[k - 1] + step;
    return a;
}

std::vector<Axis> axes() {
    const writer::Geometry deg1 = writer::geometry_1deg();
    const writer::Geometry quarter = writer::geometry_quarter();
    std::vector<Axis> out = {
        {"lat 180", writer::lat_axis(deg1), true},
        {"lat 721", writer::lat_axis(quarter), true},
        {"lon 360", writer::lon_axis(deg1), false},
        {"lon 1440", writer::lon_axis(quarter), false},
        {"lon 361 repeating the first column", steps(-180.0f, 1.0f, 361), false},
        {"lon 288 by 1.25", steps(-179.375f, 1.25f, 288), false},
        {"lat 3 rows", {10.0f, 0.0f, -10.0f}, true},
    };
    // Plateaus: equal neighbours keep the axis monotone but give several nodes
    // of one value.
    std::vector<float> flat = steps(0.0f, 0.5f, 200);
    for (int k = 50; k < 60; ++k) flat[k] = flat[50];
    flat[120] = flat[121];
    flat[198] = flat[199];
    out.push_back({"lon with plateaus", flat, false});
    std::vector<float> flat_lat = writer::lat_axis(deg1);
    flat_lat[1] = flat_lat[0];
    for (int k = 90; k < 95; ++k) flat_lat[k] = flat_lat[90];
    out.push_back({"lat with plateaus", flat_lat, true});
    return out;
}

// Point sequences inside an axis, in the order the search meets them.
std::vector<float> sequence_points(const std::vector<float> &a, bool falling) {
    const float lo = falling ? a.back() : a.front();
    const float hi = falling ? a.front() : a.back();
    std::vector<float> pts;
    // Random points.
    std::mt19937 gen(1234);
    std::uniform_real_distribution<float> u(lo, hi);
    for (int k = 0; k < 20000; ++k) pts.push_back(u(gen));
    // Walks across the whole axis in both directions, at scan-line spacing
    // (about 1 km) and at a few cells per point.
    for (const double step : {0.009, -0.009, 0.7, -1.3}) {
        double x = step > 0 ? lo : hi;
        while (x >= lo && x <= hi) {
            pts.push_back(static_cast<float>(x));
            x += step;
        }
    }
    // Every node, forwards and backwards, and the midpoints between nodes.
    for (float v : a) pts.push_back(v);
    for (auto it = a.rbegin(); it != a.rend(); ++it) pts.push_back(*it);
    for (size_t k = 0; k + 1 < a.size(); ++k) pts.push_back(0.5f * (a[k] + a[k + 1]));
    // The ends and their neighbours in float, jumping from one end to the
    // other as a scan across the date line does.
    for (int k = 0; k < 50; ++k) {
        pts.push_back(hi);
        pts.push_back(lo);
        pts.push_back(std::nextafter(hi, lo));
        pts.push_back(std::nextafter(lo, hi));
    }
    std::vector<float> kept;
    for (float x : pts)
        if (inside(a, falling, x)) kept.push_back(x);
    return kept;
}

template <bool Falling>
void expect_same_cells(const Axis &axis) {
    const int32_t n = static_cast<int32_t>(axis.a.size());
    const bool walk = monotone<Falling>(axis.a.data(), n);
    EXPECT_TRUE(walk);
    CellSearch<Falling> search(axis.a.data(), n, walk);
    const std::vector<float> pts = sequence_points(axis.a, Falling);
    ASSERT_GT(pts.size(), 20000u);
    int mismatches = 0;
    for (size_t k = 0; k < pts.size(); ++k) {
        const int32_t want = reference_bisection(axis.a, Falling, pts[k]);
        const int32_t got = search.find(pts[k]);
        if (got != want && ++mismatches <= 5)
            ADD_FAILURE() << "point " << k << " x = " << pts[k] << ": cell " << got
                          << ", bisection " << want;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(CellSearch, FindsTheBisectionsCellForEveryPoint) {
    for (const Axis &axis : axes()) {
        SCOPED_TRACE(axis.name);
        if (axis.falling) {
            expect_same_cells<true>(axis);
        } else {
            expect_same_cells<false>(axis);
        }
    }
}

TEST(CellSearch, AxesThatAreNotMonotoneAreBisected) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *name;
        std::vector<float> a;
        bool falling;
    };
    const std::vector<Case> cases = {
        {"rising latitudes", steps(-89.5f, 1.0f, 180), true},
        {"falling longitudes", steps(179.5f, -1.0f, 360), false},
        {"one step back", {0.0f, 1.0f, 2.0f, 1.5f, 4.0f, 5.0f}, false},
        {"a NaN", {0.0f, 1.0f, nan, 3.0f, 4.0f}, false},
        {"a NaN in latitudes", {4.0f, 3.0f, 2.0f, 1.0f, nan}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t n = static_cast<int32_t>(c.a.size());
        const bool walk =
            c.falling ? monotone<true>(c.a.data(), n) : monotone<false>(c.a.data(), n);
        EXPECT_FALSE(walk);
    }
    // Without the walk the search is the bisection, wherever it lands.
    const std::vector<float> odd = {0.0f, 5.0f, 1.0f, 6.0f, 2.0f, 7.0f, 8.0f};
    CellSearch<false> search(odd.data(), static_cast<int32_t>(odd.size()), false);
    for (float x = 0.0f; x <= 8.0f; x += 0.25f) {
        SCOPED_TRACE(x);
        EXPECT_EQ(search.find(x), reference_bisection(odd, false, x));
    }
}

TEST(CellSearch, NanPointsGetTheBisectionsCell) {
    const std::vector<float> lat = writer::lat_axis(writer::geometry_1deg());
    const std::vector<float> lon = writer::lon_axis(writer::geometry_1deg());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    CellSearch<true> rows(lat.data(), static_cast<int32_t>(lat.size()), true);
    CellSearch<false> cols(lon.data(), static_cast<int32_t>(lon.size()), true);
    for (float start : {10.0f, -80.0f}) {
        EXPECT_EQ(rows.find(start), reference_bisection(lat, true, start));
        EXPECT_EQ(rows.find(nan), reference_bisection(lat, true, nan));
        EXPECT_EQ(cols.find(start), reference_bisection(lon, false, start));
        EXPECT_EQ(cols.find(nan), reference_bisection(lon, false, nan));
    }
}

// ---- The sampler: long point lists against the same points one at a time ----

constexpr double kPi = 3.14159265358979323846;

struct Points {
    std::vector<float> lat;
    std::vector<float> lon;
};

// A scan line of points about 1 km apart on a great circle through (lat0,
// lon0), bearing az; longitudes in [-180, 180).
void scan_line(Points &p, double lat0, double lon0, double az, int count) {
    const double p1 = lat0 * kPi / 180.0;
    const double th = az * kPi / 180.0;
    for (int i = 0; i < count; ++i) {
        const double d = (i - count / 2) / 6371.0;
        const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(th));
        const double l2 = lon0 * kPi / 180.0 +
                          std::atan2(std::sin(th) * std::sin(d) * std::cos(p1),
                                     std::cos(d) - std::sin(p1) * std::sin(p2));
        p.lat.push_back(static_cast<float>(p2 * 180.0 / kPi));
        p.lon.push_back(static_cast<float>(std::fmod(l2 * 180.0 / kPi + 540.0, 360.0) - 180.0));
    }
}

Points sampler_points(const std::vector<float> &lat, const std::vector<float> &lon) {
    Points p;
    scan_line(p, 35.0, 20.0, 80.0, 1500);      // an ordinary scan line
    scan_line(p, -20.0, 180.0, 80.0, 1500);    // across the date line
    scan_line(p, 89.0, 10.0, 0.0, 1500);       // over the pole: beyond the latitude axis
    scan_line(p, -45.0, -60.0, 170.0, 1500);   // running north to south
    std::mt19937 gen(99);
    std::uniform_real_distribution<float> ulat(-90.0f, 90.0f);
    std::uniform_real_distribution<float> ulon(-180.0f, 180.0f);
    for (int k = 0; k < 4000; ++k) {
        p.lat.push_back(ulat(gen));
        p.lon.push_back(ulon(gen));
    }
    // Nodes and the ends of both axes.
    for (size_t k = 0; k < lat.size(); k += 7) {
        p.lat.push_back(lat[k]);
        p.lon.push_back(lon[(k * 13) % lon.size()]);
    }
    for (float la : {lat.front(), lat.back(), 90.0f, -90.0f})
        for (float lo : {lon.front(), lon.back(), 180.0f, -180.0f, 0.0f}) {
            p.lat.push_back(la);
            p.lon.push_back(lo);
        }
    // Runs of points in one cell, out to its bounds and a float beyond them:
    // in the last row and column the far bounds belong to the cell, elsewhere
    // to the next one. Points off the globe and not numbers among them.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const size_t nr = lat.size();
    const size_t nc = lon.size();
    const std::pair<size_t, size_t> cells[] = {
        {nr - 2, nc - 2}, {nr - 2, 5}, {3, nc - 2}, {0, 0}, {nr / 3, nc / 2}};
    for (auto [r, c] : cells) {
        const float hi = lat[r], lo = lat[r + 1], w = lon[c], e = lon[c + 1];
        const float mlat = 0.5f * (hi + lo), mlon = 0.5f * (w + e);
        const float run[][2] = {
            {mlat, mlon}, {hi, mlon}, {mlat, mlon}, {lo, mlon}, {mlat, mlon},
            {std::nextafter(lo, -inf), mlon}, {mlat, mlon}, {std::nextafter(hi, inf), mlon},
            {mlat, mlon}, {mlat, w}, {mlat, mlon}, {mlat, e}, {mlat, mlon},
            {mlat, std::nextafter(e, inf)}, {mlat, mlon}, {mlat, std::nextafter(w, -inf)},
            {mlat, mlon}, {lo, e}, {hi, w}, {lo, w}, {hi, e}, {mlat, mlon}, {nan, mlon},
            {mlat, mlon}, {mlat, nan}, {mlat, mlon}, {mlat, inf}, {mlat, mlon}, {95.0f, mlon},
            {mlat, mlon}, {mlat, mlon + 360.0f}, {mlat, mlon}};
        for (const auto &pt : run) {
            p.lat.push_back(pt[0]);
            p.lon.push_back(pt[1]);
        }
    }
    return p;
}

struct Outputs {
    std::vector<float> values;
    std::vector<float> uncert;
    std::vector<int16_t> qc;
};

struct Scenario {
    const char *name;
    int16_t clim;
    int16_t parm;
    int32_t toms;
    double off1, rate1, off2, rate2;
};

TEST(CellSearch, SamplerGivesTheSameBitsForLongListsAsPointByPoint) {
    const writer::Geometry g = writer::geometry_quarter();
    const std::vector<float> lat = writer::lat_axis(g);
    const std::vector<float> lon = writer::lon_axis(g);
    const size_t cells = static_cast<size_t>(g.rows) * static_cast<size_t>(g.cols);
    std::vector<float> f1(cells), f2(cells);
    std::vector<int16_t> s1(cells), s2(cells);
    std::vector<uint8_t> q1(cells), q2(cells);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> press(840.0f, 1090.0f);  // some out of range
    std::uniform_int_distribution<int> oz(60, 620);
    std::uniform_int_distribution<int> missing(0, 49);
    for (size_t k = 0; k < cells; ++k) {
        f1[k] = press(gen);
        f2[k] = press(gen);
        s1[k] = static_cast<int16_t>(oz(gen));
        s2[k] = static_cast<int16_t>(oz(gen));
        q1[k] = missing(gen) == 0 ? QC_MISSING : 0;
        q2[k] = missing(gen) == 0 ? QC_MISSING : 0;
    }
    const Points pts = sampler_points(lat, lon);
    const int32_t dims[2] = {g.rows, g.cols};

    const std::vector<Scenario> scenarios = {
        {"near-real-time press", 0, 2, -1, 0.125, 0.0, -0.125, 0.0},
        {"climatology press", 1, 2, -1, 0.0, 0.0, 0.0, 0.0},
        {"near-real-time, same file twice", 0, 2, -1, 0.0, 0.0, 0.0, 0.0},
        {"TOMS ozone, distances varying with longitude", 0, 4, 0, -0.4, 0.0025, 0.6, 0.0025},
        {"ozone", 0, 4, -1, 0.3, 0.0, 0.7, 0.0},
    };
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        const void *d1 = s.parm == 4 ? static_cast<const void *>(s1.data()) : f1.data();
        const void *d2 = s.parm == 4 ? static_cast<const void *>(s2.data()) : f2.data();
        // One call per chunk of up to 3000 points (the walk runs), against one
        // call per point (bisection only).
        const size_t n = pts.lat.size();
        Outputs walked{std::vector<float>(n), std::vector<float>(n), std::vector<int16_t>(n)};
        Outputs single = walked;
        float clat[4], clon[4];
        for (size_t k = 0; k < n; k += 3000) {
            const int16_t count = static_cast<int16_t>(std::min<size_t>(3000, n - k));
            extract_data_pts(s.clim, s.parm, count, &pts.lat[k], &pts.lon[k], lat.data(), s.off1,
                             s.rate1, s.off2, s.rate2, lon.data(), dims, q1.data(), q2.data(), d1,
                             d2, s.toms, clat, clon, &walked.qc[k], &walked.values[k],
                             &walked.uncert[k]);
        }
        for (size_t k = 0; k < n; ++k) {
            extract_data_pts(s.clim, s.parm, 1, &pts.lat[k], &pts.lon[k], lat.data(), s.off1,
                             s.rate1, s.off2, s.rate2, lon.data(), dims, q1.data(), q2.data(), d1,
                             d2, s.toms, clat, clon, &single.qc[k], &single.values[k],
                             &single.uncert[k]);
        }
        EXPECT_EQ(std::memcmp(walked.values.data(), single.values.data(), n * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(walked.uncert.data(), single.uncert.data(), n * sizeof(float)), 0);
        EXPECT_EQ(walked.qc, single.qc);

        // As the entry point calls it: requests of every size, each search
        // starting from the cell where the request before ended.
        Outputs memo_out = walked;
        getanc::interp::AxisMemo memo;
        const size_t sizes[] = {1, 16, 63, 64, 2, 500, 3000, 7, 1, 65};
        for (size_t k = 0, turn = 0; k < n; ++turn) {
            const auto count =
                static_cast<int16_t>(std::min<size_t>(sizes[turn % std::size(sizes)], n - k));
            getanc::interp::sample_points(s.clim, s.parm, count, &pts.lat[k], &pts.lon[k],
                                          lat.data(), s.off1, s.rate1, s.off2, s.rate2, lon.data(),
                                          dims, q1.data(), q2.data(), d1, d2, s.toms, clat, clon,
                                          &memo_out.qc[k], &memo_out.values[k],
                                          &memo_out.uncert[k], memo);
            k += static_cast<size_t>(count);
        }
        EXPECT_TRUE(memo.known && memo.lat_monotone && memo.lon_monotone);
        EXPECT_EQ(std::memcmp(memo_out.values.data(), single.values.data(), n * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(memo_out.uncert.data(), single.uncert.data(), n * sizeof(float)), 0);
        EXPECT_EQ(memo_out.qc, single.qc);
    }
}

// One memo serves requests of different parameters and modes in turn (as the
// memo of the ozone grids serves both modes): what one request leaves for the
// next (its last cell, its fitted surfaces) never changes a result. Each
// request's points are compared with the same points one at a time.
TEST(CellSearch, MemoSharedByParametersAndModesChangesNoResult) {
    const writer::Geometry g = writer::geometry_1deg();
    const std::vector<float> lat = writer::lat_axis(g);
    const std::vector<float> lon = writer::lon_axis(g);
    const size_t cells = static_cast<size_t>(g.rows) * static_cast<size_t>(g.cols);
    // Smooth fields, so that neighbouring requests share cells and corner values.
    std::vector<float> f1(cells), f2(cells);
    std::vector<uint8_t> q1(cells, 0), q2(cells, 0);
    for (size_t k = 0; k < cells; ++k) {
        f1[k] = 900.0f + static_cast<float>(k % 97);
        f2[k] = 60.0f + static_cast<float>(k % 89);
        if (k % 31 == 0) q1[k] = QC_MISSING;
    }
    const int32_t dims[2] = {g.rows, g.cols};
    Points pts;
    scan_line(pts, 35.0, 20.0, 80.0, 1500);
    scan_line(pts, -20.0, 180.0, 80.0, 1500);
    struct Turn {
        int16_t clim;
        int16_t parm;
        const float *d1;
        const float *d2;
    };
    // press, p_water and rel_hum ranges differ: the same corners fit otherwise.
    const Turn turns[] = {{0, 2, f1.data(), f2.data()}, {0, 3, f1.data(), f2.data()},
                          {1, 2, f1.data(), f2.data()}, {0, 5, f2.data(), f1.data()},
                          {1, 3, f2.data(), f1.data()}, {0, 2, f2.data(), f1.data()}};
    getanc::interp::AxisMemo memo;
    float clat[4], clon[4];
    const size_t n = pts.lat.size();
    for (size_t k = 0, turn = 0; k < n; ++turn) {
        const Turn &t = turns[turn % std::size(turns)];
        const auto count = static_cast<int16_t>(std::min<size_t>(turn % 3 == 0 ? 1 : 37, n - k));
        std::vector<float> v(count), u(count), sv(count), su(count);
        std::vector<int16_t> q(count), sq(count);
        getanc::interp::sample_points(t.clim, t.parm, count, &pts.lat[k], &pts.lon[k], lat.data(),
                                      0.125, 0.0, 0.125, 0.0, lon.data(), dims, q1.data(),
                                      q2.data(), t.d1, t.d2, -1, clat, clon, q.data(), v.data(),
                                      u.data(), memo);
        for (int16_t j = 0; j < count; ++j)
            extract_data_pts(t.clim, t.parm, 1, &pts.lat[k + j], &pts.lon[k + j], lat.data(), 0.125,
                             0.0, 0.125, 0.0, lon.data(), dims, q1.data(), q2.data(), t.d1, t.d2, -1,
                             clat, clon, &sq[j], &sv[j], &su[j]);
        ASSERT_EQ(std::memcmp(v.data(), sv.data(), v.size() * sizeof(float)), 0) << "request " << turn;
        ASSERT_EQ(std::memcmp(u.data(), su.data(), u.size() * sizeof(float)), 0) << "request " << turn;
        ASSERT_EQ(q, sq) << "request " << turn;
        k += static_cast<size_t>(count);
    }
}

// A search started from any cell (the last cell of an earlier request, of
// this axis or, before the memo is forgotten, of another one: out of range
// then) finds the bisection's cell.
TEST(CellSearch, AnyStartingCellGivesTheBisectionsCell) {
    for (const Axis &axis : axes()) {
        SCOPED_TRACE(axis.name);
        const auto n = static_cast<int32_t>(axis.a.size());
        std::mt19937 gen(77);
        std::uniform_int_distribution<int32_t> start(-5, n + 700);
        const float lo = axis.falling ? axis.a.back() : axis.a.front();
        const float hi = axis.falling ? axis.a.front() : axis.a.back();
        std::uniform_real_distribution<float> u(lo, hi);
        int mismatches = 0;
        for (int k = 0; k < 3000; ++k) {
            const int32_t s = start(gen);
            const float x = k % 3 == 0 ? axis.a[static_cast<size_t>(k) % axis.a.size()] : u(gen);
            if (!inside(axis.a, axis.falling, x)) continue;
            const int32_t want = reference_bisection(axis.a, axis.falling, x);
            int32_t got = 0;
            if (axis.falling) {
                CellSearch<true> search(axis.a.data(), n, true, s);
                got = search.find(x);
            } else {
                CellSearch<false> search(axis.a.data(), n, true, s);
                got = search.find(x);
            }
            if (got != want && ++mismatches <= 5)
                ADD_FAILURE() << "start " << s << " x = " << x << ": cell " << got
                              << ", bisection " << want;
        }
        EXPECT_EQ(mismatches, 0);
    }
}

}  // namespace
