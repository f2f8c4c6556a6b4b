// getanc index and getanc matchup run as programs: coverage and gaps, the input
// columns passed through, values equal to get_ancillary calls with the chosen
// files, bad rows named by line, JSON and netCDF output.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "getanc.h"
#include "getanc_archive.h"
#include "command_run.hpp"
#include "test_support.hpp"
#include "writer.hpp"

#ifndef GETANC_COMMAND
#error "GETANC_COMMAND must name the built getanc command"
#endif

namespace {

using testsupport::lines;
using testsupport::slurp;
using Outcome = testsupport::CommandOutcome;

// Runs the command with args; standard input stays the test's.
Outcome run(const testsupport::TempDir &tmp, const std::vector<std::string> &args) {
    return testsupport::run_command(tmp, GETANC_COMMAND, args);
}

// Splits a CSV line with quoted fields.
std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out(1);
    bool q = false;
    for (std::size_t k = 0; k < line.size(); ++k) {
        const char c = line[k];
        if (q) {
            if (c == '"' && k + 1 < line.size() && line[k + 1] == '"') {
                out.back() += '"';
                ++k;
            } else if (c == '"') {
                q = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"') {
            q = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

writer::Geometry grid() {
    writer::Geometry g;
    g.rows = 19;
    g.cols = 36;
    g.lat_step = 10.0f;
    g.lon_step = 10.0f;
    g.sw_lat = -90.0f;
    g.sw_lon = -175.0f;
    return g;
}

// 6-hourly press files over days 100 and 101 of 2004, without 101 06 h and 12 h,
// and a climatology.
std::string write_files(const testsupport::TempDir &tmp) {
    const std::string dir = tmp.file("anc");
    std::filesystem::create_directories(dir);
    const auto g = grid();
    const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
    for (int day = 100; day <= 101; ++day)
        for (int h = 0; h < 24; h += 6) {
            if (day == 101 && (h == 6 || h == 12)) continue;
            std::vector<float> v(n);
            for (std::size_t k = 0; k < n; ++k) v[k] = 950.0f + static_cast<float>(k % 37) + 0.5f * h + static_cast<float>(day - 100);
            writer::TimeRange t;
            t.start_day = t.end_day = static_cast<int16_t>(day);
            t.start_msec = t.end_msec = h * 3600000;
            char name[64];
            std::snprintf(name, sizeof name, "/met_2004%03d_%02d.hdf", day, h);
            writer::write_hdf(dir + name, writer::nrt_file(2, g, t, v, std::vector<uint8_t>(n, 0)));
        }
    writer::write_hdf(dir + "/clim.hdf", writer::climatology_file(g, {2}, [](int, int month, int32_t i, int32_t j) {
                          return 980.0f + month + 0.5f * i + 0.25f * j;
                      }));
    return dir;
}

TEST(MatchupCommand, IndexStatsShowTheGapAndMatchupPassesColumnsThrough) {
    testsupport::TempDir tmp;
    const std::string dir = write_files(tmp), db = tmp.file("i.db");
    Outcome r = run(tmp, {"index", dir, "--db", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("7 files: 7 read"), std::string::npos) << r.err;
    r = run(tmp, {"index", "--db", db, "--stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("near-real-time grids: 6 files, 2004-04-09T00:00:00.000Z to 2004-04-10T18:00:00.000Z, every 6 h"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("gap: 2004-04-10T00:00:00.000Z to 2004-04-10T18:00:00.000Z (18 h, 2 files missing)"),
              std::string::npos)
        << r.out;
    r = run(tmp, {"index", "--db", db, "--list"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.out).size(), 8u);  // a header and seven files

    // Times at, between and beyond files; an ID column before and a text after.
    const std::string csv = tmp.file("obs.csv");
    std::ofstream(csv) << "station,lat,lon,time,note\n"
                          "A1,45.5,10.25,2004-04-09T03:00:00Z,\"quoted, with comma\"\n"
                          "B2,-33.9,151.2,2004-04-09T18:00:00.000Z,plain\n"
                          "C3,0,-179.9,2004-04-10T13:00:00Z,in the gap\n"
                          "\n"
                          "D4,60,300,2004-04-10 06:30:00.5,bridged\n";
    r = run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "press", "--provenance"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.out;
    EXPECT_EQ(out[0], "station,lat,lon,time,note,press,press_uncertainty,press_flag,press_files,press_choice");
    struct Want {
        const char *id, *note;
        int16_t day;
        int32_t msec;
        bool climatology;
    };
    const Want want[4] = {{"A1", "quoted, with comma", 100, 3 * 3600000, false},
                          {"B2", "plain", 100, 18 * 3600000, false},
                          {"C3", "in the gap", 101, 13 * 3600000, true},
                          {"D4", "bridged", 101, 6 * 3600000 + 30 * 60000 + 500, false}};
    getanc_archive *a = getanc_archive_open(db.c_str());
    ASSERT_NE(a, nullptr);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(want[k].id);
        const auto f = fields(out[static_cast<std::size_t>(k) + 1]);
        ASSERT_EQ(f.size(), 10u);
        EXPECT_EQ(f[0], want[k].id);
        EXPECT_EQ(f[4], want[k].note);
        getanc_archive_choice ch{};
        ASSERT_EQ(getanc_archive_choose(a, 2, 2004, want[k].day, want[k].msec, &ch), 0);
        EXPECT_EQ(ch.climatology, want[k].climatology ? 1 : 0);
        const float lat = std::strtof(f[1].c_str(), nullptr), lon = std::strtof(f[2].c_str(), nullptr);
        float v = 0, u = 0;
        int16_t q = 0;
        ASSERT_EQ(get_ancillary(&lat, &lon, 1, 2004, want[k].day, want[k].day, want[k].msec, ch.file1, ch.file2,
                                ch.file3, "", 2, &v, &u, &q),
                  0);
        EXPECT_EQ(std::strtof(f[5].c_str(), nullptr), v);
        EXPECT_EQ(std::strtof(f[6].c_str(), nullptr), u);
        EXPECT_EQ(f[7], std::to_string(q));
        std::string files = ch.file1;
        if (!ch.climatology) files += std::string(";") + ch.file2 + ";" + ch.file3;
        EXPECT_EQ(f[8], files);
        EXPECT_EQ(f[9], ch.reason);
    }
    getanc_archive_close(a);
}

// The matchup reads its files in the library's reader process unless told
// otherwise: the test reader's hook that crashes it on one file fails the
// observations of that file alone, and changes nothing with --no-isolation.
TEST(MatchupCommand, FilesAreReadInTheReaderProcessByDefault) {
    testsupport::TempDir tmp;
    const std::string dir = write_files(tmp), db = tmp.file("i.db");
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    const std::string csv = tmp.file("obs.csv");
    std::ofstream(csv) << "lat,lon,time\n"
                          "45.5,10.25,2004-04-09T03:00:00Z\n"
                          "-33.9,151.2,2004-04-09T19:00:00Z\n";
    const Outcome direct = run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "press", "--no-isolation"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    const Outcome isolated = run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "press"});
    ASSERT_EQ(isolated.status, 0) << isolated.err;
    EXPECT_EQ(isolated.out, direct.out);

    // The test reader holds the hooks; the installed one has none.
    setenv("GETANC_READER", GETANC_TEST_READER, 1);
    setenv("GETANC_READER_TEST_CRASH", "met_2004100_00", 1);
    const Outcome crashed = run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "press"});
    const Outcome hook_unused = run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "press", "--no-isolation"});
    unsetenv("GETANC_READER_TEST_CRASH");
    unsetenv("GETANC_READER");
    EXPECT_EQ(crashed.status, 1);
    EXPECT_NE(crashed.err.find("met_2004100_00.hdf is damaged: reading it failed (signal 11)"), std::string::npos)
        << crashed.err;
    const auto got = lines(crashed.out), want = lines(direct.out);
    ASSERT_EQ(got.size(), 3u) << crashed.out;
    EXPECT_EQ(got[0], want[0]);
    EXPECT_NE(got[1], want[1]) << "the observation of the crashed file";
    EXPECT_EQ(got[2], want[2]) << "the next observation, from files read after the crash";
    EXPECT_EQ(hook_unused.status, 0) << hook_unused.err;
    EXPECT_EQ(hook_unused.out, direct.out);
}

