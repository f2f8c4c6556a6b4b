// getanc index and getanc matchup run as programs: coverage and gaps, the input
// columns passed through, values equal to get_ancillary calls with the chosen
// files, bad rows named by line, JSON and netCDF output.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "getanc.h"
#include "getanc_archive.h"
#include "command_fixture.hpp"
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
    // Each call overwrites the same output files in tmp, but the outcome holds copies of their
    // text, so an earlier result stays usable after the next run.
    return testsupport::run_command(tmp, GETANC_COMMAND, args);
}

// The lines of a matchup's CSV output after its first line, the run's metadata.
std::vector<std::string> table_lines(const std::string &out) {
    auto all = lines(out);
    EXPECT_FALSE(all.empty());
    if (all.empty()) return all;
    EXPECT_EQ(all[0].rfind("# getanc matchup metadata: {", 0), 0u) << all[0];
    all.erase(all.begin());
    return all;
}

// 6-hourly press files over days 100 and 101 of 2004, without 101 06 h and 12 h,
// and a climatology, in the folder `folder` of tmp.
std::string write_files(const testsupport::TempDir &tmp, const std::string &folder = "anc") {
    const std::string dir = tmp.file(folder);
    std::filesystem::create_directories(dir);
    const auto g = grid_10deg();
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
                          "D4,60,300,2004-04-10 06:30:00.5,bridged\n"
                          "E5,10,20,2004-04-11T06:00:00Z,12 h past the end\n"
                          "F6,10,20,2004-04-11T06:00:01Z,beyond\n";
    r = run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "press", "--provenance"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = table_lines(r.out);
    ASSERT_EQ(out.size(), 7u) << r.out;
    EXPECT_EQ(out[0], "station,lat,lon,time,note,press,press_uncertainty,press_flag,press_tier,press_reason,press_files,"
                      "press_choice");
    struct Want {
        const char *id, *note;
        int16_t day;
        int32_t msec;
        bool climatology;
        const char *tier, *reason;  // the row's tier and a part of its reason
    };
    const Want want[6] = {
        {"A1", "quoted, with comma", 100, 3 * 3600000, false, "nrt", "the latest file at or before"},
        {"B2", "plain", 100, 18 * 3600000, false, "nrt", "the latest file at or before"},
        {"C3", "in the gap", 101, 13 * 3600000, false, "nrt-nearest", "the time 5 h before the file"},
        {"D4", "bridged", 101, 6 * 3600000 + 30 * 60000 + 500, false, "nrt", "the latest file at or before"},
        {"E5", "12 h past the end", 102, 6 * 3600000, false, "nrt-nearest", "the time 12 h after the file"},
        {"F6", "beyond", 102, 6 * 3600000 + 1000, true, "climatology",
         "after the archive: the last near-real-time file is more than 12 h before the time"}};
    getanc_archive *a = getanc_archive_open(db.c_str());
    ASSERT_NE(a, nullptr);
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(want[k].id);
        const auto f = csv_fields(out[static_cast<std::size_t>(k) + 1]);
        ASSERT_EQ(f.size(), 12u);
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
        EXPECT_EQ(f[8], want[k].tier);
        EXPECT_NE(f[9].find(want[k].reason), std::string::npos) << f[9];
        EXPECT_EQ(f[9].rfind(ch.reason, 0), 0u) << f[9];  // the choice's reason, then the row's
        if (f[8] == "nrt-nearest") {
            // The nearest file's own value; its uncertainty the change from the
            // file beside it, named in the reason.
            const std::string from = "the change from ", beside = std::string(ch.reason).substr(
                                                               std::string(ch.reason).find(from) + from.size());
            float vb = 0, ub = 0;
            int16_t qb = 0;
            ASSERT_EQ(get_ancillary(&lat, &lon, 1, 2004, want[k].day, want[k].day, want[k].msec, beside.c_str(),
                                    beside.c_str(), beside.c_str(), "", 2, &vb, &ub, &qb),
                      0);
            u = std::fabs(v - vb);
            EXPECT_GT(u, 0.0f);
        }
        EXPECT_EQ(std::strtof(f[5].c_str(), nullptr), v);
        EXPECT_EQ(std::strtof(f[6].c_str(), nullptr), u);
        EXPECT_EQ(f[7], std::to_string(q));
        std::string files = ch.file1;
        if (!ch.climatology) files += std::string(";") + ch.file2 + ";" + ch.file3;
        EXPECT_EQ(f[10], files);
        EXPECT_EQ(f[11], ch.reason);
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
    const auto got = table_lines(crashed.out), want = table_lines(direct.out);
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
    EXPECT_NE(r.out.find("{\"id\": 1, \"lat\": 10,"), std::string::npos) << r.out;  // columns of numbers as numbers
    EXPECT_NE(r.out.find("{\"id\": 7,"), std::string::npos);
    EXPECT_NE(r.out.find("\"press_flag\": 0, \"press_tier\": \"nrt\", \"press_reason\": \"near-real-time: the latest "
                         "file at or before the time, the next and the one after\""),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("{\"id\": 2,"), std::string::npos);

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
    const auto rows = table_lines(r.out);
    ASSERT_EQ(rows.size(), 3u);
    int id = -1, v = -1;
    ASSERT_EQ(nc_open(nc.c_str(), NC_NOWRITE, &id), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(id, "press", &v), NC_NOERR);
    float press[2];
    ASSERT_EQ(nc_get_var_float(id, v, press), NC_NOERR);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(press[k], std::strtof(csv_fields(rows[static_cast<std::size_t>(k) + 1])[4].c_str(), nullptr));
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
    // The tier as a byte with its meanings, the row's reason as a string.
    ASSERT_EQ(nc_inq_varid(id, "press_tier", &v), NC_NOERR);
    nc_type type = 0;
    ASSERT_EQ(nc_inq_vartype(id, v, &type), NC_NOERR);
    EXPECT_EQ(type, NC_BYTE);
    signed char tiers[2] = {-1, -1}, tier_values[6] = {};
    ASSERT_EQ(nc_get_var_schar(id, v, tiers), NC_NOERR);
    EXPECT_EQ(tiers[0], GETANC_TIER_NRT);
    EXPECT_EQ(tiers[1], GETANC_TIER_CLIMATOLOGY);
    ASSERT_EQ(nc_get_att_schar(id, v, "flag_values", tier_values), NC_NOERR);
    EXPECT_EQ(tier_values[GETANC_TIER_CLIMATOLOGY], GETANC_TIER_CLIMATOLOGY);
    char meanings[128] = {};
    ASSERT_EQ(nc_get_att_text(id, v, "flag_meanings", meanings), NC_NOERR);
    EXPECT_STREQ(meanings, "none nrt nrt_nearest forecast climatology default");
    ASSERT_EQ(nc_inq_varid(id, "press_reason", &v), NC_NOERR);
    ASSERT_EQ(nc_get_var_string(id, v, files), NC_NOERR);
    EXPECT_EQ(std::string(files[1]).rfind("climatology: after the archive", 0), 0u) << files[1];
    nc_free_string(2, files);
    ASSERT_EQ(nc_inq_varid(id, "press_choice", &v), NC_NOERR);
    ASSERT_EQ(nc_get_var_string(id, v, files), NC_NOERR);
    EXPECT_EQ(std::string(files[1]).rfind("climatology: ", 0), 0u) << files[1];
    nc_free_string(2, files);
    nc_close(id);
}

