// Near-real-time requests from end to end: three files written by the fixture
// writer, sampled through get_ancillary, and compared with values derived in
// the test from the grids, their quality bytes and the time distances; and the
// grid cache observed by rewriting files on disk between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "ancillary_request.hpp"
#include "getanc.h"
#include "reference.hpp"
#include "test_support.hpp"
#include "time_ranges.hpp"
#include "writer.hpp"

namespace {

using testsupport::capture_stdout;
using e2e::Grid;
using e2e::expect;
using e2e::kRange;

constexpr int16_t kYear = 2004;
constexpr int16_t kDay = 100;  // 9 April 2004

// A field for file k of parameter parm, with a few missing points.
Grid make_grid(int parm, int k, const writer::Geometry &g, float shift = 0) {
    Grid out;
    out.geom = g;
    out.lat = writer::lat_axis(g);
    out.lon = writer::lon_axis(g);
    for (int32_t r = 0; r < g.rows; ++r)
        for (int32_t c = 0; c < g.cols; ++c) {
            const double phi = out.lat[r], lam = out.lon[c];
            const double s = std::sin(phi * 0.07 + lam * 0.03 + k) + shift;
            double v;
            switch (parm) {
                case 0: v = 0.3 * phi + 4 * s; break;
                case 1: v = 0.1 * lam + 3 * s; break;
                case 2: v = 1010 + 0.5 * phi + 15 * s; break;
                case 3: v = 35 + 20 * s; break;
                case 4: v = 300 + 1.5 * std::fabs(phi) + 30 * s; break;
                default: v = 55 + 30 * s; break;
            }
            out.values.push_back(parm == 4 ? static_cast<float>(static_cast<int16_t>(v))
                                           : static_cast<float>(v));
            const bool missing = (r * 5 + c * 11 + k) % 37 == 0;
            out.qc.push_back(missing ? QC_MISSING : static_cast<uint8_t>((r + c) % 3));
        }
    return out;
}

void write_grid(const std::string &path, int parm, const Grid &g, const writer::TimeRange &t,
                const std::string &source = "") {
    writer::write_hdf(path, writer::nrt_file(parm, g.geom, t, g.values, g.qc, source));
}

writer::TimeRange snapshot(int hour) { return testsupport::snapshot(kYear, kDay, hour); }

writer::TimeRange daily(int16_t day) {
    writer::TimeRange t;
    t.start_year = t.end_year = kYear;
    t.start_day = t.end_day = day;
    t.start_msec = 0;
    t.end_msec = 86399999;
    return t;
}

double julian(int16_t day, int32_t msec) {
    int16_t month, dom;
    gregor(day, kYear, &month, &dom);
    const double dt[2] = {kYear * 10000.0 + month * 100 + dom,
                          (msec / 3600000 * 100 + msec % 3600000 / 60000) * 100 +
                              msec % 60000 / 1000.0};
    double jd;
    julian_(dt, &jd);
    return jd;
}

std::vector<std::pair<float, float>> globe_points() {
    std::vector<std::pair<float, float>> pts = {
        {90.0f, 0.0f},    {-90.0f, 10.0f},  {0.0f, 180.0f},   {0.0f, -180.0f}, {10.0f, 179.9f},
        {10.0f, -179.9f}, {45.2f, 10.3f},   {-60.5f, -179.5f}, {60.5f, 179.5f}, {0.0f, 0.0f}};
    for (int i = 0; i < 200; ++i)
        pts.emplace_back(-90.0f + std::fmod(i * 41.13f, 180.0f),
                         -180.0f + std::fmod(i * 97.71f, 360.0f));
    return pts;
}

using Result = testsupport::AncillaryResult;

Result request(const std::vector<std::pair<float, float>> &pts, int16_t day, int32_t msec,
               const std::string &f1, const std::string &f2, const std::string &f3,
               const std::string &corr, int parm) {
    return testsupport::request_points(pts, kYear, day, msec, f1, f2, f3, corr,
                                       static_cast<int16_t>(parm));
}

void check(const Result &r, int parm, const Grid &g1, const Grid &g2,
           const std::vector<std::pair<float, float>> &pts, time_offset o1, time_offset o2,
           bool toms) {
    ASSERT_EQ(r.rc, 0) << r.printed;
    int with_uncert = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        SCOPED_TRACE(std::to_string(pts[i].first) + "," + std::to_string(pts[i].second));
        float u;
        int16_t f;
        const float want = expect(parm, g1, g2, pts[i].first, pts[i].second, o1, o2, toms, &u, &f);
        EXPECT_EQ(r.values[i], want);
        EXPECT_EQ(r.uncert[i], u);
        EXPECT_EQ(r.qc[i], f);
        with_uncert += u > 0;
    }
    EXPECT_GT(with_uncert, 0);
}

