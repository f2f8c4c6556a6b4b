// Climatology requests from end to end: a file written by the fixture writer,
// sampled through get_ancillary for every parameter over the whole globe, and
// compared with values derived in the test from the grid itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "getanc.h"
#include "reference.hpp"
#include "test_support.hpp"
#include "writer.hpp"

namespace {

using testsupport::capture_stdout;
using e2e::kRange;

// A smooth field per parameter and month, inside the valid range, with a few
// out-of-range values (missing data) at fixed places.
float field(int parm, int month, int32_t row, int32_t col, const std::vector<float> &lat,
            const std::vector<float> &lon) {
    const double phi = lat[row], lam = lon[col];
    if ((row * 7 + col * 3) % 101 == 0) return parm == 4 ? 0.0f : -500.0f;  // missing
    const double s = std::sin(phi * 0.05 + lam * 0.02 + month);
    switch (parm) {
        case 0: return static_cast<float>(0.3 * phi + 5 * s);
        case 1: return static_cast<float>(0.1 * lam + 3 * s);
        case 2: return static_cast<float>(1010 + 0.5 * phi + 20 * s);
        case 3: return static_cast<float>(35 + 20 * s + 0.05 * lam);
        case 4: return static_cast<float>(300 + 1.5 * std::fabs(phi) + 30 * s);
        default: return static_cast<float>(60 + 30 * s);
    }
}

// Points over the whole globe: poles, rows, both sides of the date line, the
// grid's own nodes and points between them.
std::vector<std::pair<float, float>> globe_points(const e2e::Grid &ref) {
    std::vector<std::pair<float, float>> pts = {
        {90.0f, 0.0f},     {-90.0f, 0.0f},    {89.99f, 45.0f},  {-89.99f, -45.0f},
        {0.0f, 180.0f},    {0.0f, -180.0f},   {10.0f, 179.9f},  {10.0f, -179.9f},
        {-33.3f, 179.99f}, {-33.3f, -179.99f}, {45.2f, 10.3f},  {0.0f, 0.0f},
        {ref.lat.front(), ref.lon.front()}, {ref.lat.back(), ref.lon.back()},
        {ref.lat[5], ref.lon[7]}};
    for (int i = 0; i < 300; ++i) {
        const float phi = -90.0f + std::fmod(i * 37.77f, 180.0f);
        const float lam = -180.0f + std::fmod(i * 91.31f, 360.0f);
        pts.emplace_back(phi, lam);
    }
    return pts;
}

struct GridCase {
    const char *name;
    writer::Geometry geom;
};

class ClimatologyEndToEnd : public ::testing::TestWithParam<GridCase> {};

TEST_P(ClimatologyEndToEnd, EveryParameterMatchesTheGridExactly) {
    const writer::Geometry g = GetParam().geom;
    testsupport::TempDir dir;
    const std::string path = dir.file("clim.hdf");
    const std::vector<int> parms = {0, 1, 2, 3, 4, 5};
    const int16_t year = 2003, day = 200;  // 19 July
    const int month = 7;
    const std::vector<float> glat = writer::lat_axis(g), glon = writer::lon_axis(g);
    writer::HdfDesc desc = writer::climatology_file(g, parms, [&](int p, int mo, int32_t r, int32_t c) {
        return mo == month ? field(p, mo, r, c, glat, glon) : 1.0f;
    });
    // Only July is read: the other months' grids shrink to 2 x 2 to keep the file small.
    for (std::size_t v = 0; v < desc.vgroups.size(); ++v) {
        if (desc.vgroups[v].name == "July") continue;
        for (const auto &mem : desc.vgroups[v].members) {
            writer::Dataset &ds = desc.datasets[mem.dataset];
            ds.bytes.resize(4 * ds.bytes.size() / (static_cast<size_t>(g.rows) * g.cols));
            ds.dims = {2, 2};
        }
    }
    writer::write_hdf(path, desc);
    for (int parm : parms) {
        SCOPED_TRACE(parm);
        // The month's grid as the library must see it; climatology mode reads no
        // quality grid and no second file.
        e2e::Grid ref;
        ref.geom = g;
        ref.lat = glat;
        ref.lon = glon;
        for (int32_t r = 0; r < g.rows; ++r)
            for (int32_t c = 0; c < g.cols; ++c) {
                const float v = field(parm, month, r, c, glat, glon);
                ref.values.push_back(parm == 4 ? static_cast<float>(static_cast<int16_t>(v)) : v);
            }
        ref.qc.assign(ref.values.size(), 0);
        e2e::Grid none = ref;
        std::fill(none.values.begin(), none.values.end(), 0.0f);
        const auto pts = globe_points(ref);
        std::vector<float> lat, lon;
        for (auto [a, b] : pts) lat.push_back(a), lon.push_back(b);
        const int16_t npts = static_cast<int16_t>(pts.size());
        std::vector<float> values(npts), uncert(npts);
        std::vector<int16_t> qc(npts);
        int32_t rc = -9;
        const std::string out = capture_stdout([&] {
            rc = get_ancillary(lat.data(), lon.data(), npts, year, day, day, 0, path.c_str(), "",
                               nullptr, "", static_cast<int16_t>(parm), values.data(),
                               uncert.data(), qc.data());
        });
        ASSERT_EQ(rc, 0) << out;
        EXPECT_EQ(out, "");
        int bad_cells = 0;
        for (int i = 0; i < npts; ++i) {
            SCOPED_TRACE(std::to_string(lat[i]) + "," + std::to_string(lon[i]));
            float u;
            int16_t f;
            const float want =
                e2e::expect(parm, ref, none, lat[i], lon[i], {0, 0}, {0, 0}, false, &u, &f);
            EXPECT_EQ(values[i], want);
            EXPECT_EQ(uncert[i], 0.0f);
            EXPECT_EQ(qc[i], f);
            EXPECT_GE(values[i], kRange[parm].min);
            EXPECT_LE(values[i], kRange[parm].max);
            bad_cells += f;
        }
        EXPECT_EQ(bad_cells, 0);  // a single missing corner is repaired, never defaulted
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, ClimatologyEndToEnd,
                         ::testing::Values(GridCase{"one_degree", writer::geometry_1deg()},
                                           GridCase{"quarter_degree", writer::geometry_quarter()}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ClimatologyEndToEnd, RepairsMissingCornersAndDefaultsAFullyMissingCell) {
    // A 4 x 4 grid with one missing corner in one cell and a fully missing cell.
    writer::Geometry g;
    g.rows = 4, g.cols = 4, g.lat_step = 1, g.lon_step = 1, g.sw_lat = 0, g.sw_lon = 0;
    // lat = 3, 2, 1, 0 (row 0 north); lon = 0, 1, 2, 3.
    auto value = [](int, int, int32_t r, int32_t c) -> float {
        if (r == 0 && c == 1) return -1000.0f;              // one bad corner
        if ((r == 2 || r == 3) && (c == 2 || c == 3)) return 2000.0f;  // whole cell bad
        return 1000.0f + 10.0f * r + c;
    };
    testsupport::TempDir dir;
    const std::string path = dir.file("small.hdf");
    writer::write_hdf(path, writer::climatology_file(g, {2}, value));

    // Point (2.5, 0.5): cell rows 0/1, columns 1 (east) / 0 (west). Corner 1 is
    // (row 0, col 1), bad: the mean of corners 2 (row 1, col 1) and 4 (row 0, col 0).
    const float c2 = 1011.0f, c3 = 1010.0f, c4 = 1000.0f;
    const float c1 = (c2 + c4) * 0.5f;
    const float xp = 0.5f - 1.0f, yp = 2.5f - 3.0f, dx = 0.0f - 1.0f, dy = 2.0f - 3.0f;
    const float m = (c4 - c1) / dx, h = (c2 - c1) / dy, l = (((c1 - c2) + c3) - c4) / (dy * dx);
    const float want = ((xp * l + h) * yp) + (xp * m + c1);

    const float lat[2] = {2.5f, 0.5f};
    const float lon[2] = {0.5f, 2.5f};
    float values[2], uncert[2];
    int16_t qc[2];
    ASSERT_EQ(get_ancillary(lat, lon, 2, 2004, 15, 15, 0, path.c_str(), nullptr, nullptr, nullptr,
                            2, values, uncert, qc), 0);
    EXPECT_EQ(values[0], want);
    EXPECT_EQ(qc[0], 0);
    EXPECT_EQ(values[1], 1013.0f);  // the default of press
    EXPECT_EQ(qc[1], 1);
}

// Writes a 2 x 2 press climatology whose every value is v (month m holds v + m).
void write_flat(const std::string &path, float v, bool with_february = true) {
    writer::Geometry g;
    g.rows = 2, g.cols = 2, g.lat_step = 1, g.lon_step = 1, g.sw_lat = 0, g.sw_lon = 0;
    writer::HdfDesc desc = writer::climatology_file(g, {2}, [v](int, int mo, int32_t, int32_t) {
        return v + static_cast<float>(mo);
    });
    if (!with_february) desc.vgroups.erase(desc.vgroups.begin() + 1);
    writer::write_hdf(path, desc);
}

float sample(const std::string &path, int16_t day, int32_t *rc) {
    const float lat = 0.5f, lon = 0.5f;
    float value = -1, uncert;
    int16_t qc;
    capture_stdout([&] {
        *rc = get_ancillary(&lat, &lon, 1, 2004, day, day, 0, path.c_str(), "", "", "", 2, &value,
                            &uncert, &qc);
    });
    return value;
}

TEST(ClimatologyEndToEnd, GridIsReadOncePerFileAndMonthAndAgainAfterAFailedRead) {
    testsupport::TempDir dir;
    const std::string a = dir.file("a.hdf"), b = dir.file("b.hdf");
    write_flat(a, 900.0f);
    write_flat(b, 950.0f);
    int32_t rc;
    struct Step {
        const char *what;
        const std::string *file;
        int16_t day;       // 10 = January, 40 = February
        float rewrite;     // rewrite a with this base first (0: leave)
        bool february;     // the rewritten file has a February vgroup
        int32_t rc;
        float value;
    };
    const Step steps[] = {
        {"first read", &a, 10, 0, true, 0, 901},
        {"rewritten on disk, same file and month: not read", &a, 10, 910, true, 0, 901},
        {"same file, next month: read", &a, 40, 0, true, 0, 912},
        {"back to January: read", &a, 10, 0, true, 0, 911},
        {"another file: read", &b, 10, 0, true, 0, 951},
        {"first file again: read", &a, 10, 0, true, 0, 911},
        {"February missing: the read fails", &a, 40, 920, false, -1, 0},
        {"repaired, same file and month: read again", &a, 40, 930, true, 0, 932},
        {"and then held", &a, 40, 940, true, 0, 932},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.rewrite != 0) write_flat(a, s.rewrite, s.february);
        const float v = sample(*s.file, s.day, &rc);
        EXPECT_EQ(rc, s.rc);
        EXPECT_EQ(v, s.value);
    }
}

TEST(ClimatologyEndToEnd, NoPointsStillReadsTheGridAndWritesNothing) {
    testsupport::TempDir dir;
    const std::string a = dir.file("a.hdf");
    write_flat(a, 900.0f);
    float value = -7, uncert = -7;
    int16_t qc = -7;
    const float lat = 0, lon = 0;
    EXPECT_EQ(get_ancillary(&lat, &lon, 0, 2004, 10, 10, 0, a.c_str(), "", "", "", 2, &value,
                            &uncert, &qc), 0);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(uncert, -7);
    EXPECT_EQ(qc, -7);
    // The grid was read: a rewritten file is not read again for the same month.
    write_flat(a, 100.0f);
    int32_t rc;
    EXPECT_EQ(sample(a, 10, &rc), 901.0f);
}

}  // namespace