TEST(MatchupCommand, BadRowsAreNamedByLineAndSkippedOnRequest) {
    testsupport::TempDir tmp;
    const std::string dir = write_files(tmp), db = tmp.file("i.db");
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    const std::string csv = tmp.file("obs.csv");
    std::ofstream(csv) << "id,lat,lon,date,msec\n"
                          "1,10,20,2004-04-09,3600000\n"
                          "2,95,20,2004-04-09,0\n"
                          "3,10,east,2004100,0\n"
                          "4,10,20,2004-02-30,0\n"
                          "5,10,20,2004100,86400000\n"
                          "6,10,20\n"
                          "7,10,20,2004100,7200000\n";
    struct Case {
        const char *line;
    };
    Outcome r = run(tmp, {"matchup", "--db", db, "--points", csv});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 3: lat 95 is outside -90 to 90"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    r = run(tmp, {"matchup", "--db", db, "--points", csv, "--skip-bad", "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *msg : {"line 3: lat 95", "line 4: lon 'east' is not a number", "line 5: date '2004-02-30': no such date",
                            "line 6: msec '86400000'", "line 7: 3 fields where the header has 5", "5 bad rows skipped"})
        EXPECT_NE(r.err.find(msg), std::string::npos) << msg << "\n" << r.err;
    EXPECT_NE(r.out.find("{\"id\": \"1\", \"lat\": \"10\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"id\": \"7\""), std::string::npos);
    EXPECT_NE(r.out.find("\"press_flag\": 0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("{\"id\": \"2\""), std::string::npos);

    EXPECT_EQ(run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "wind"}).status, 2);
    EXPECT_EQ(run(tmp, {"matchup", "--db", db, "--points", csv, "--format", "netcdf"}).status, 2);
    EXPECT_EQ(run(tmp, {"matchup", "--points", csv}).status, 2);
    r = run(tmp, {"matchup", "--db", tmp.file("none.db"), "--points", csv});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("none.db"), std::string::npos);
}