TEST(NearRealTimeEndToEnd, EveryParameterBetweenSnapshotFiles) {
    testsupport::TempDir dir;
    const writer::Geometry g = writer::geometry_1deg();
    const auto pts = globe_points();
    for (int parm : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(parm);
        const std::string p = dir.file("p" + std::to_string(parm));
        Grid grids[3];
        for (int k = 0; k < 3; ++k) {
            grids[k] = make_grid(parm, k, g);
            write_grid(p + "_" + std::to_string(k) + ".hdf", parm, grids[k], snapshot(6 * k),
                       parm == 4 ? "OTHER" : "");
        }
        const std::string f0 = p + "_0.hdf", f1 = p + "_1.hdf", f2 = p + "_2.hdf";
        struct Case { int32_t msec; int a, b; };
        // 4 h: files 0 and 1; 6 h exactly: files 0 and 1 (at distance 0 from
        // file 1); 10 h: files 1 and 2.
        for (const Case c : {Case{4 * 3600000, 0, 1}, Case{6 * 3600000, 0, 1},
                             Case{10 * 3600000, 1, 2}}) {
            SCOPED_TRACE(c.msec);
            const double t = julian(kDay, c.msec);
            const time_offset o1{std::fabs(t - julian(kDay, 6 * 3600000 * c.a)), 0};
            const time_offset o2{std::fabs(t - julian(kDay, 6 * 3600000 * c.b)), 0};
            const Result r = request(pts, kDay, c.msec, f0, f1, f2, "", parm);
            check(r, parm, grids[c.a], grids[c.b], pts, o1, o2, false);
        }
    }
}

TEST(NearRealTimeEndToEnd, AtASnapshotsInstantTheSnapshotsOwnValue) {
    // Snapshots at 6, 12 and 18 h: at 12:00 exactly the value is the 12 h
    // file's own (its spatial value, bit for bit); a millisecond before and
    // after, within a hair of it.
    testsupport::TempDir dir;
    const writer::Geometry g = writer::geometry_1deg();
    const auto pts = globe_points();
    for (int parm : {2, 3, 4}) {
        SCOPED_TRACE(parm);
        Grid grids[3];
        std::string names[3];
        for (int k = 0; k < 3; ++k) {
            grids[k] = make_grid(parm, k, g);
            names[k] = dir.file("s" + std::to_string(parm) + "_" + std::to_string(k) + ".hdf");
            write_grid(names[k], parm, grids[k], snapshot(6 + 6 * k), parm == 4 ? "OTHER" : "");
        }
        const int32_t noon = 12 * 3600000;
        const Result at = request(pts, kDay, noon, names[0], names[1], names[2], "", parm);
        const Result before = request(pts, kDay, noon - 1, names[0], names[1], names[2], "", parm);
        const Result after = request(pts, kDay, noon + 1, names[0], names[1], names[2], "", parm);
        ASSERT_EQ(at.rc, 0) << at.printed;
        ASSERT_EQ(before.rc, 0) << before.printed;
        ASSERT_EQ(after.rc, 0) << after.printed;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            SCOPED_TRACE(std::to_string(pts[i].first) + "," + std::to_string(pts[i].second));
            float u;
            int16_t f;
            // The 12 h file alone: space only, both distances zero.
            const float own = expect(parm, grids[1], grids[1], pts[i].first, pts[i].second, {0, 0},
                                     {0, 0}, false, &u, &f);
            EXPECT_EQ(at.values[i], own);
            const float hair = 1e-3f * std::max(1.0f, std::fabs(own));
            EXPECT_NEAR(before.values[i], own, hair);
            EXPECT_NEAR(after.values[i], own, hair);
        }
    }
}