// The names of a provenance field: ';' between them, a name in double quotes
// (quotes doubled) when it holds ';' or '"'.
std::vector<std::string> split_files(const std::string &text) {
    std::vector<std::string> out(1);
    bool q = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (q && c == '"' && k + 1 < text.size() && text[k + 1] == '"') {
            out.back() += '"';
            ++k;
        } else if (c == '"') {
            q = !q;
        } else if (!q && c == ';') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// True when text is well-formed UTF-8, by iconv's account.
bool valid_utf8(const std::string &text) {
    iconv_t cd = iconv_open("UTF-8", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in = text;
    std::vector<char> out(text.size() * 4 + 16);
    char *ip = in.data(), *op = out.data();
    std::size_t il = in.size(), ol = out.size();
    const std::size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    return rc != static_cast<std::size_t>(-1) && il == 0;
}

// Paths that hold a comma, a semicolon, a quote and a byte that is not UTF-8:
// --list gives 8 fields a line, the path and the grid whole; the provenance
// keeps the three names apart in CSV and as a JSON list; the JSON is UTF-8,
// the foreign byte written as the escape \udcXX.
TEST(MatchupCommand, PathsWithSeparatorsQuotesAndForeignBytesComeBackWhole) {
    testsupport::TempDir tmp;
    const std::string folder = "odd;name,\"q\"\xE9";
    const std::string dir = write_files(tmp, folder), db = tmp.file("i.db");
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    Outcome r = run(tmp, {"index", "--db", db, "--list"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto list = lines(r.out);
    ASSERT_EQ(list.size(), 8u) << r.out;
    EXPECT_EQ(csv_fields(list[0]).size(), 8u);
    bool saw_met = false;
    for (std::size_t k = 1; k < list.size(); ++k) {
        const auto f = csv_fields(list[k]);
        ASSERT_EQ(f.size(), 8u) << list[k];
        EXPECT_EQ(f[0].rfind(dir + "/", 0), 0u) << f[0];
        EXPECT_EQ(f[5], "19x36 step 10x10 from -90,-175");
        saw_met = saw_met || f[0] == dir + "/met_2004100_00.hdf";
    }
    EXPECT_TRUE(saw_met);

    const std::string csv = tmp.file("obs.csv");
    std::ofstream(csv) << "lat,lon,time\n45.5,10.25,2004-04-09T03:00:00Z\n";
    getanc_archive *a = getanc_archive_open(db.c_str());
    ASSERT_NE(a, nullptr);
    getanc_archive_choice ch{};
    ASSERT_EQ(getanc_archive_choose(a, 2, 2004, 100, 3 * 3600000, &ch), 0);
    getanc_archive_close(a);
    ASSERT_EQ(ch.climatology, 0);
    const std::vector<std::string> chosen = {ch.file1, ch.file2, ch.file3};

    r = run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "press", "--provenance"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = table_lines(r.out);
    ASSERT_EQ(rows.size(), 2u);
    const auto f = csv_fields(rows[1]);
    ASSERT_EQ(f.size(), 10u) << rows[1];
    EXPECT_EQ(split_files(f[8]), chosen) << f[8];

    r = run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "press", "--provenance", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(valid_utf8(r.out)) << r.out;
    // Each name as a JSON string of its own, worked out by hand.
    std::string list_text = "\"press_files\": [";
    for (std::size_t k = 0; k < 3; ++k) {
        std::string s = chosen[k];
        std::string esc;
        for (char c : s) {
            if (c == '"') esc += "\\\"";
            else if (c == '\xE9') esc += "\\udce9";
            else esc += c;
        }
        list_text += (k ? ", \"" : "\"") + esc + "\"";
    }
    list_text += "]";
    EXPECT_NE(r.out.find(list_text), std::string::npos) << list_text << "\n" << r.out;
}

// The whole command line of process pid, arguments separated by NULs ("" once it is gone).
std::string cmdline_of(pid_t pid) { return slurp("/proc/" + std::to_string(pid) + "/cmdline"); }

// Runs "getanc index DIR --db DB" and kills (SIGKILL, as an operator or the
// out-of-memory killer would) the first reader process it starts; returns the
// command's outcome and the file that reader held, as the run names it ("" when
// the reader was caught idle or not caught alive).
std::pair<Outcome, std::string> index_killing_a_reader(const testsupport::TempDir &tmp, const std::string &dir,
                                                       const std::string &db) {
    std::vector<std::string> storage;
    std::vector<char *> argv = testsupport::exec_argv(storage, GETANC_COMMAND, {"index", dir, "--db", db});
    const std::string out = tmp.file("kill.out"), err = tmp.file("kill.err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                  fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fo < 0 || fe < 0) _exit(127);
        dup2(fo, 1);
        dup2(fe, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    bool killed_one = false;
    // The readers are started by the command's scanning threads: the children of every task.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    int ws = 0;
    while (waitpid(pid, &ws, WNOHANG) == 0) {
        if (killed_one) {
            usleep(1000);
            continue;
        }
        std::string all;
        std::error_code ec;
        // The command may end while its tasks are listed: errors end the listing, never the test.
        for (std::filesystem::directory_iterator t(tasks, ec), end; !ec && t != end; t.increment(ec))
            all += slurp((t->path() / "children").string()) + " ";
        std::istringstream kids(all);
        for (pid_t child = 0; !killed_one && kids >> child;) {
            // "getanc __reader", once it has started.
            std::vector<std::string> args;
            std::istringstream cmd(cmdline_of(child));
            for (std::string a; std::getline(cmd, a, '\0');) args.push_back(a);
            killed_one = args.size() == 2 && args[1] == "__reader" && kill(child, SIGKILL) == 0;
        }
    }
    Outcome r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    const std::string before = "getanc index: file ", after = " was not read: its reader was stopped by signal 9";
    const auto at = r.err.find(after);
    const auto from = at == std::string::npos ? at : r.err.rfind(before, at);
    if (from == std::string::npos) return {r, ""};
    return {r, r.err.substr(from + before.size(), at - from - before.size())};
}

// A valid file whose reader was killed from outside is not recorded as damaged:
// the run says so, the next run reads it, and a matchup then takes it.
TEST(MatchupCommand, AFileWhoseReaderWasKilledIsReadByTheNextRun) {
    testsupport::TempDir tmp;
    const std::string dir = write_files(tmp);
    std::string db, killed;
    Outcome first;
    // The reader may end before it is seen, or be caught between two files;
    // another database, another try.
    for (int attempt = 0; attempt < 10 && killed.empty(); ++attempt) {
        db = tmp.file("i" + std::to_string(attempt) + ".db");
        std::tie(first, killed) = index_killing_a_reader(tmp, dir, db);
    }
    ASSERT_FALSE(killed.empty()) << "no reader caught alive";
    SCOPED_TRACE(killed);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("getanc index: file " + killed +
                             " was not read: its reader was stopped by signal 9; it is not recorded and the next "
                             "run reads it again"),
              std::string::npos)
        << first.err;
    EXPECT_EQ(first.err.find("damaged"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("7 files: 6 read (0 of them unreadable), 0 unchanged"), std::string::npos) << first.err;
    EXPECT_EQ(run(tmp, {"index", "--db", db, "--list"}).out.find(killed), std::string::npos);

    const Outcome second = run(tmp, {"index", dir, "--db", db});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("7 files: 1 read (0 of them unreadable), 6 unchanged"), std::string::npos) << second.err;
    const std::string listed = run(tmp, {"index", "--db", db, "--list"}).out;
    const auto at = listed.find(killed + ",");
    ASSERT_NE(at, std::string::npos) << listed;
    EXPECT_NE(listed.compare(at + killed.size() + 1, 10, "unreadable"), 0) << listed;

    // An observation at the killed file's own time (a day after the archive for the climatology).
    const std::string name = std::filesystem::path(killed).filename().string();
    int day = 0, hour = 0;
    std::string when = "2004-04-12T13:00:00Z";
    if (std::sscanf(name.c_str(), "met_2004%3d_%2d.hdf", &day, &hour) == 2) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "2004-04-%02dT%02d:00:00Z", day - 91, hour);
        when = buf;
    }
    const std::string csv = tmp.file("obs.csv");
    std::ofstream(csv) << "lat,lon,time\n45.5,10.25," << when << "\n";
    const Outcome m = run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "press", "--provenance"});
    ASSERT_EQ(m.status, 0) << m.err;
    const auto rows = table_lines(m.out);
    ASSERT_EQ(rows.size(), 2u);
    const auto used = split_files(csv_fields(rows[1])[8]);
    EXPECT_NE(std::find(used.begin(), used.end(), killed), used.end()) << rows[1];
}

// Names of the folder's entries, sorted.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A CSV of n observations spread over the archive's days (some in the gap).
std::string many_observations(const testsupport::TempDir &tmp, int n) {
    const std::string csv = tmp.file("many.csv");
    std::ofstream out(csv);
    out << "id,lat,lon,time\n";
    for (int i = 0; i < n; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "obs%d,%.2f,%.2f,2004-04-%02dT%02d:%02d:00Z\n", i, -80.0 + (i * 7) % 160,
                      -179.0 + (i * 13) % 358, 9 + i % 2, (i / 3) % 24, i % 60);
        out << line;
    }
    return csv;
}

