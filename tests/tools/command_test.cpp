// The getanc command run as a program on files written in the test: exit codes,
// clean standard output, the library's messages on standard error, the formats,
// batching past 32767 points, make-sample and info (the figures of map in map_test.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "getanc.h"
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

// Runs the command with args, feeding `input` on standard input.
Outcome run(const testsupport::TempDir &tmp, const std::vector<std::string> &args, const std::string &input = "") {
    return testsupport::run_command(tmp, GETANC_COMMAND, args, input);
}

// Counts newline characters, not pieces of text: a message without its final newline counts as 0.
// The tests that expect exactly 1 therefore also demand that the one line is terminated.
std::size_t count_lines(const std::string &s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Constant fields: z_wind 5, m_wind -3, press 1000 + month, p_water 30, ozone 300, rel_hum 60.
float clim_value(int parm, int month) {
    // Indexed by parameter code, so parm must lie in 0 to 5; there is no range check. The 0 in
    // place 2 is never returned, because pressure is computed from the month on the next line:
    // month 7 gives 1007.
    const float v[6] = {5, -3, 0, 30, 300, 60};
    return parm == 2 ? 1000.0f + static_cast<float>(month) : v[parm];
}

std::string write_climatology(const testsupport::TempDir &tmp) {
    // All six parameters are written. The value function ignores the row and the column it is
    // given, so each month's grid is flat: wherever a test puts its point, the expected value
    // depends only on the parameter and the month.
    const auto desc = writer::climatology_file(writer::geometry_1deg(), {0, 1, 2, 3, 4, 5},
                                               [](int parm, int month, int32_t, int32_t) { return clim_value(parm, month); });
    const std::string path = tmp.file("clim.hdf");
    writer::write_hdf(path, desc);
    return path;
}

// TOMS ozone files of days 199, 200 and 201 of 2004 holding 300 DU everywhere
// (PREFIX0.hdf .. PREFIX2.hdf), and an ozone correction of 2 DU everywhere.
struct OzoneDays {
    // Paths in time order, so that files[0], files[1] and files[2] can be passed as --file1,
    // --file2 and --file3. The files live in the caller's TempDir and go away with it, so the
    // struct must not be used after the directory.
    std::vector<std::string> files;
    std::string corr;
};

// The prefix names only the three day files. The correction is written as corr.nc whatever the
// prefix, so a second call in the same TempDir writes to that path again.
OzoneDays write_ozone_days(const testsupport::TempDir &tmp, const std::string &prefix) {
    const writer::Geometry g = writer::geometry_1deg();
    OzoneDays d;
    for (int k = 0; k < 3; ++k) {
        std::vector<float> v(static_cast<std::size_t>(g.rows * g.cols), 300.0f);
        // Zero in every cell, so no cell is marked missing and the tests can expect flag 0;
        // write_press_nrt sets QC_MISSING where it wants a gap.
        std::vector<uint8_t> qc(v.size(), 0);
        writer::TimeRange t;
        // Start and end day are the same, so each file covers a single day: k = 1 gives day 200,
        // the day the ozone tests ask for, with a neighbour file on each side.
        t.start_day = t.end_day = static_cast<int16_t>(199 + k);
        // The last millisecond of the day: 24 * 3600 * 1000 - 1 = 86399999.
        t.end_msec = 86399999;
        d.files.push_back(tmp.file(prefix + std::to_string(k) + ".hdf"));
        writer::write_hdf(d.files.back(), writer::nrt_file(4, g, t, v, qc, "EPTOMS"));
    }
    d.corr = tmp.file("corr.nc");
    // The correction covers August 1996 to December 2005, which includes July 2004. A request for
    // 2004-200 thus gets the constant 2 added, and 300 becomes 302.
    writer::write_ozone_correction(d.corr, writer::ozone_correction(1996, 8, 2005, 12, [](const std::string &, int32_t, int32_t) { return 2.0f; }));
    return d;
}

// Pressure snapshots at 0, 6 and 12 h of 2004-001 holding 1000, 1010 and 1020 hPa;
// the first has a missing block over rows 40..59, columns 100..139 (lat 49.5..30.5,
// lon -79.5..-40.5).
std::vector<std::string> write_press_nrt(const testsupport::TempDir &tmp) {
    const writer::Geometry g = writer::geometry_1deg();
    std::vector<std::string> paths;
    for (int k = 0; k < 3; ++k) {
        // One flat value per file, 1000 + 10 * k. With no slope in space, a result away from the
        // gap shows only how the command weighs the files in time.
        std::vector<float> v(static_cast<std::size_t>(g.rows * g.cols), 1000.0f + 10.0f * k);
        std::vector<uint8_t> qc(v.size(), 0);
        // Cells are stored row by row, hence i * cols + j. The point 40,-60 used later lies
        // between rows 49 and 50 (lat 40.5 and 39.5) and columns 119 and 120 (lon -60.5 and
        // -59.5), so all four of its corners are in the gap.
        if (k == 0)
            for (int i = 40; i < 60; ++i)
                for (int j = 100; j < 140; ++j) qc[static_cast<std::size_t>(i * g.cols + j)] = QC_MISSING;
        writer::TimeRange t;
        // Milliseconds since midnight: 0, 21600000 and 43200000 for k = 0, 1 and 2. Start and end
        // are equal, which makes each file a snapshot and not a span, unlike the ozone files.
        t.start_msec = t.end_msec = k * 6 * 3600000;
        paths.push_back(tmp.file("press_" + std::to_string(k) + ".hdf"));
        writer::write_hdf(paths.back(), writer::nrt_file(2, g, t, v, qc));
    }
    return paths;
}

// Holds only the options; the caller puts the subcommand in front and the points behind with cat.
// f must have at least three paths, as f[0] to f[2] are read unchecked.
std::vector<std::string> press_args(const std::vector<std::string> &f) {
    return {"--parm", "press", "--file1", f[0], "--file2", f[1], "--file3", f[2], "--date", "2004-001",
            "--time", "03:00:00"};
}

// Takes a by value, so the caller's list stays as it was and one base request can be extended in
// several ways. The result can be passed to cat again, as the tests do with nested calls.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Command, UsageErrorsExitTwoWithOneLine) {
    testsupport::TempDir tmp;
    // This path is never written. The cases that name it can give exit 2 only if the arguments are
    // refused before the file is looked at, since a file that does not exist gives exit 1 (see
    // BadInputsNameTheirFault).
    const std::string clim = tmp.file("clim.hdf");
    struct Case {
        std::vector<std::string> args;
        // A part of the expected message, looked for anywhere in the line, so the wording around
        // it can change without touching the table.
        std::string reason;
    };
    // Neighbouring cases separate checks that look alike. Day 400 of 2004 fails the plain range of
    // 1 to 366, while day 366 of 2003 passes that range and fails only because 2003 has 365 days.
    // Likewise "1;2" fails as a pair, but "95,2" is a pair whose latitude is out of range.
    const std::vector<Case> cases = {
        {{}, "a command is missing"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"sample", "--file1", clim, "--date", "2004-200", "--point", "1,2"}, "--parm is required"},
        {{"sample", "--parm", "wind", "--file1", clim, "--date", "2004-200", "--point", "1,2"}, "unknown parameter 'wind'"},
        {{"sample", "--parm", "6", "--file1", clim, "--date", "2004-200", "--point", "1,2"}, "unknown parameter '6'"},
        {{"sample", "--parm", "press", "--date", "2004-200", "--point", "1,2"}, "--file1 is required"},
        {{"sample", "--parm", "press", "--file1", clim, "--file2", clim, "--date", "2004-200", "--point", "1,2"}, "--file2 needs --file3"},
        {{"sample", "--parm", "press", "--file1", clim, "--point", "1,2"}, "the date is required"},
        {{"sample", "--parm", "press", "--file1", clim, "--date", "2004-400", "--point", "1,2"}, "outside 1 to 366"},
        {{"sample", "--parm", "press", "--file1", clim, "--date", "2003-366", "--point", "1,2"}, "past the end of 2003"},
        {{"sample", "--parm", "press", "--file1", clim, "--date", "2004-200", "--time", "25:00", "--point", "1,2"}, "--time hours"},
        {{"sample", "--parm", "press", "--file1", clim, "--date", "2004-200", "--point", "1;2"}, "expected LAT,LON"},
        {{"sample", "--parm", "press", "--file1", clim, "--date", "2004-200", "--point", "95,2"}, "outside -90 to 90"},
        {{"sample", "--parm", "press", "--file1", clim, "--date", "2004-200", "--point", "nan,2"}, "not a finite number"},
        {{"sample", "--parm", "press", "--file1", clim, "--date", "2004-200"}, "no points"},
        {{"sample", "--parm", "press", "--file1", clim, "--date", "2004-200", "--point"}, "--point needs a value"},
        {{"sample", "--parm", "press", "--file1", clim, "--date", "2004-200", "--point", "1,2", "--format", "xml"}, "--format"},
        {{"sample", "--bogus"}, "unknown option '--bogus'"},
        {{"make-sample"}, "the folder is missing"},
        {{"make-sample", tmp.file("s"), "--resolution", "2"}, "--resolution"},
        {{"info"}, "a file is missing"},
        {{"map", "--parm", "press", "--file1", clim, "--date", "2004-200"}, "give --png OUT.png, --svg OUT.svg or --pdf OUT.pdf"},
        {{"map", "--parm", "press", "--file1", clim, "--date", "2004-200", "--png", "x.png", "--region", "10,0,0,10"}, "--region"},
    };
    for (const auto &c : cases) {
        // The arguments joined by blanks serve as the trace, so a failing check in the loop names
        // the command line it belongs to.
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Outcome r = run(tmp, c.args);
        EXPECT_EQ(r.status, 2);
        // Nothing may reach standard output on a usage error, so that a script reading the output
        // never takes an error text for data.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(count_lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// Help that was asked for is a success: it goes to standard output with exit 0, and standard error
// stays empty. The usage errors of the test above are the reverse, exit 2 with text on standard
// error only.
TEST(Command, HelpForEverySubcommand) {
    testsupport::TempDir tmp;
    for (const char *sub_c : {"sample", "map", "info", "make-sample", "demo"}) {
        const std::string sub = sub_c;
        SCOPED_TRACE(sub);
        const Outcome r = run(tmp, {sub, "--help"});
        EXPECT_EQ(r.status, 0);
        // rfind with start position 0 can match only at the front, so this is a test for a prefix:
        // the help must open with the usage line of the very subcommand asked.
        EXPECT_EQ(r.out.rfind("Usage: getanc " + sub, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const Outcome top = run(tmp, {"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("make-sample"), std::string::npos);
}

// The same two-point request is run in each output format. CSV is compared byte for byte; JSON and
// the table are searched for fragments, so their layout may grow without breaking the test.
TEST(Command, ClimatologyInEveryFormat) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp);
    const std::vector<std::string> req = {"sample", "--parm", "press", "--file1", clim, "--date", "2004-200",
                                          "--point", "45.2,10.3", "--point", "-20,179.9"};
    const Outcome csv = run(tmp, req);
    ASSERT_EQ(csv.status, 0) << csv.err;
    // Day 200 of 2004 is 18 July (182 days come before July in a leap year), so month 7 gives 1000
    // + 7 = 1007. The second point, at longitude 179.9, lies past the last column centre at 179.5,
    // so its neighbour to the east is the first column, across the date line.
    EXPECT_EQ(csv.out, "lat,lon,value,uncertainty,flag\n45.2,10.3,1007,0,0\n-20,179.9,1007,0,0\n");
    EXPECT_EQ(csv.err, "");

    const Outcome json = run(tmp, cat(req, {"--format", "json"}));
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"mode\": \"climatology\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("{\"lat\": 45.2, \"lon\": 10.3, \"value\": 1007, \"uncertainty\": 0, \"flag\": 0}"),
              std::string::npos)
        << json.out;

    const Outcome table = run(tmp, cat(req, {"--format", "table"}));
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("press (surface pressure, hPa), climatology mode, 2004-200 (18 Jul 2004)"),
              std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("1007.00"), std::string::npos);

    // Parameter codes and names select the same grid; February takes month 2.
    struct Case {
        std::string parm, date, value;
    };
    // The table mixes numeric codes with names and both date forms, YEAR-DAY and YEAR-MONTH-DAY.
    // "2004-02-10" with code 2 must give 1000 + 2 = 1002; a wrong reading of the date would select
    // another month and change the value.
    for (const Case &c : std::vector<Case>{{"0", "2004-200", "5"}, {"m_wind", "2004-200", "-3"},
                                           {"2", "2004-02-10", "1002"}, {"ozone", "2004-200", "300"},
                                           {"rel_hum", "2004-001", "60"}}) {
        SCOPED_TRACE(c.parm + " " + c.date);
        const Outcome r = run(tmp, {"sample", "--parm", c.parm, "--file1", clim, "--date", c.date, "--point", "10,20"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The coordinates come back as they were typed, 10,20 and not 10.0,20.0, so the whole
        // output can be compared as one string.
        EXPECT_EQ(r.out, "lat,lon,value,uncertainty,flag\n10,20," + c.value + ",0,0\n");
    }
}

TEST(Command, PointsFromFileAndStandardInputInBatches) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp);
    std::string csv = "lat,lon\n";
    const std::size_t n = 40000;  // two library calls
    // Latitudes run from -89 to 89 and longitudes from -180 to 180, both ends included. The two
    // cycles, 179 and 361 long, have different lengths, so neighbouring rows differ and a row out
    // of place can be recognised.
    for (std::size_t k = 0; k < n; ++k)
        csv += std::to_string(-89 + static_cast<int>(k % 179)) + "," + std::to_string(-180 + static_cast<int>(k % 361)) + "\n";
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before the command opens it.
    std::ofstream(tmp.file("points.csv")) << csv;
    // The same rows are read once from a file and once through "-", which stands for standard
    // input; only in the second round is the text fed to the process.
    for (const std::string &src : {tmp.file("points.csv"), std::string("-")}) {
        SCOPED_TRACE(src);
        const Outcome r = run(tmp, {"sample", "--parm", "ozone", "--file1", clim, "--date", "2004-200", "--points", src},
                          src == "-" ? csv : "");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = lines(r.out);
        // One header line and n rows. It is an ASSERT because out[n] is read further down and
        // would be past the end of a shorter list.
        ASSERT_EQ(out.size(), n + 1);
        // Every row ends in value 300, uncertainty 0, flag 0.
        std::size_t good = 0;
        // The suffix is 8 characters long. The size is tested first because size() - 8 is unsigned
        // and would wrap round on a shorter row. Good rows are counted, so a failure reports one
        // number and not up to 40000 messages.
        for (std::size_t k = 1; k < out.size(); ++k)
            if (out[k].size() >= 8 && out[k].substr(out[k].size() - 8) == ",300,0,0") ++good;
        EXPECT_EQ(good, n);
        // For k = 39999 the remainder by 179 is 82, giving latitude -89 + 82 = -7, and the
        // remainder by 361 is 289, giving longitude -180 + 289 = 109. A batch that was lost,
        // repeated or swapped would put another point here.
        EXPECT_EQ(out[n], "-7,109,300,0,0");  // point 39999, in order after the batch boundary
    }
    const Outcome bad = run(tmp, {"sample", "--parm", "2", "--file1", clim, "--date", "2004-200", "--points", "-"},
                        "lat,lon\n1,2\n3\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("standard input:3: expected LAT,LON"), std::string::npos) << bad.err;
}

TEST(Command, NearRealTimeValuesAndMissingPatch) {
    testsupport::TempDir tmp;
    const auto f = write_press_nrt(tmp);
    // 03:00 lies half way between the 0 h and 6 h files; inside the missing block
    // file1's corners are all missing: the default 1013 against 1010.
    const Outcome r = run(tmp, cat(cat({"sample"}, press_args(f)), {"--point", "0,0", "--point", "40,-60"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // At 0,0 the value is the mean of 1000 and 1010, and the uncertainty 10 is their difference.
    // At 40,-60 it is the mean of 1013 and 1010, so 1011.5 with uncertainty 3, and flag 1 tells
    // that a default was used.
    EXPECT_EQ(r.out, "lat,lon,value,uncertainty,flag\n0,0,1005,10,0\n40,-60,1011.5,3,1\n");
}

TEST(Command, FailedRequestExitsOneWithTheLibraryMessage) {
    testsupport::TempDir tmp;
    // A climatology of pressure only, asked for ozone: the file passes the
    // command's checks and the library's own message explains the failure.
    const std::string path = tmp.file("press_only.hdf");
    // Only parameter 2 is written, so the file is a valid climatology in itself and merely lacks
    // the ozone grid the request needs.
    writer::write_hdf(path, writer::climatology_file(writer::geometry_1deg(), {2},
                                                     [](int, int, int32_t, int32_t) { return 1000.0f; }));
    const Outcome r = run(tmp, {"sample", "--parm", "ozone", "--file1", path, "--date", "2004-200", "--point", "1,2"});
    // Exit 1 means the request was well formed but could not be served; exit 2 is kept for faults
    // in the command line or the points.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("****ERROR: get_ancillary: "), std::string::npos) << r.err;
    // An ASSERT, because back() on an empty string is undefined.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
}

TEST(Command, LibraryMessagesGoToStandardError) {
    testsupport::TempDir tmp;
    // Three TOMS ozone days of 300 DU with a correction of 2 DU everywhere.
    const OzoneDays oz = write_ozone_days(tmp, "TOMS_");
    const std::vector<std::string> &f = oz.files;
    const std::string &corr = oz.corr;
    // 09:00 on day 200 lies in the middle file's day, with the day before and the day after as the
    // outer files. All three hold 300, so the time weights cannot alter the result and 302 shows
    // the correction alone.
    const Outcome r = run(tmp, {"sample", "--parm", "ozone", "--file1", f[0], "--file2", f[1], "--file3", f[2],
                            "--ozone-correction", corr, "--date", "2004-200", "--time", "09:00:00",
                            "--point", "10,20", "--point", "-20,179.9", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output must be exactly the CSV, with the library's messages kept out of it; the
    // next checks find them on standard error.
    EXPECT_EQ(r.out, "lat,lon,value,uncertainty,flag\n10,20,302,0,0\n-20,179.9,302,0,0\n");
    EXPECT_NE(r.err.find("I: Correcting ozone using file "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(corr), std::string::npos);
}

// --quiet keeps only the library's errors, --verbose adds a line per library
// call; the messages come one a line, without the library's source locations.
TEST(Command, QuietAndVerboseChooseTheLibraryMessages) {
    testsupport::TempDir tmp;
    const writer::Geometry g = writer::geometry_1deg();
    const OzoneDays oz = write_ozone_days(tmp, "oz_");
    const std::vector<std::string> &f = oz.files;
    const std::string &corr = oz.corr;
    // Only the first file and the message level vary. f and corr are captured by reference and
    // must outlive the lambda's last call.
    auto args = [&](const std::string &file1, const std::string &level) {
        std::vector<std::string> a = {"sample", "--parm", "ozone", "--file1", file1, "--file2", f[1], "--file3", f[2],
                                      "--ozone-correction", corr, "--date", "2004-200", "--time", "09:00:00",
                                      "--point", "10,20", "--point", "-20,179.9"};
        // An empty level means no option at all. Pushing the empty string would hand the command
        // an empty argument, which is something else.
        if (!level.empty()) a.push_back(level);
        return a;
    };
    const std::string correcting = "I: Correcting ozone using file " + corr + ", ozone instrument EPTOMS\n";
    // The first day's file without its quality grid: the library's own refusal.
    const std::string no_ozone = tmp.file("no_quality.hdf");
    {
        std::vector<float> v(static_cast<std::size_t>(g.rows * g.cols), 300.0f);
        writer::TimeRange t;
        // The same day and span as the first file of the good set, so the missing quality grid is
        // the only difference the command can object to.
        t.start_day = t.end_day = 199;
        t.end_msec = 86399999;
        auto desc = writer::nrt_file(4, g, t, v, std::vector<uint8_t>(v.size(), 0), "EPTOMS");
        // The grid is built first and then taken out of the description, so the rest of the file
        // is that of a normal ozone file and the value grid "ozone" is still there, as the error
        // message lists.
        desc.drop_dataset("ozone_QC");
        writer::write_hdf(no_ozone, desc);
    }
    const std::string error = "****ERROR: get_ancillary: get_NRT_data: file " + no_ozone +
                              " holds no ozone_QC data set, the quality grid (it holds: ozone)\n";
    struct Case {
        const char *level;
        bool fail;
        int status;
        std::string err;
    };
    // On success the correction notice is expected twice for the one library call of this request;
    // --quiet removes both, and --verbose adds its own line after them. On failure the error
    // survives --quiet, and --verbose follows it with the outcome of the call.
    const Case cases[] = {
        {"", false, 0, correcting + correcting},
        {"--quiet", false, 0, ""},
        {"--verbose", false, 0, correcting + correcting + "getanc: get_ancillary: 2 points from 0: done\n"},
        {"", true, 1, error},
        {"--quiet", true, 1, error},
        {"--verbose", true, 1,
         error + "getanc: get_ancillary: 2 points from 0: failed (not an ancillary file of this layout)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.level) + (c.fail ? " failing" : " succeeding"));
        const Outcome r = run(tmp, args(c.fail ? no_ozone : f[0], c.level));
        EXPECT_EQ(r.status, c.status);
        // Compared whole, not searched: an extra line, a missing one or a source location slipped
        // into a message would fail here.
        EXPECT_EQ(r.err, c.err);
        if (!c.fail) {
            EXPECT_EQ(r.out, "lat,lon,value,uncertainty,flag\n10,20,302,0,0\n-20,179.9,302,0,0\n");
        }
    }
}

// Checks the sample set from the outside: the files are described with info and then used for a
// request. The other tests that call make-sample rely on this set of ten files and on their names.
TEST(Command, MakeSampleThenInfo) {
    testsupport::TempDir tmp;
    const std::string dir = tmp.file("sample");
    const Outcome made = run(tmp, {"make-sample", dir});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("wrote 10 files"), std::string::npos) << made.out;
    struct Case {
        std::string file;
        std::vector<std::string> expect;
    };
    // Julian days begin at noon, so midnight has the fraction .5 and 06:00 has .75. The ozone file
    // ends one millisecond before the midnight of 2453204.5, which prints as 2453204.49999999. Its
    // 288 columns of 1.25 degrees make the full 360, hence "closes the globe".
    const std::vector<Case> cases = {
        {"climatology.hdf",
         {"kind:         climatology file, 12 month vgroups", "January", "December", "180 rows x 360 columns",
          "latitude 89.5 to -89.5 by 1, longitude -179.5 to 179.5 by 1 (closes the globe)", "ozone_mean (x12)   int16      180 x 360"}},
        {"met_2004200_06.hdf",
         {"near-real-time file: z_wind m_wind press p_water rel_hum",
          "2004-200 (18 Jul 2004) 06:00:00.000, Julian date 2453204.75000000", "press_QC"}},
        {"TOMS_EP_ozone_2004199.hdf",
         {"near-real-time file: ozone", "Data Source:  \"EPTOMS\"", "180 rows x 288 columns",
          "longitude -179.375 to 179.375 by 1.25 (closes the globe)",
          "to  2004-199 (17 Jul 2004) 23:59:59.999, Julian date 2453204.49999999"}},
        {"ozone_correction.nc", {"netCDF ozone correction file, 4 instrument groups", "EPTOMS", "1996-08 to 2005-12 (113 months)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome r = run(tmp, {"info", dir + "/" + c.file});
        ASSERT_EQ(r.status, 0) << r.err;
        // Each expected piece is searched on its own, so its order and surroundings in the output
        // are free; on failure the piece and the whole output are printed.
        for (const auto &e : c.expect) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
    }
    // The sample set answers requests in both modes, with missing patches flagged.
    const Outcome nrt = run(tmp, {"sample", "--parm", "press", "--file1", dir + "/met_2004200_06.hdf", "--file2",
                              dir + "/met_2004200_12.hdf", "--file3", dir + "/met_2004200_18.hdf", "--date",
                              "2004-200", "--time", "09:00", "--point", "-20,179.5", "--point", "48.86,2.35"});
    ASSERT_EQ(nrt.status, 0) << nrt.err;
    const auto rows = lines(nrt.out);
    // The header and two points. The checks below index rows[1] and rows[2], so the test must stop
    // here if they are not there.
    ASSERT_EQ(rows.size(), 3u);
    // The flag is the last column, so the last two characters of a row are its comma and digit:
    // ",1" inside the patch and, for the second point, ",0" outside it.
    EXPECT_EQ(rows[1].substr(rows[1].size() - 2), ",1") << "the patch across the date line";
    EXPECT_EQ(rows[2].substr(rows[2].size() - 2), ",0");

    const Outcome missing = run(tmp, {"info", tmp.file("nothing.hdf")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such file"), std::string::npos);
}

// A damaged file among valid ones: an input of the fuzz regression corpus on
// which HDF4 crashes inside SDstart (SIGSEGV in the normal build, an abort of
// AddressSanitizer in the sanitizer build). info and index read it in a child
// process by default: that file fails with the "damaged" message, the others
// are described and indexed as in a run of the command's own process.
TEST(Command, InfoAndIndexSurviveAFileThatCrashesHdf4) {
    testsupport::TempDir tmp;
    const std::string dir = tmp.file("archive");
    ASSERT_EQ(run(tmp, {"make-sample", dir}).status, 0);
    // The damaged file gets a name in the style of the sample set and is put in the same folder,
    // so index meets it among the ten valid files and not as an argument of its own.
    const std::string bad = dir + "/met_2004200_03.hdf";
    std::filesystem::copy_file(std::string(GETANC_SOURCE_DIR) + "/tests/fuzz/regressions/nrt-5d5b2a88e70b.hdf", bad);
    const std::string good = dir + "/met_2004200_06.hdf";
    // The text stops just before the signal number, because that number depends on the build: a
    // segmentation fault in one, an abort in the other.
    const std::string damaged = "file " + bad + " is damaged: reading it failed (signal ";

    // Read in the command's own process, the crash ends the run: nothing of the
    // valid file after it is printed.
    const Outcome direct = run(tmp, {"info", "--no-isolation", bad, good});
    // Any failing status will do here, since how the process dies differs between builds. What
    // counts is the next check: the bad file is named first, so the good one is never reached.
    EXPECT_NE(direct.status, 0);
    EXPECT_EQ(direct.out.find("near-real-time file: z_wind"), std::string::npos) << direct.out;

    const Outcome info = run(tmp, {"info", bad, good});
    EXPECT_EQ(info.status, 1) << info.err;
    EXPECT_NE(info.err.find("getanc info: " + damaged), std::string::npos) << info.err;
    // A blank line separates the files in the output and is printed even though the first file
    // gave nothing. What follows it must equal a direct read of the good file, character for
    // character.
    EXPECT_EQ(info.out, "\n" + run(tmp, {"info", "--no-isolation", good}).out) << "the valid file, as read directly";
    EXPECT_NE(info.out.find("near-real-time file: z_wind m_wind press p_water rel_hum"), std::string::npos);

    // The index: the damaged file recorded with its reason, every other file as
    // an index made without it in the command's own process records it.
    const std::string db = tmp.file("iso.db");
    Outcome idx = run(tmp, {"index", dir, "--db", db});
    // A damaged file does not make index fail: it is recorded as unreadable and the exit status is
    // 0, whereas info gave 1 for the same file.
    ASSERT_EQ(idx.status, 0) << idx.err;
    EXPECT_NE(idx.err.find("getanc index: " + damaged), std::string::npos) << idx.err;
    // Ten sample files and the damaged one make 11. Two count as unreadable, so one file of the
    // sample set is itself unreadable to index; the count of 1 in the test on readers' descriptors
    // agrees.
    EXPECT_NE(idx.err.find("11 files: 11 read (2 of them unreadable)"), std::string::npos) << idx.err;
    const auto isolated_rows = lines(run(tmp, {"index", "--db", db, "--list"}).out);

    // The damaged file has to leave the folder before index runs without isolation, or it would
    // crash the command. It is renamed, not copied and deleted, so that it can later be put back
    // as the same file.
    const std::string moved = tmp.file("bad.hdf");
    std::filesystem::rename(bad, moved);
    const std::string direct_db = tmp.file("direct.db");
    idx = run(tmp, {"index", dir, "--db", direct_db, "--no-isolation"});
    ASSERT_EQ(idx.status, 0) << idx.err;
    const auto direct_rows = lines(run(tmp, {"index", "--db", direct_db, "--list"}).out);
    ASSERT_EQ(direct_rows.size(), 11u);  // a header and ten files
    // One row more than the direct index: the damaged file. Both sizes are asserted before the
    // rows are compared.
    ASSERT_EQ(isolated_rows.size(), 12u);
    std::vector<std::string> others;
    for (const auto &row : isolated_rows) {
        // The comma after the path makes the match exact, so a file whose name merely starts the
        // same way is not taken for this one.
        if (row.rfind(bad + ",", 0) == 0) {
            // The signal number is not known beforehand, so the end of the row after its last
            // blank is copied from the row itself. That end would match whatever it was, which is
            // why the next check looks at the closing bracket separately.
            EXPECT_EQ(row, bad + ",unreadable,,,,,," + damaged + row.substr(row.rfind(' ') + 1)) << row;
            EXPECT_EQ(row.back(), ')');
        } else {
            others.push_back(row);
        }
    }
    // Compares the header, the contents and the order at once: apart from the damaged file's row,
    // reading through a child process must leave no trace in the index.
    EXPECT_EQ(others, direct_rows);

    // A second run reads nothing again, the damaged file included.
    std::filesystem::rename(moved, bad);
    // Uses the first database, whose entry for the damaged file was made before that file was
    // moved away and back. The entry must still count as current, so 0 files are read and 11 are
    // unchanged.
    idx = run(tmp, {"index", dir, "--db", db});
    ASSERT_EQ(idx.status, 0) << idx.err;
    EXPECT_NE(idx.err.find("11 files: 0 read (0 of them unreadable), 11 unchanged"), std::string::npos) << idx.err;
}

// An input on which HDF4 walks vgroups without end: the reader is killed at the
// time limit (GETANC_READER_TIMEOUT_MS, shortened here) and a new reader describes the next file.
TEST(Command, InfoStopsAFileThatHangsHdf4AtTheTimeLimit) {
    testsupport::TempDir tmp;
    const std::string dir = tmp.file("archive");
    ASSERT_EQ(run(tmp, {"make-sample", dir}).status, 0);
    const std::string hang = tmp.file("hang.hdf");
    std::filesystem::copy_file(std::string(GETANC_SOURCE_DIR) + "/tests/fuzz/regressions/nrt-08e5ce069bc9.hdf", hang);
    // Set in the test's own environment, which the command inherits when it is started. It is
    // removed right after the run so that commands started later get the usual limit again.
    setenv("GETANC_READER_TIMEOUT_MS", "2000", 1);
    const Outcome info = run(tmp, {"info", hang, dir + "/climatology.hdf"});
    unsetenv("GETANC_READER_TIMEOUT_MS");
    EXPECT_EQ(info.status, 1) << info.err;
    // The limit is given in milliseconds and reported in seconds: 2000 appears as "2 s".
    EXPECT_NE(info.err.find("getanc info: file " + hang + " is damaged: reading it failed (time limit of 2 s)"),
              std::string::npos)
        << info.err;
    // The climatology is named after the file that hangs, so its description can only come from a
    // reader that was started once the first had been killed.
    EXPECT_NE(info.out.find("kind:         climatology file, 12 month vgroups"), std::string::npos) << info.out;
}

// A file is described as it is when it is the only one, whatever damaged file
// came before it: what HDF4 kept of a file on which it failed (here, a heap it
// corrupted, which made the next SDstart abort) never reaches the next one.
TEST(Command, InfoDescribesEveryFileAsIfItCameFirst) {
    testsupport::TempDir tmp;
    const std::string regressions = std::string(GETANC_SOURCE_DIR) + "/tests/fuzz/regressions/";
    const std::string after_damage = regressions + "climatology-3711ec76ad81.hdf";
    const std::vector<std::string> before = {regressions + "climatology-276be3a51cad.hdf", after_damage};
    const Outcome second_alone = run(tmp, {"info", after_damage});
    // An orderly failure with a message, not a crash. This is the reference: if anything of an
    // earlier file reached this one, its message would be another than "SDstart failed".
    ASSERT_EQ(second_alone.status, 1) << second_alone.err;
    ASSERT_NE(second_alone.err.find("SDstart failed"), std::string::npos) << second_alone.err;
    // The list holds the second file too, so one round describes the same failing file twice in
    // one run.
    for (const std::string &first : before) {
        SCOPED_TRACE(first);
        const Outcome first_alone = run(tmp, {"info", first});
        const Outcome both = run(tmp, {"info", first, after_damage});
        EXPECT_EQ(both.status, 1);
        // The messages of the joint run must be those of the two single runs, one after the other,
        // with nothing added or lost; the output likewise, with one blank line between the files.
        EXPECT_EQ(both.err, first_alone.err + second_alone.err);
        EXPECT_EQ(both.out, first_alone.out + "\n" + second_alone.out);
    }
}

// A file with an element past its end: HDF4 would open it and give attribute
// values read from beyond its buffers (a different End Day on every run); info
// names the element instead, in the library's words, isolated or not.
TEST(Command, InfoNamesAnElementPastTheEndInsteadOfPrintingWhatHdf4ReadThere) {
    testsupport::TempDir tmp;
    const std::string file = std::string(GETANC_SOURCE_DIR) + "/tests/fuzz/regressions/time-4022465f328c.hdf";
    for (const bool isolated : {true, false}) {
        SCOPED_TRACE(isolated);
        std::vector<std::string> args = {"info", file};
        if (!isolated) args.push_back("--no-isolation");
        // Two runs with the same arguments, because values read from beyond a buffer may happen to
        // look right once; equal text in both runs shows that the output does not depend on memory
        // contents.
        const Outcome first = run(tmp, args), second = run(tmp, args);
        EXPECT_EQ(first.status, 1);
        EXPECT_EQ(first.out, "");
        // The element starts inside the file, at 3072 of 3994 bytes, but its length of 42926080
        // reaches far past the end. The whole message is compared, so it must be the same with and
        // without a reader process.
        EXPECT_EQ(first.err, "getanc info: " + file + ": truncated: element of tag 1963 ref 20 at offset 3072 of "
                             "42926080 bytes lies outside the file (3994 bytes)\n");
        EXPECT_EQ(second.err, first.err);
    }
}

// While index's readers work (one stuck on a file that hangs HDF4 until the time
// limit), each holds only its end of the socket (standard input), its output
// file, the command's standard error and the files it reads: no descriptor of the
// command (the index, the other readers' sockets, what the command inherited).
// The stuck file is named and left for the next run; the other files are read.
TEST(Command, IndexReadersHoldNoDescriptorOfTheCommand) {
    testsupport::TempDir tmp;
    const std::string dir = tmp.file("archive");
    ASSERT_EQ(run(tmp, {"make-sample", dir}).status, 0);
    const std::string hang = dir + "/hang.hdf";
    std::filesystem::copy_file(std::string(GETANC_SOURCE_DIR) + "/tests/fuzz/regressions/nrt-08e5ce069bc9.hdf", hang);
    const std::string db = tmp.file("i.db"), err = tmp.file("index.err");
    // This test's own descriptors, which the command inherits (the reader must not).
    std::vector<std::string> ours;
    // Descriptors 0, 1 and 2 are left out, as a reader has its own in those places, which are
    // checked by number below. A link that cannot be read is skipped.
    for (const auto &f : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code lec;
        const auto target = std::filesystem::read_symlink(f.path(), lec);
        if (!lec && f.path().filename() != "0" && f.path().filename() != "1" && f.path().filename() != "2")
            ours.push_back(target.string());
    }
    // storage owns the characters that the pointers in argv refer to, so it has to live until
    // execv. Both are built before the fork, which leaves the child nothing to allocate.
    std::vector<std::string> storage;
    std::vector<char *> argv =
        testsupport::exec_argv(storage, GETANC_COMMAND, {"index", dir, "--db", db, "--jobs", "2"});
    // Long enough to catch a reader at work on the file that hangs, yet short enough for the test.
    // It is set before the fork so that the child inherits it, and removed in the parent straight
    // after.
    setenv("GETANC_READER_TIMEOUT_MS", "3000", 1);
    // Forked by hand and not through run, because the test must look into the command's children
    // while it is still running.
    const pid_t pid = fork();
    if (pid == 0) {
        const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit ends the child without running the test program's exit handlers or flushing its
        // buffers a second time; 127 is the shell's usual status for a command that could not be
        // started.
        if (fe < 0) _exit(127);
        dup2(fe, 2);
        close(fe);
        execv(argv[0], argv.data());
        _exit(127);
    }
    unsetenv("GETANC_READER_TIMEOUT_MS");
    // Every descriptor seen in a reader: "FD TARGET".
    std::vector<std::string> seen;
    // readers counts sightings, not processes: the same reader is counted again in each round in
    // which it is seen serving.
    int readers = 0, ws = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // With WNOHANG the call returns 0 as long as the command runs. When it has ended, the call
    // collects it and fills ws, so no further wait is needed after the loop.
    while (waitpid(pid, &ws, WNOHANG) == 0) {
        std::string all;
        std::error_code ec;
        // The children file of a task lists only the children started by that thread, so every
        // thread of the command is looked at. The error code forms are used because a thread may
        // vanish in the middle of the walk.
        for (std::filesystem::directory_iterator t(tasks, ec), end; !ec && t != end; t.increment(ec))
            all += slurp((t->path() / "children").string()) + " ";
        std::istringstream kids(all);
        for (pid_t child = 0; kids >> child;) {
            const std::string proc = "/proc/" + std::to_string(child);
            std::vector<std::string> args;
            std::istringstream cmd(slurp(proc + "/cmdline"));
            // The kernel separates the arguments in cmdline with NUL bytes, so these are the
            // delimiter and not blanks, which may occur in a path.
            for (std::string a; std::getline(cmd, a, '\0');) args.push_back(a);
            // Also passes over a child caught between fork and exec: it still shows the command's
            // own arguments, and its descriptors are not yet those of a reader. A process that has
            // gone gives an empty list and is skipped too.
            if (args.size() != 2 || args[1] != "__reader") continue;
            // A reader that is serving: its output file is in place (it starts with /dev/null there).
            std::vector<std::string> fds;
            // Stays false until descriptor 1 is seen to point to the reader's output file. Before
            // that the reader is still being set up, and its descriptors would say nothing about
            // the rule tested here.
            bool serving = false;
            for (std::filesystem::directory_iterator f(proc + "/fd", ec), end; !ec && f != end; f.increment(ec)) {
                std::error_code lec;
                const auto target = std::filesystem::read_symlink(f->path(), lec);
                // The descriptor was closed between listing the folder and reading its link; that
                // is normal in a process at work.
                if (lec) continue;
                const std::string n = f->path().filename().string();
                serving = serving || (n == "1" && target.string().find("getanc-reader-output") != std::string::npos);
                fds.push_back(n + " " + target.string());
            }
            if (!serving) continue;
            ++readers;
            seen.insert(seen.end(), fds.begin(), fds.end());
        }
        // Two milliseconds between rounds keep the watch from taking a whole processor, while a
        // reader held up for the 3 s limit is still seen many times.
        usleep(2000);
    }
    ASSERT_TRUE(WIFEXITED(ws));
    const std::string said = slurp(err);
    EXPECT_EQ(WEXITSTATUS(ws), 0) << said;
    // Here index differs from info: a file stopped at the time limit is not recorded as damaged
    // but left out, so that a later run tries it again. That is why 10 of the 11 files count as
    // read.
    EXPECT_NE(said.find("getanc index: file " + hang + " was not read within the time limit of 3 s; it is not "
                        "recorded and the next run reads it again"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("11 files: 10 read (1 of them unreadable)"), std::string::npos) << said;
    // Without this check the loop below could run over an empty list and prove nothing.
    ASSERT_GT(readers, 0) << "no reader seen";
    // The links under /proc give resolved paths, so the expected path is resolved as well;
    // otherwise a temporary folder reached through a symbolic link would not compare equal.
    const std::string err_target = std::filesystem::canonical(err).string();
    for (const std::string &fd : seen) {
        // Split at the first blank only, since the target may contain blanks itself.
        const std::string n = fd.substr(0, fd.find(' ')), target = fd.substr(fd.find(' ') + 1);
        // The first three descriptors are judged by number, the rest by target. A file in the
        // test's folder must lie in the archive, which rules out the index database beside it.
        // Anything else must be a plain path, not a socket or a pipe, and not among the test's own
        // descriptors.
        if (n == "0") EXPECT_EQ(target.rfind("socket:", 0), 0u) << fd;
        else if (n == "1") EXPECT_NE(target.find("getanc-reader-output"), std::string::npos) << fd;
        else if (n == "2") EXPECT_EQ(target, err_target) << fd;
        else if (target.rfind(std::filesystem::canonical(tmp.path()).string(), 0) == 0)
            EXPECT_EQ(target.rfind(std::filesystem::canonical(dir).string() + "/", 0), 0u) << fd;
        else
            EXPECT_TRUE(target.rfind("/", 0) == 0 && std::find(ours.begin(), ours.end(), target) == ours.end())
                << fd << ": not a file the reader opened";
    }
}

// With the library's reads isolated (GETANC_ISOLATE=1), sample and map check
// the request's files in a reader process too: an input on which HDF4 crashes
// inside SDstart, and one on which it loops, fail the command with exit 1 and
// the file named as damaged (never a crash of the command, never a hang past the
// time limit); valid files give what they give without isolation.
TEST(Command, IsolatedSampleAndMapCheckTheirFilesInAReader) {
    testsupport::TempDir tmp;
    const std::string dir = tmp.file("archive");
    ASSERT_EQ(run(tmp, {"make-sample", dir}).status, 0);
    const std::string crash = tmp.file("crash.hdf"), hang = tmp.file("hang.hdf");
    std::filesystem::copy_file(std::string(GETANC_SOURCE_DIR) + "/tests/fuzz/regressions/nrt-5d5b2a88e70b.hdf", crash);
    std::filesystem::copy_file(std::string(GETANC_SOURCE_DIR) + "/tests/fuzz/regressions/nrt-08e5ce069bc9.hdf", hang);
    const std::string m06 = dir + "/met_2004200_06.hdf", m18 = dir + "/met_2004200_18.hdf";
    // Between the 06 h and 18 h files. A climatology request takes the same options, so one list
    // serves all the failing cases.
    const std::vector<std::string> at = {"--date", "2004-200", "--time", "09:00"};
    auto with = [&](std::vector<std::string> a, const std::vector<std::string> &more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string file, why;
    };
    const std::string png = tmp.file("m.png");
    // The damaged file appears alone as --file1, as the middle file of three and in a map, so the
    // check must cover each file of a request and both commands. file is the one the message has
    // to name, even where valid files stand beside it.
    const std::vector<Case> cases = {
        {"a climatology that crashes", with({"sample", "--parm", "press", "--file1", crash, "--point", "1,1"}, at),
         crash, "signal "},
        {"a second near-real-time file that crashes",
         with({"sample", "--parm", "press", "--file1", m06, "--file2", crash, "--file3", m18, "--point", "1,1"}, at),
         crash, "signal "},
        {"a map of a file that crashes",
         with({"map", "--parm", "press", "--file1", crash, "--region", "0,10,0,10", "--png", png}, at), crash,
         "signal "},
        {"a file that hangs", with({"sample", "--parm", "press", "--file1", hang, "--point", "1,1"}, at), hang,
         "time limit of 2 s"},
    };
    // Both variables reach the command through the inherited environment. They stay set through
    // the isolated run of the valid request below and have to be removed before the direct run, or
    // the two would not differ.
    setenv("GETANC_ISOLATE", "1", 1);
    setenv("GETANC_READER_TIMEOUT_MS", "2000", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(tmp, c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        // The first argument is the subcommand, so the same check expects "getanc sample" or
        // "getanc map" as the case requires.
        EXPECT_NE(r.err.find("getanc " + c.args[0] + ": file " + c.file + " is damaged: reading it failed (" + c.why),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The map that failed must not leave a picture behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(png));
    const std::vector<std::string> valid =
        with({"sample", "--parm", "press", "--file1", dir + "/met_2004200_00.hdf", "--file2", m06, "--file3",
              dir + "/met_2004200_12.hdf", "--point", "48.86,2.35", "--point", "-20,179.5"},
             {"--date", "2004-200", "--time", "03:00"});
    const Outcome isolated = run(tmp, valid);
    unsetenv("GETANC_ISOLATE");
    unsetenv("GETANC_READER_TIMEOUT_MS");
    const Outcome direct = run(tmp, valid);
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(isolated.status, 0) << isolated.err;
    // The direct run was asserted to succeed first, so two equal failures cannot pass for
    // agreement.
    EXPECT_EQ(isolated.out, direct.out);
}

// sample -o and map --png write whole files or none: the file equals what
// standard output gets; to a disk that fills up (a file size limit) or to
// /dev/full the command fails with the cause and leaves nothing at the path.
TEST(Command, SampleAndMapOutputsAreWholeOrAbsent) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp);
    // A folder for the outputs alone. The inputs stay outside it, so an empty folder after a
    // failed run proves that neither the target nor a temporary file was left.
    const std::string outdir = tmp.file("out");
    std::filesystem::create_directories(outdir);
    std::string points = "lat,lon\n";
    // Enough rows to pass the 4096 bytes allowed below: even the shortest row, such as
    // "0,0,1007,0,0" with its newline, takes 13 bytes, and 2000 of them make 26000.
    for (int k = 0; k < 2000; ++k) points += std::to_string(-60 + k % 120) + "," + std::to_string(-170 + k % 340) + "\n";
    std::ofstream(tmp.file("pts.csv")) << points;
    const std::vector<std::string> sample = {"sample", "--parm", "press", "--file1", clim, "--date", "2004-200",
                                             "--points", tmp.file("pts.csv")};
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const Outcome to_stdout = run(tmp, sample);
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    const std::string csv = outdir + "/s.csv";
    Outcome r = run(tmp, with(sample, {"-o", csv}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Compares the file with what the same request printed, so -o may change where the text goes
    // but not the text.
    EXPECT_EQ(slurp(csv), to_stdout.out);
    // The folder has to be empty before the failing cases, which check exactly that.
    std::filesystem::remove(csv);

    const std::string png = outdir + "/m.png";
    const std::vector<std::string> map = {"map", "--parm", "press", "--file1", clim, "--date", "2004-200",
                                          "--png", png, "--no-coastlines"};
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string target;
    };
    const std::vector<Case> cases = {{"sample csv", with(sample, {"-o", csv}), csv},
                                     {"sample json", with(sample, {"--format", "json", "-o", csv}), csv},
                                     {"map", map, png}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A write past the process's file size limit raises SIGXFSZ, which by default ends the
        // process. The expected exit 1 with the EFBIG text therefore also needs that signal not to
        // be fatal in the command.
        r = testsupport::run_with_file_limit(tmp, GETANC_COMMAND, c.args, 4096);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("cannot write " + c.target + ": " + std::strerror(EFBIG)), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(outdir)) << "no output and no temporary file";
    }
    // /dev/full can be opened, but every write to it fails with ENOSPC, as on a full disk. It is a
    // device, so the command has to cope with a target that is not a regular file.
    r = run(tmp, with(sample, {"-o", "/dev/full"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write /dev/full: " + std::string(std::strerror(ENOSPC))), std::string::npos) << r.err;
    // The map that failed under the limit is made again without one, which shows that the limit
    // was the cause of the failure and not the request.
    r = run(tmp, map);
    ASSERT_EQ(r.status, 0) << r.err;
    // The eight bytes with which every PNG file begins. The length is passed explicitly so that
    // exactly eight bytes are compared.
    EXPECT_EQ(slurp(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(Command, InfoTakesVgroupNamesOfAnyLength) {
    testsupport::TempDir tmp;
    // Vgroup names are not bounded by VGNAMELENMAX (64) in the file.
    writer::HdfDesc desc = writer::climatology_file(writer::geometry_1deg(), {2},
                                                    [](int, int, int32_t, int32_t) { return 1000.0f; });
    const std::string long_name(300, 'v');
    // An empty vgroup beside the twelve months. It must not be counted as a month, so info still
    // reports 12, and its 300 characters must be printed uncut on a line of their own.
    desc.vgroups.push_back(writer::Vgroup{long_name, {}});
    const std::string path = tmp.file("long.hdf");
    writer::write_hdf(path, desc);
    const Outcome r = run(tmp, {"info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("climatology file, 12 month vgroups"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  " + long_name + "\n"), std::string::npos) << r.out;
}

// A fixture of every kind of file a user may hand the command by mistake.
struct Files {
    // Declared first, so the folder exists before the constructor body writes into it and is
    // removed only after the other members are gone.
    testsupport::TempDir tmp;
    std::string clim, text, dir, netcdf, empty;
    std::vector<std::string> nrt;
    Files() {
        clim = write_climatology(tmp);
        nrt = write_press_nrt(tmp);
        text = tmp.file("notes.txt");
        std::ofstream(text) << "lat,lon\n1,2\n";
        dir = tmp.file("folder");
        std::filesystem::create_directory(dir);
        netcdf = tmp.file("corr.nc");
        writer::write_ozone_correction(netcdf, writer::ozone_correction(1996, 8, 2005, 12, [](const std::string &, int32_t, int32_t) { return 2.0f; }));
        empty = tmp.file("empty.hdf");
        // Opening the stream creates the file, and nothing is written to it, so its length is 0.
        std::ofstream(empty).flush();
    }
};


TEST(Command, BadInputsNameTheirFault) {
    Files f;
    // Ends with "--file1" and no value, so that cat(clim_req, {path}) completes the request with
    // the file under test.
    const std::vector<std::string> clim_req = {"--parm", "press", "--date", "2004-200", "--point", "1,2", "--file1"};
    // Takes the time and the files because those are what the cases vary. Three paths are needed;
    // files[0] to files[2] are read unchecked.
    auto nrt = [&](const std::string &time, std::vector<std::string> files) {
        std::vector<std::string> a = {"sample", "--parm", "press", "--date", "2004-001", "--time", time, "--point", "1,2",
                                      "--file1", files[0], "--file2", files[1], "--file3", files[2]};
        return a;
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the first words of standard error
    };
    // Exit 1 is for ancillary files that cannot serve the request, exit 2 for the command line and
    // the points, a bad --points file included. In the year-end cases, --end-day 1 with 2004-366
    // moves the observation to 1 January 2005, after the last file, while --end-day 365 with
    // 2003-365 leaves it on 31 December, before the first.
    const std::vector<Case> cases = {
        {cat({"sample"}, cat(clim_req, {f.tmp.file("none.hdf")})), 1, "getanc sample: --file1 " + f.tmp.file("none.hdf") + ": no such file"},
        {cat({"sample"}, cat(clim_req, {f.dir})), 1, "getanc sample: --file1 " + f.dir + ": a directory"},
        {cat({"sample"}, cat(clim_req, {f.text})), 1, "getanc sample: --file1 " + f.text + ": a text file, not an HDF4"},
        {cat({"sample"}, cat(clim_req, {f.netcdf})), 1, "getanc sample: --file1 " + f.netcdf + ": a netCDF-4 (HDF5) file; ancillary files are HDF4"},
        {cat({"sample"}, cat(clim_req, {f.empty})), 1, "getanc sample: --file1 " + f.empty + ": an empty file"},
        {cat({"sample"}, cat(clim_req, {f.nrt[0]})), 1, "getanc sample: --file1 " + f.nrt[0] + " is a near-real-time file (press), not a climatology"},
        {nrt("03:00", {f.clim, f.nrt[1], f.nrt[2]}), 1, "getanc sample: --file1 " + f.clim + " is a climatology file"},
        {nrt("03:00", {f.nrt[0], f.nrt[1], f.text}), 1, "getanc sample: --file3 " + f.text + ": a text file"},
        {nrt("03:00", {f.nrt[1], f.nrt[0], f.nrt[2]}), 1,
         "getanc sample: the files are out of time order: --file1 " + f.nrt[1] + " starts 2004-01-01 06:00, --file2 " +
             f.nrt[0] + " starts 2004-01-01 00:00"},
        {nrt("13:00", f.nrt), 1,
         "getanc sample: the observation 2004-01-01 13:00 lies after the last file, which ends 2004-01-01 12:00 (" +
             f.nrt[2] + "); the files cover 2004-01-01 00:00 to 2004-01-01 12:00"},
        {{"sample", "--parm", "press", "--date", "2004-366", "--end-day", "1", "--time", "01:00", "--point", "1,2", "--file1",
          f.nrt[0], "--file2", f.nrt[1], "--file3", f.nrt[2]},
         1, "getanc sample: the observation 2005-01-01 01:00 lies after the last file"},
        {{"sample", "--parm", "press", "--date", "2003-365", "--end-day", "365", "--time", "23:00", "--point", "1,2",
          "--file1", f.nrt[0], "--file2", f.nrt[1], "--file3", f.nrt[2]},
         1, "getanc sample: the observation 2003-12-31 23:00 lies before the first file, which starts 2004-01-01 00:00 (" + f.nrt[0]},
        {cat(nrt("03:00", f.nrt), {"--ozone-correction", f.tmp.file("none.nc")}), 1, "getanc sample: --ozone-correction " + f.tmp.file("none.nc") + ": no such file"},
        {cat(nrt("03:00", f.nrt), {"--ozone-correction", f.nrt[0]}), 1, "getanc sample: --ozone-correction " + f.nrt[0] + ": an HDF4 file; the ozone correction file is netCDF-4"},
        {{"sample", "--parm", "press", "--file1", f.clim, "--file1", f.clim, "--date", "2004-200", "--point", "1,2"}, 2, "getanc sample: --file1 is given more than once"},
        {{"sample", "--parm", "press", "--parm", "ozone", "--file1", f.clim, "--date", "2004-200", "--point", "1,2"}, 2, "getanc sample: --parm is given more than once"},
        {{"sample", "--parm", "press", "--file1", f.clim, "--date", "2004-200", "--time", "01:00", "--msec", "5", "--point", "1,2"}, 2, "getanc sample: give --time or --msec, not both"},
        {{"sample", "--parm", "press", "--file1", f.clim, "--date", "2004-200", "--year", "2004", "--point", "1,2"}, 2, "getanc sample: give --date or --year, not both"},
        {{"sample", "--parm", "press", "--file1", f.clim, "--date", "2004-200", "--point", "--format", "csv"}, 2, "getanc sample: --point needs a value"},
        {{"sample", "--parm", "press", "--file1", f.clim, "--date", "2004-200", "--points", f.dir}, 2, "getanc sample: --points " + f.dir + ": a directory"},
        {{"sample", "--parm", "press", "--file1", f.clim, "--date", "2004-200", "--points", f.clim}, 2, "getanc sample: --points " + f.clim + ": not a CSV text file (an HDF4 file)"},
        {{"sample", "--parm", "press", "--file1", f.clim, "--date", "2004-200", "--points", f.tmp.file("none.csv")}, 2, "getanc sample: --points " + f.tmp.file("none.csv") + ": no such file"},
        {{"map", "--parm", "press", "--file1", f.clim, "--date", "2004-200", "--png", f.tmp.file("x.jpg")}, 2, "getanc map: --png " + f.tmp.file("x.jpg") + ": the figure is written as PNG"},
        {{"map", "--parm", "press", "--file1", f.dir, "--date", "2004-200", "--png", f.tmp.file("x.png")}, 1, "getanc map: --file1 " + f.dir + ": a directory"},
        {{"info", f.dir}, 1, "getanc info: " + f.dir + ": a directory, not a file"},
        {{"info", f.text}, 1, "getanc info: " + f.text + ": a text file, neither an HDF4 nor a netCDF file"},
        {{"info", f.tmp.file("none.hdf")}, 1, "getanc info: " + f.tmp.file("none.hdf") + ": no such file"},
        {{"info", "--bogus"}, 2, "getanc info: unknown option '--bogus'"},
        {{"make-sample", "a", "b"}, 2, "getanc make-sample: unexpected argument 'b'"},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Outcome r = run(f.tmp, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // The message must begin with the expected words, so the command and the option or file at
        // fault come first; what follows may vary. The next check keeps it to a single line.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(count_lines(r.err), 1u) << r.err;
    }
}

TEST(Command, OzoneCorrectionWhereUnusedIsAWarning) {
    Files f;
    struct Case {
        std::vector<std::string> args;
        std::string warning;
    };
    // One case for each reason the correction goes unused: no near-real-time files in the request,
    // and a parameter other than ozone. The correction file itself is valid, so nothing else can
    // cause a message.
    const std::vector<Case> cases = {
        {{"sample", "--parm", "press", "--file1", f.clim, "--date", "2004-200", "--point", "1,2", "--ozone-correction", f.netcdf},
         "getanc sample: warning: --ozone-correction is not used in climatology mode\n"},
        {cat(cat({"sample"}, press_args(f.nrt)), {"--point", "1,2", "--ozone-correction", f.netcdf}),
         "getanc sample: warning: --ozone-correction is not used for press (only ozone is corrected)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.warning);
        const Outcome r = run(f.tmp, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The warning must be all there is on standard error, and the result is still printed: a
        // header and one row.
        EXPECT_EQ(r.err, c.warning);
        EXPECT_EQ(lines(r.out).size(), 2u) << r.out;
    }
}

TEST(Command, PointsFilesAsPeopleWriteThem) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp);
    const std::vector<std::string> req = {"sample", "--parm", "press", "--file1", clim, "--date", "2004-200", "--points", "-"};
    struct Case {
        std::string name, input, out;
    };
    // The expected output for the two points 45,10 and -20,179 in July. Inputs that differ only in
    // spelling, line ends or blanks must all lead to this same text.
    const std::string two = "lat,lon,value,uncertainty,flag\n45,10,1007,0,0\n-20,179,1007,0,0\n";
    // The output uses commas whatever separated the input, keeps the columns in their order and
    // ends with the three result columns. Quotes are written only where a field needs them: a,b
    // from a semicolon file gains quotes, while "45" loses its own. The latitude and longitude
    // headings become lat and lon.
    const std::vector<Case> cases = {
        {"upper case", "LAT,LON\n45,10\n-20,179\n", two},
        {"long names", "latitude,longitude\n45,10\n-20,179\n", two},
        {"long, longitude first", "Long,Latitude\n10,45\n179,-20\n",
         "lon,lat,value,uncertainty,flag\n10,45,1007,0,0\n179,-20,1007,0,0\n"},
        {"semicolons and decimal commas elsewhere", "lat;lon;note\n45;10;a,b\n-20;179;c\n",
         "lat,lon,note,value,uncertainty,flag\n45,10,\"a,b\",1007,0,0\n-20,179,c,1007,0,0\n"},
        {"tabs", "id\tlat\tlon\nP1\t45\t10\nP2\t-20\t179\n",
         "id,lat,lon,value,uncertainty,flag\nP1,45,10,1007,0,0\nP2,-20,179,1007,0,0\n"},
        {"byte-order mark and CRLF", "\xEF\xBB\xBFlat,lon\r\n45,10\r\n-20,179\r\n", two},
        {"quoted fields", "\"name\",\"lat\",\"lon\"\n\"Paris, FR\",\"45\",\"10\"\n\"say \"\"hi\"\"\",-20,179\n",
         "name,lat,lon,value,uncertainty,flag\n\"Paris, FR\",45,10,1007,0,0\n\"say \"\"hi\"\"\",-20,179,1007,0,0\n"},
        {"blank lines", "\nlat,lon\n\n45,10\n\n-20,179\n", two},
        {"blanks around fields", "lat , lon\n 45 ,10 \n-20,  179\n", two},
        // The middle line has no quote but lies inside the quoted field.
        {"a quoted field over three lines", "name,lat,lon\n\"a\nb, c\nd\",45,10\nz,-20,179\n",
         "name,lat,lon,value,uncertainty,flag\n\"a\nb, c\nd\",45,10,1007,0,0\nz,-20,179,1007,0,0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = run(tmp, req, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    struct Bad {
        std::string name, input, message;
    };
    const std::vector<Bad> bad = {
        {"decimal commas", "lat,lon\n45,10\n48,86,2,35\n",
         "getanc sample: standard input:3: 4 fields, but the header has 2"},
        {"header only", "lat,lon\n", "getanc sample: standard input: a header and no points"},
        {"no longitude", "lat,x\n1,2\n", "getanc sample: standard input:1: the header must name a longitude"},
        {"no latitude", "y;lon\n1;2\n", "getanc sample: standard input:1: the header must name a latitude"},
        {"latitude twice", "lat,latitude,lon\n1,2,3\n", "getanc sample: standard input:1: the header names the latitude twice"},
        {"empty", "", "getanc sample: standard input: empty"},
        {"not a number", "lat;lon\n45,5;10\n", "getanc sample: standard input:2 latitude: '45,5' is not a number"},
        {"latitude beyond the pole", "lat,lon\n1,2\n95,2\n", "getanc sample: standard input:3: latitude 95 is outside -90 to 90"},
        {"open quote", "lat,lon\n\"1,2\n", "getanc sample: standard input:2: "},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        const Outcome r = run(tmp, req, c.input);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    }
}

TEST(Command, PointsComeOutInTheOrderGiven) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp);
    std::ofstream(tmp.file("p.csv")) << "id,lat,lon\nA,10,20\nB,30,40\n";
    const Outcome r = run(tmp, {"sample", "--parm", "press", "--file1", clim, "--date", "2004-200", "--point", "1,2",
                                "--points", tmp.file("p.csv"), "--point", "3,4", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The points follow the order of the options, not first all --point and then the file. The two
    // typed points have no id, so their rows start with an empty field, and the column is there
    // for all rows because the file brings it.
    EXPECT_EQ(r.out, "id,lat,lon,value,uncertainty,flag\n,1,2,1007,0,0\nA,10,20,1007,0,0\nB,30,40,1007,0,0\n,3,4,1007,0,0\n");
    const Outcome json = run(tmp, {"sample", "--parm", "press", "--file1", clim, "--date", "2004-200", "--points",
                                   tmp.file("p.csv"), "--format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // In JSON the extra columns are gathered in an object of their own, so a column of the user's
    // cannot collide with the fields for the result.
    EXPECT_NE(json.out.find("\"lat\": 30, \"lon\": 40, \"value\": 1007, \"uncertainty\": 0, \"flag\": 0, \"columns\": {\"id\": \"B\"}"),
              std::string::npos)
        << json.out;
}

TEST(Command, VersionAndHelpTexts) {
    testsupport::TempDir tmp;
    // The version is asked for on the top level and behind a subcommand; both must print the same
    // line and need no other option.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{"--version"}, {"sample", "--version"}}) {
        const Outcome r = run(tmp, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("getanc ") + GETANC_VERSION_TEXT + "\n");
    }
    const Outcome help = run(tmp, {"sample", "--help"});
    ASSERT_EQ(help.status, 0);
    // --end-day is explained with an example, across the year's end too.
    for (const char *e : {"--end-day D", "--date 2003-365", "across the year's end", "--points FILE"})
        EXPECT_NE(help.out.find(e), std::string::npos) << e;
    // Keeps each help line within 80 characters, so a longer description has to be wrapped in the
    // source text.
    for (const auto &l : lines(help.out)) EXPECT_LE(l.size(), 80u) << l;
}

// Runs the command with standard output on `out_fd` (already open); returns the
// exit status (-signal when killed) and standard error.
std::pair<int, std::string> run_to_fd(const testsupport::TempDir &tmp, const std::vector<std::string> &args, int out_fd) {
    // The name is fixed, but the child opens the file with O_TRUNC, so a second call in the same
    // folder does not see the messages of the first.
    const std::string err = tmp.file("fd.err");
    std::vector<std::string> storage;
    std::vector<char *> argv = testsupport::exec_argv(storage, GETANC_COMMAND, args);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fe < 0) _exit(127);
        dup2(out_fd, 1);
        dup2(fe, 2);
        // An ignored signal stays ignored across exec. Setting the default again makes the command
        // meet a closed pipe as it would from a shell, whatever the test runner did with SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    // The sign separates the two kinds of ending: exit 1 gives 1, death by SIGPIPE gives -13 on
    // Linux. The file is read only after waitpid, when the child can write no more.
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws), slurp(err)};
}

TEST(Command, FailedWritesOfStandardOutput) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp);
    // Each entry prints by another route: CSV, table, info, the report of make-sample and the help
    // text. A failed write has to be noticed in each of them.
    const std::vector<std::vector<std::string>> commands = {
        {"sample", "--parm", "press", "--file1", clim, "--date", "2004-200", "--point", "1,2"},
        {"sample", "--parm", "press", "--file1", clim, "--date", "2004-200", "--point", "1,2", "--format", "table"},
        {"info", clim},
        {"make-sample", tmp.file("s")},
        {"--help"},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0] + " " + args.back());
        // A full disk: exit 1 with a message.
        const int full = open("/dev/full", O_WRONLY);
        // Opening the device works and only the writing fails. For output this short the error may
        // show up only when the buffer is flushed at the end, so the command has to check that
        // step as well.
        ASSERT_GE(full, 0);
        const auto [status, err] = run_to_fd(tmp, args, full);
        close(full);
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find("cannot write standard output: No space left on device"), std::string::npos) << err;
        // A pipe nobody reads: ends quietly.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The read end is closed before the child is forked, so no copy of it is left anywhere.
        // Otherwise the few bytes would fit into the pipe's buffer and the command would end with
        // success.
        close(fds[0]);
        const auto [pstatus, perr] = run_to_fd(tmp, args, fds[1]);
        close(fds[1]);
        // Either an ending by SIGPIPE, reported as a negative number, or an error exit is
        // accepted; only the silence on standard error is fixed.
        EXPECT_NE(pstatus, 0);
        EXPECT_EQ(perr, "");
    }
}

TEST(Command, InfoNamesOddTimesAndTheExtrapolationGroup) {
    testsupport::TempDir tmp;
    const writer::Geometry g = writer::geometry_1deg();
    std::vector<float> v(static_cast<std::size_t>(g.rows * g.cols), 1000.0f);
    std::vector<uint8_t> qc(v.size(), 0);
    writer::TimeRange t;
    // Year 0 with day 2005 is no date at all. info must still succeed and show the raw attributes,
    // and the check for "0000-2005" below makes sure they are not printed in the form of a date.
    t.start_year = 0;
    t.start_day = 2005;
    const std::string path = tmp.file("odd.hdf");
    writer::write_hdf(path, writer::nrt_file(2, g, t, v, qc));
    const Outcome r = run(tmp, {"info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("time range:   not a valid time: Start Year 0, Start Day 2005, Start Millisec 0"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("0000-2005"), std::string::npos) << r.out;

    const std::string corr = tmp.file("corr.nc");
    writer::write_ozone_correction(corr, writer::ozone_correction(1996, 8, 2005, 12, [](const std::string &, int32_t, int32_t) { return 2.0f; }));
    const Outcome c = run(tmp, {"info", corr});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("Extrap_AURAOMI   indexed by calendar month (January first), used for AURAOMI after its record ends, "
                         "correction_array 36 (band) x 12 (month)"),
              std::string::npos)
        << c.out;
    // August 1996 to December 2005, both ends included: 5 months of 1996, 8 whole years with 96
    // and 12 of 2005 make 113.
    EXPECT_NE(c.out.find("EPTOMS           1996-08 to 2005-12 (113 months)"), std::string::npos) << c.out;
}

// Runs demo without any input files of the test. The pieces looked for come from different parts
// of the output: parameter headings with units, a named place and the date line remark.
TEST(Command, DemoRunsOnItsOwnSampleSet) {
    testsupport::TempDir tmp;
    const Outcome r = run(tmp, {"demo", "--dir", tmp.file("demo")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *e : {"z_wind: zonal wind (m/s)", "ozone: total ozone (DU)", "rel_hum: relative humidity (%)",
                                "McMurdo", "across the date line"})
        EXPECT_NE(r.out.find(e), std::string::npos) << e;
    // A missing value that slipped through the calculation would be printed as nan, so the word
    // may appear nowhere in the output.
    EXPECT_EQ(r.out.find("nan"), std::string::npos);
}

}  // namespace