TEST(NearRealTimeEndToEnd, FilesOutOfTimeOrderAreRefused) {
    testsupport::TempDir dir;
    const writer::Geometry g = writer::geometry_1deg();
    std::string names[3];
    for (int k = 0; k < 3; ++k) {
        names[k] = dir.file("h" + std::to_string(6 * (k + 1)) + ".hdf");
        write_grid(names[k], 2, make_grid(2, k, g), snapshot(6 * (k + 1)));
    }
    // 06, 18, 12 at 09:00.
    const Result r = request(globe_points(), kDay, 9 * 3600000, names[0], names[2], names[1], "", 2);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.printed, "\n****ERROR: get_ancillary: set_files: Input time error: \nfiles not in "
                         "time order: " + names[0] + " starts at 2004-04-09 06:00:00, " + names[2] +
                         " at 2004-04-09 18:00:00, " + names[1] + " at 2004-04-09 12:00:00\n");
    for (int16_t q : r.qc) EXPECT_EQ(q, -1);
}

TEST(NearRealTimeEndToEnd, BetweenDailyFiles) {
    testsupport::TempDir dir;
    const writer::Geometry g = writer::geometry_1deg();
    const auto pts = globe_points();
    Grid grids[3];
    std::string names[3];
    for (int k = 0; k < 3; ++k) {
        grids[k] = make_grid(2, k, g);
        names[k] = dir.file("daily_" + std::to_string(k) + ".hdf");
        write_grid(names[k], 2, grids[k], daily(static_cast<int16_t>(kDay + k)));
    }
    // Day 101 at 18 h, inside the second file's day: the first file (t is not
    // before its start) and the third (t is not before the second's start)
    // bracket it, at distances from their starts.
    const int32_t msec = 18 * 3600000;
    const double t = julian(kDay + 1, msec);
    const time_offset o1{std::fabs(t - julian(kDay, 0)), 0};
    const time_offset o2{std::fabs(t - julian(kDay + 2, 0)), 0};
    const Result r = request(pts, kDay + 1, msec, names[0], names[1], names[2], "", 2);
    check(r, 2, grids[0], grids[2], pts, o1, o2, false);
}

// Daily TOMS ozone files: longitude-dependent offsets, the wrap cell and the
// single-column rule, with and without a correction file; and a pair of 288 and
// 360 columns.
class TomsOzone : public ::testing::Test {
protected:
    void SetUp() override {
        g360 = writer::geometry_1deg();
        g288 = g360;
        g288.cols = 288;
        g288.lon_step = 1.25f;
        g288.sw_lon = -179.375f;
        for (int k = 0; k < 3; ++k) names[k] = dir.file("TOMS_day" + std::to_string(k) + ".hdf");
        corr = dir.file("corr.nc");
        writer::write_ozone_correction(
            corr, writer::ozone_correction(2003, 1, 2005, 12, [](const std::string &, int32_t b,
                                                                  int32_t mo) {
                return static_cast<float>(b - 17) * 0.7f + static_cast<float>(mo % 5);
            }));
    }
    void write_all(const writer::Geometry &first) {
        for (int k = 0; k < 3; ++k) {
            grids[k] = make_grid(4, k, k == 0 ? first : g360);
            write_grid(names[k], 4, grids[k], daily(static_cast<int16_t>(kDay + k)), "EPTOMS");
        }
    }
    // Observation at day 101, 9:36 (t = J + 1.4 from the first file's start).
    Result run(const std::string &c) {
        return request(pts, kDay + 1, msec, names[0], names[1], names[2], c, 4);
    }
    void offsets(time_offset *o1, time_offset *o2) const {
        const double t = julian(kDay + 1, msec);
        const double s1 = julian(kDay, 0), e1 = julian(kDay, 86399999);
        const double s3 = julian(kDay + 2, 0), e3 = julian(kDay + 2, 86399999);
        *o1 = {t - (s1 + e1) * 0.5, (e1 - s1) / 360};
        *o2 = {t - (s3 + e3) * 0.5, (e3 - s3) / 360};
    }

    testsupport::TempDir dir;
    writer::Geometry g360, g288;
    std::string names[3], corr;
    Grid grids[3];
    const int32_t msec = 34560000;
    const std::vector<std::pair<float, float>> pts = globe_points();
};