// Every output of matchup (CSV, JSON, netCDF) and a new index, to a disk that
// fills up (a file size limit: the write fails part way as on a full disk) and to
// /dev/full: exit 1 with the cause, nothing at the final path, no temporary file
// left, and never a crash.
TEST(MatchupCommand, OutputsToAFullDiskFailWithTheCauseAndLeaveNothing) {
    testsupport::TempDir tmp;
    const std::string dir = write_files(tmp), db = tmp.file("i.db");
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    const std::string csv = many_observations(tmp, 5000);
    const std::string outdir = tmp.file("out");
    std::filesystem::create_directories(outdir);
    for (const char *format : {"csv", "json", "netcdf"}) {
        SCOPED_TRACE(format);
        const std::string target = outdir + "/m." + format;
        const std::vector<std::string> args = {"matchup", "--db",   db,     "--points", csv, "--parm", "press",
                                               "--no-isolation", "--format", format, "--provenance", "-o"};
        std::vector<std::string> to_file = args, to_full = args;
        to_file.push_back(target);
        to_full.push_back("/dev/full");
        Outcome r = testsupport::run_with_file_limit(tmp, GETANC_COMMAND, to_file, 64 * 1024);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("getanc matchup: cannot write " + target + ": " + std::strerror(EFBIG)), std::string::npos)
            << r.err;
        EXPECT_EQ(entries(outdir), std::vector<std::string>{}) << "no output and no temporary file";
        r = run(tmp, to_full);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("getanc matchup: cannot write /dev/full: " + std::string(std::strerror(ENOSPC))),
                  std::string::npos)
            << r.err;
        // Without the limit the same output is whole.
        r = run(tmp, to_file);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(entries(outdir), std::vector<std::string>{std::string("m.") + format});
        std::filesystem::remove(target);
    }
    const std::string fresh = outdir + "/new.db";
    const Outcome r = testsupport::run_with_file_limit(tmp, GETANC_COMMAND, {"index", dir, "--db", fresh}, 8 * 1024);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("getanc index: index: "), std::string::npos) << r.err;
    EXPECT_EQ(entries(outdir), std::vector<std::string>{}) << "no index and no temporary file";
}