TEST(MatchupCommand, NetcdfOutputCarriesColumnsValuesAndCfAttributes) {
    testsupport::TempDir tmp;
    const std::string dir = write_files(tmp), db = tmp.file("i.db");
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    const std::string csv = tmp.file("obs.csv"), nc = tmp.file("out.nc"), csv_out = tmp.file("out.csv");
    std::ofstream(csv) << "\xEF\xBB\xBF" "buoy id,Latitude,Longitude,time\nX-1,12.5,33,2004-04-09T01:00:00Z\nX-2,-70,-100,2004-04-11T12:00:00Z\n";
    ASSERT_EQ(run(tmp, {"matchup", "--db", db, "--points", csv, "--format", "netcdf", "-o", nc, "--provenance"}).status, 0);
    Outcome r = run(tmp, {"matchup", "--db", db, "--points", csv});
    ASSERT_EQ(r.status, 0);
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 3u);
    int id = -1, v = -1;
    ASSERT_EQ(nc_open(nc.c_str(), NC_NOWRITE, &id), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(id, "press", &v), NC_NOERR);
    float press[2];
    ASSERT_EQ(nc_get_var_float(id, v, press), NC_NOERR);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(press[k], std::strtof(fields(rows[static_cast<std::size_t>(k) + 1])[4].c_str(), nullptr));
    char units[32] = {};
    ASSERT_EQ(nc_get_att_text(id, v, "units", units), NC_NOERR);
    EXPECT_STREQ(units, "hPa");
    ASSERT_EQ(nc_inq_varid(id, "time", &v), NC_NOERR);
    double t[2];
    ASSERT_EQ(nc_get_var_double(id, v, t), NC_NOERR);
    EXPECT_EQ(t[0], 1081472400.0);  // 2004-04-09T01:00:00Z
    ASSERT_EQ(nc_inq_varid(id, "buoy_id", &v), NC_NOERR);
    char *ids[2] = {nullptr, nullptr};
    ASSERT_EQ(nc_get_var_string(id, v, ids), NC_NOERR);
    EXPECT_STREQ(ids[0], "X-1");
    EXPECT_STREQ(ids[1], "X-2");
    nc_free_string(2, ids);
    EXPECT_NE(nc_inq_varid(id, "Latitude", &v), NC_NOERR);  // the place is lat and lon
    EXPECT_NE(nc_inq_varid(id, "time_2", &v), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(id, "press_files", &v), NC_NOERR);
    char *files[2] = {nullptr, nullptr};
    ASSERT_EQ(nc_get_var_string(id, v, files), NC_NOERR);
    EXPECT_NE(std::string(files[0]).find("met_2004100_00.hdf;"), std::string::npos);
    EXPECT_NE(std::string(files[1]).find("clim.hdf"), std::string::npos);
    nc_free_string(2, files);
    ASSERT_EQ(nc_inq_varid(id, "press_choice", &v), NC_NOERR);
    ASSERT_EQ(nc_get_var_string(id, v, files), NC_NOERR);
    EXPECT_EQ(std::string(files[1]).rfind("climatology: ", 0), 0u) << files[1];
    nc_free_string(2, files);
    nc_close(id);
}

}  // namespace