TEST_F(TomsOzone, LongitudeDependentOffsetsAndTheSingleColumnRule) {
    write_all(g360);
    time_offset o1, o2;
    offsets(&o1, &o2);
    const Result r = run("");
    // t lies in the second file's day, so the first and third files bracket it.
    check(r, 4, grids[0], grids[2], pts, o1, o2, true);
    // On the wrap cell the value varies with latitude only.
    const Result a = request({{10.0f, 179.9f}, {10.0f, 179.6f}}, kDay + 1, msec, names[0], names[1],
                             names[2], "", 4);
    ASSERT_EQ(a.rc, 0);
    float u;
    int16_t f;
    EXPECT_EQ(a.values[0], expect(4, grids[0], grids[2], 10.0f, 179.9f, o1, o2, true, &u, &f));
}

TEST_F(TomsOzone, CorrectionFileIsAppliedAndRememberedByTheOzoneSlots) {
    write_all(g360);
    time_offset o1, o2;
    offsets(&o1, &o2);
    Grid c0 = grids[0], c2 = grids[2];
    // The expected correction: corr_oz on int16 copies of the two grids, dated by
    // their files' start.
    for (Grid *gr : {&c0, &c2}) {
        std::vector<int16_t> v(gr->values.begin(), gr->values.end());
        const int32_t dims[2] = {gr->geom.rows, gr->geom.cols};
        const int16_t day = gr == &c0 ? kDay : kDay + 2;
        capture_stdout([&] { ASSERT_EQ(corr_oz(corr.c_str(), v.data(), gr->qc.data(), dims, kYear, day, 1), 0); });
        gr->values.assign(v.begin(), v.end());
    }
    const Result corrected = run(corr);
    EXPECT_NE(corrected.printed.find("I: Correcting ozone using file:"), std::string::npos);
    check(corrected, 4, c0, c2, pts, o1, o2, true);
    // The same files without the correction: read again, uncorrected.
    const Result plain = run("");
    EXPECT_EQ(plain.printed, "");
    check(plain, 4, grids[0], grids[2], pts, o1, o2, true);
    // And with it again.
    check(run(corr), 4, c0, c2, pts, o1, o2, true);
}

TEST_F(TomsOzone, ACorrectionFileOfAnyPathLengthIsUsed) {
    write_all(g360);
    // The same correction file under a path of more than 255 characters.
    std::filesystem::path deep = dir.path();
    for (int k = 0; k < 4; ++k) deep /= std::string(70, static_cast<char>('a' + k));
    std::filesystem::create_directories(deep);
    const std::string long_corr = (deep / "corr.nc").string();
    ASSERT_GT(long_corr.size(), 300u);
    std::filesystem::copy_file(corr, long_corr);

    const Result short_name = run(corr);
    const Result long_name = run(long_corr);
    ASSERT_EQ(long_name.rc, 0) << long_name.printed;
    EXPECT_NE(long_name.printed.find("I: Correcting ozone using file:\n          " + long_corr + "\n"),
              std::string::npos)
        << long_name.printed;
    EXPECT_EQ(long_name.values, short_name.values);
    EXPECT_EQ(long_name.uncert, short_name.uncert);
    EXPECT_EQ(long_name.qc, short_name.qc);
    // And the correction did change the values.
    EXPECT_NE(run("").values, long_name.values);
}

TEST_F(TomsOzone, PairOf288And360ColumnsIsResampledOntoTheSecondFilesAxis) {
    write_all(g288);
    time_offset o1, o2;
    offsets(&o1, &o2);
    // file1 resampled with resiz_anc onto file2's axis.
    Grid r0 = grids[2];
    std::vector<int16_t> v(grids[0].values.begin(), grids[0].values.end());
    v.resize(static_cast<size_t>(g360.rows) * g360.cols);
    std::vector<uint8_t> q = grids[0].qc;
    q.resize(v.size());
    resiz_anc(v.data(), q.data(), g360.rows, 288, 360, grids[0].lon.data(), grids[2].lon.data());
    r0.values.assign(v.begin(), v.end());
    r0.qc = q;
    const Result r = run("");
    EXPECT_NE(r.printed.find(" - I: Detect different longitude size in ancilary data\n   adapting file1\n     file1: " +
                             names[0] + "\n     file2: " + names[2] + "\n"),
              std::string::npos)
        << r.printed;
    check(r, 4, r0, grids[2], pts, o1, o2, true);
}

TEST_F(TomsOzone, OzoneFilesOfDifferentRowCountsAreRefused) {
    writer::Geometry g = g360;
    g.rows = 170;
    g.sw_lat = -84.5f;
    write_all(g);
    const Result r = run("");
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.printed.find("\n****ERROR: get_ancillary: "), std::string::npos);
    EXPECT_EQ(r.qc[0], -1);
    EXPECT_EQ(r.values[0], 0.0f);
}