// SIGINT (or SIGTERM) while matchup writes its output: the unfinished file is
// removed, the command says what stopped it and ends by that signal.
TEST(MatchupCommand, AStopSignalWhileWritingLeavesNoOutput) {
    testsupport::TempDir tmp;
    const std::string dir = write_files(tmp), db = tmp.file("i.db");
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    const std::string csv = many_observations(tmp, 60000);
    const std::string outdir = tmp.file("out");
    std::filesystem::create_directories(outdir);
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // The first file made in the folder (the output or its temporary file)
        // is the signal's cue: the command is then writing.
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, outdir.c_str(), IN_CREATE), 0);
        std::vector<std::string> storage;
        std::vector<char *> argv = testsupport::exec_argv(
            storage, GETANC_COMMAND,
            {"matchup", "--db", db, "--points", csv, "--parm", "press", "--no-isolation", "-o", outdir + "/m.csv"});
        const std::string err = tmp.file("sig.err");
        const pid_t pid = fork();
        if (pid == 0) {
            const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fe < 0) _exit(127);
            dup2(fe, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        char event[sizeof(inotify_event) + 256];
        const bool seen = read(watch, event, sizeof event) > 0;
        kill(pid, sig);
        close(watch);
        int ws = 0;
        waitpid(pid, &ws, 0);
        ASSERT_TRUE(seen);
        ASSERT_TRUE(WIFSIGNALED(ws)) << "ended before the signal (exit " << WEXITSTATUS(ws) << ")";
        EXPECT_EQ(WTERMSIG(ws), sig);
        EXPECT_NE(slurp(err).find(std::string("getanc: stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                  "; the unfinished output was removed"),
                  std::string::npos)
            << slurp(err);
        EXPECT_EQ(entries(outdir), std::vector<std::string>{});
    }
}

// matchup reads the observation files that sample reads: semicolons or tabs
// between the columns (decimal commas inside a field), a byte-order mark, CRLF
// line ends, quoted fields and blank lines give the output of the plain file.
TEST(MatchupCommand, ReadsTheCsvFilesPeopleWriteAsSampleDoes) {
    testsupport::TempDir tmp;
    const std::string dir = write_files(tmp), db = tmp.file("i.db");
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    const std::string plain = "lat,lon,time,note\n45.5,10.25,2004-04-09T03:00:00Z,\"a,b\"\n"
                              "-33.9,151.2,2004-04-10T13:00:00Z,c\n";
    struct Case {
        const char *name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"semicolons, a decimal comma in a field",
         "lat;lon;time;note\n45.5;10.25;2004-04-09T03:00:00Z;a,b\n-33.9;151.2;2004-04-10T13:00:00Z;c\n"},
        {"tabs", "lat\tlon\ttime\tnote\n45.5\t10.25\t2004-04-09T03:00:00Z\ta,b\n-33.9\t151.2\t2004-04-10T13:00:00Z\tc\n"},
        {"byte-order mark and CRLF",
         "\xEF\xBB\xBFlat,lon,time,note\r\n45.5,10.25,2004-04-09T03:00:00Z,\"a,b\"\r\n-33.9,151.2,2004-04-10T13:00:00Z,c\r\n"},
        {"quoted fields and blank lines",
         "\n\"lat\",\"lon\",\"time\",\"note\"\n\n\"45.5\",\"10.25\",\"2004-04-09T03:00:00Z\",\"a,b\"\n\n"
         "-33.9,151.2,2004-04-10T13:00:00Z,\"c\"\n"},
    };
    const std::string ref_csv = tmp.file("plain.csv");
    std::ofstream(ref_csv) << plain;
    const Outcome ref = run(tmp, {"matchup", "--db", db, "--points", ref_csv, "--parm", "press"});
    ASSERT_EQ(ref.status, 0) << ref.err;
    ASSERT_EQ(table_lines(ref.out).size(), 3u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string csv = tmp.file("in.csv");
        std::ofstream(csv, std::ios::binary) << c.text;
        const Outcome r = run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "press"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, ref.out);
    }
    // A row with more fields than the header names the separator taken.
    const std::string bad = tmp.file("bad.csv");
    std::ofstream(bad) << "lat,lon,time\n45,5,10,2004-04-09T03:00:00Z\n";
    const Outcome r = run(tmp, {"matchup", "--db", db, "--points", bad, "--parm", "press"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 2: 4 fields where the header has 3 (separator ','; with decimal commas separate the "
                         "columns by ';' or a tab)"),
              std::string::npos)
        << r.err;
}

}  // namespace