// The cache over rewritten files: what is read, and whose values and quality
// bytes are used.
TEST(NearRealTimeCache, SlotsKeepTheirFilesOwnValuesAcrossExchanges) {
    testsupport::TempDir dir;
    writer::Geometry g;
    g.rows = 2, g.cols = 2, g.lat_step = 1, g.lon_step = 1, g.sw_lat = 0, g.sw_lon = 0;
    const std::string f[3] = {dir.file("f1.hdf"), dir.file("f2.hdf"), dir.file("f3.hdf")};
    // Every file holds one constant, so the value at any point shows which
    // version of which file was used.
    auto put = [&](int k, float v) {
        writer::write_hdf(f[k], writer::nrt_file(2, g, snapshot(6 * k), std::vector<float>(4, v),
                                                 std::vector<uint8_t>(4, 0)));
    };
    put(0, 1000);
    put(1, 1010);
    put(2, 1020);
    const std::vector<std::pair<float, float>> pt = {{0.75f, 0.25f}};
    auto value = [&](int32_t msec) {
        Result r = request(pt, kDay, msec, f[0], f[1], f[2], "", 2);
        EXPECT_EQ(r.rc, 0) << r.printed;
        return r.values[0];
    };
    const int32_t h3 = 3 * 3600000, h9 = 9 * 3600000;
    // 3 h: (f1, f2) at equal distances: the mean.
    EXPECT_EQ(value(h3), 1005.0f);
    // f2 rewritten on disk; (f2, f3) reads only f3 and still uses f2's own values.
    put(1, 1100);
    put(2, 1030);
    EXPECT_EQ(value(h9), 1020.0f);  // (1010 + 1030) / 2: old f2, new f3
    // The same pair again: both files are held, in exchanged roles, so nothing
    // is read: f3 rewritten on disk does not show.
    put(2, 1040);
    EXPECT_EQ(value(h9), 1020.0f);  // (1010 + 1030) / 2, as before
    // Back to (f1, f2): f1 is read into the slot that held f3; f2 still held.
    put(0, 900);
    EXPECT_EQ(value(h3), 955.0f);  // (900 + 1010) / 2
}

// Walking forward one file at a time, every step reads only the new file: the
// file held from the step before is never read again, whichever slot it sits in.
TEST(NearRealTimeCache, AForwardWalkReadsEachFileOnce) {
    testsupport::TempDir dir;
    writer::Geometry g;
    g.rows = 2, g.cols = 2, g.lat_step = 1, g.lon_step = 1, g.sw_lat = 0, g.sw_lon = 0;
    constexpr int kFiles = 6;
    std::vector<std::string> f;
    for (int k = 0; k < kFiles; ++k) f.push_back(dir.file("w" + std::to_string(k) + ".hdf"));
    auto put = [&](int k, float v) {
        writer::write_hdf(f[k], writer::nrt_file(2, g, snapshot(3 * k), std::vector<float>(4, v),
                                                 std::vector<uint8_t>(4, 0)));
    };
    for (int k = 0; k < kFiles; ++k) put(k, 1000.0f + 10.0f * k);
    const std::vector<std::pair<float, float>> pt = {{0.75f, 0.25f}};
    // Halfway between files k and k+1 (3-hourly snapshots): their mean.
    auto value = [&](int k) {
        Result r = request(pt, kDay, 3 * k * 3600000 + 5400000, f[k], f[k + 1], f[k + 2], "", 2);
        EXPECT_EQ(r.rc, 0) << r.printed;
        return r.values[0];
    };
    EXPECT_EQ(value(0), 1005.0f);
    float held = 1010.0f;  // file 1 as the first request read it
    for (int k = 1; k + 2 < kFiles; ++k) {
        SCOPED_TRACE(k);
        // File k is held from the step before: rewritten on disk, it must not show.
        put(k, 900.0f);
        // File k+1 is new to the cache: its rewritten version must show.
        const float fresh = 1002.0f + 10.0f * static_cast<float>(k + 1);
        put(k + 1, fresh);
        EXPECT_EQ(value(k), (held + fresh) / 2.0f);
        held = fresh;
    }
}

TEST(NearRealTimeCache, QualityBytesTravelWithTheirGridThroughTheExchange) {
    testsupport::TempDir dir;
    writer::Geometry g;
    g.rows = 2, g.cols = 2, g.lat_step = 1, g.lon_step = 1, g.sw_lat = 0, g.sw_lon = 0;
    const std::string f[3] = {dir.file("f1.hdf"), dir.file("f2.hdf"), dir.file("f3.hdf")};
    // lat = (1, 0), lon = (0, 1). Grid rows: row 0 = (a, b), row 1 = (c, d).
    auto put = [&](int k, std::vector<float> v, std::vector<uint8_t> qc) {
        writer::write_hdf(f[k], writer::nrt_file(2, g, snapshot(6 * k), v, qc));
    };
    put(0, {1000, 1000, 1000, 1000}, {0, 0, 0, 0});
    // f2: the point's corner 1 (row 0, col 1) is missing; its stored value 1080
    // must never be used: the repaired corner is the mean of corners 2 and 4.
    put(1, {1000, 1080, 1020, 1040}, {0, QC_MISSING, 0, 0});
    put(2, {1000, 1000, 1000, 1000}, {0, 0, 0, 0});
    const std::vector<std::pair<float, float>> pt = {{1.0f, 1.0f}};  // on corner 1
    auto sample = [&](int32_t msec) {
        Result r = request(pt, kDay, msec, f[0], f[1], f[2], "", 2);
        EXPECT_EQ(r.rc, 0) << r.printed;
        return r.values[0];
    };
    // f2's spatial value at corner 1: (corner 2 (row 1, col 1) 1040 + corner 4 (row 0, col 0) 1000) / 2.
    const float f2_value = (1040.0f + 1000.0f) * 0.5f;
    const float at3 = sample(3 * 3600000);  // f1 and f2, equal weights
    EXPECT_EQ(at3, static_cast<float>(1000.0 * 0.5 + static_cast<double>(f2_value) * 0.5));
    const float at9 = sample(9 * 3600000);  // f2 (held, exchanged) and f3
    EXPECT_EQ(at9, static_cast<float>(static_cast<double>(f2_value) * 0.5 + 1000.0 * 0.5));
}

TEST(NearRealTimeCache, OzonePairNeverExchangesAndAFailedReadIsForgotten) {
    testsupport::TempDir dir;
    writer::Geometry g;
    g.rows = 2, g.cols = 2, g.lat_step = 1, g.lon_step = 1, g.sw_lat = 0, g.sw_lon = 0;
    const std::string f[3] = {dir.file("o1.hdf"), dir.file("o2.hdf"), dir.file("o3.hdf")};
    auto put = [&](int k, float v, bool with_qc = true) {
        writer::HdfDesc s = writer::nrt_file(4, g, snapshot(6 * k), std::vector<float>(4, v),
                                             std::vector<uint8_t>(4, 0), "OTHER");
        if (!with_qc) s.drop_dataset("ozone_QC");
        writer::write_hdf(f[k], s);
    };
    put(0, 300);
    put(1, 310);
    put(2, 320);
    const std::vector<std::pair<float, float>> pt = {{0.5f, 0.5f}};
    auto sample = [&](int32_t msec, int32_t *rc) {
        Result r = request(pt, kDay, msec, f[0], f[1], f[2], "", 4);
        *rc = r.rc;
        return r.values[0];
    };
    int32_t rc;
    const int32_t h3 = 3 * 3600000, h9 = 9 * 3600000;
    EXPECT_EQ(sample(h3, &rc), 305.0f);
    put(1, 410);  // rewritten: an ozone pair that moves reads both files again
    EXPECT_EQ(sample(h9, &rc), 365.0f);
    put(0, 350);
    EXPECT_EQ(sample(h3, &rc), 380.0f);  // (350 + 410) / 2
    // A failed read (f3 without its quality grid) is forgotten: once repaired,
    // the same request reads both files again instead of using what was left
    // (f2 read before the failure, f3's grid without its quality grid).
    put(2, 520, false);
    EXPECT_EQ(sample(h9, &rc), 0.0f);
    EXPECT_EQ(rc, -1);
    put(1, 510);
    put(2, 530);
    EXPECT_EQ(sample(h9, &rc), 520.0f);  // (510 + 530) / 2
    EXPECT_EQ(rc, 0);
}

}  // namespace
