// The getanc command run as a program on files written in the test: exit codes,
// clean standard output, the library's messages on standard error, the formats,
// batching past 32767 points, make-sample, info and the PNG of map.
#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

#ifndef GETANC_COMMAND
#error "GETANC_COMMAND must name the built getanc command"
#endif

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the command with args, feeding `input` on standard input.
Outcome run(const testsupport::TempDir &tmp, const std::vector<std::string> &args, const std::string &input = "") {
    const std::string in = tmp.file("run.in"), out = tmp.file("run.out"), err = tmp.file("run.err");
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> argv_s{GETANC_COMMAND};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fi = open(in.c_str(), O_RDONLY), fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                  fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fi < 0 || fo < 0 || fe < 0) _exit(127);
        dup2(fi, 0);
        dup2(fo, 1);
        dup2(fe, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Outcome r;
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::size_t count_lines(const std::string &s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Constant fields: z_wind 5, m_wind -3, press 1000 + month, p_water 30, ozone 300, rel_hum 60.
float clim_value(int parm, int month) {
    const float v[6] = {5, -3, 0, 30, 300, 60};
    return parm == 2 ? 1000.0f + static_cast<float>(month) : v[parm];
}

std::string write_climatology(const testsupport::TempDir &tmp) {
    const auto desc = writer::climatology_file(writer::geometry_1deg(), {0, 1, 2, 3, 4, 5},
                                               [](int parm, int month, int32_t, int32_t) { return clim_value(parm, month); });
    const std::string path = tmp.file("clim.hdf");
    writer::write_hdf(path, desc);
    return path;
}

// Pressure snapshots at 0, 6 and 12 h of 2004-001 holding 1000, 1010 and 1020 hPa;
// the first has a missing block over rows 40..59, columns 100..139 (lat 49.5..30.5,
// lon -79.5..-40.5).
std::vector<std::string> write_press_nrt(const testsupport::TempDir &tmp) {
    const writer::Geometry g = writer::geometry_1deg();
    std::vector<std::string> paths;
    for (int k = 0; k < 3; ++k) {
        std::vector<float> v(static_cast<std::size_t>(g.rows * g.cols), 1000.0f + 10.0f * k);
        std::vector<uint8_t> qc(v.size(), 0);
        if (k == 0)
            for (int i = 40; i < 60; ++i)
                for (int j = 100; j < 140; ++j) qc[static_cast<std::size_t>(i * g.cols + j)] = QC_MISSING;
        writer::TimeRange t;
        t.start_msec = t.end_msec = k * 6 * 3600000;
        paths.push_back(tmp.file("press_" + std::to_string(k) + ".hdf"));
        writer::write_hdf(paths.back(), writer::nrt_file(2, g, t, v, qc));
    }
    return paths;
}

std::vector<std::string> press_args(const std::vector<std::string> &f) {
    return {"--parm", "press", "--file1", f[0], "--file2", f[1], "--file3", f[2], "--date", "2004-001",
            "--time", "03:00:00"};
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Command, UsageErrorsExitTwoWithOneLine) {
    testsupport::TempDir tmp;
    const std::string clim = tmp.file("clim.hdf");
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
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
        {{"map", "--parm", "press", "--file1", clim, "--date", "2004-200"}, "--png OUT.png is required"},
        {{"map", "--parm", "press", "--file1", clim, "--date", "2004-200", "--png", "x.png", "--region", "10,0,0,10"}, "--region"},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Outcome r = run(tmp, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(count_lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST(Command, HelpForEverySubcommand) {
    testsupport::TempDir tmp;
    for (const char *sub_c : {"sample", "map", "info", "make-sample", "demo"}) {
        const std::string sub = sub_c;
        SCOPED_TRACE(sub);
        const Outcome r = run(tmp, {sub, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: getanc " + sub, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const Outcome top = run(tmp, {"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("make-sample"), std::string::npos);
}

TEST(Command, ClimatologyInEveryFormat) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp);
    const std::vector<std::string> req = {"sample", "--parm", "press", "--file1", clim, "--date", "2004-200",
                                          "--point", "45.2,10.3", "--point", "-20,179.9"};
    const Outcome csv = run(tmp, req);
    ASSERT_EQ(csv.status, 0) << csv.err;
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
    for (const Case &c : std::vector<Case>{{"0", "2004-200", "5"}, {"m_wind", "2004-200", "-3"},
                                           {"2", "2004-02-10", "1002"}, {"ozone", "2004-200", "300"},
                                           {"rel_hum", "2004-001", "60"}}) {
        SCOPED_TRACE(c.parm + " " + c.date);
        const Outcome r = run(tmp, {"sample", "--parm", c.parm, "--file1", clim, "--date", c.date, "--point", "10,20"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "lat,lon,value,uncertainty,flag\n10,20," + c.value + ",0,0\n");
    }
}

TEST(Command, PointsFromFileAndStandardInputInBatches) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp);
    std::string csv = "lat,lon\n";
    const std::size_t n = 40000;  // two library calls
    for (std::size_t k = 0; k < n; ++k)
        csv += std::to_string(-89 + static_cast<int>(k % 179)) + "," + std::to_string(-180 + static_cast<int>(k % 361)) + "\n";
    std::ofstream(tmp.file("points.csv")) << csv;
    for (const std::string &src : {tmp.file("points.csv"), std::string("-")}) {
        SCOPED_TRACE(src);
        const Outcome r = run(tmp, {"sample", "--parm", "ozone", "--file1", clim, "--date", "2004-200", "--points", src},
                          src == "-" ? csv : "");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = lines(r.out);
        ASSERT_EQ(out.size(), n + 1);
        // Every row ends in value 300, uncertainty 0, flag 0.
        std::size_t good = 0;
        for (std::size_t k = 1; k < out.size(); ++k)
            if (out[k].size() >= 8 && out[k].substr(out[k].size() - 8) == ",300,0,0") ++good;
        EXPECT_EQ(good, n);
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
    EXPECT_EQ(r.out, "lat,lon,value,uncertainty,flag\n0,0,1005,10,0\n40,-60,1011.5,3,1\n");
}

TEST(Command, FailedRequestExitsOneWithTheLibraryMessage) {
    testsupport::TempDir tmp;
    const std::string missing = tmp.file("missing.hdf");
    const Outcome r = run(tmp, {"sample", "--parm", "press", "--file1", missing, "--date", "2004-200", "--point", "1,2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("****ERROR: get_ancillary: openHDF: Cannot open file -- SDstart failed on " + missing),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.back(), '\n');
}

TEST(Command, LibraryMessagesGoToStandardError) {
    testsupport::TempDir tmp;
    // Three TOMS ozone days of 300 DU with a correction of 2 DU everywhere.
    const writer::Geometry g = writer::geometry_1deg();
    std::vector<std::string> f;
    for (int k = 0; k < 3; ++k) {
        std::vector<float> v(static_cast<std::size_t>(g.rows * g.cols), 300.0f);
        std::vector<uint8_t> qc(v.size(), 0);
        writer::TimeRange t;
        t.start_day = t.end_day = static_cast<int16_t>(199 + k);
        t.end_msec = 86399999;
        f.push_back(tmp.file("TOMS_" + std::to_string(k) + ".hdf"));
        writer::write_hdf(f.back(), writer::nrt_file(4, g, t, v, qc, "EPTOMS"));
    }
    const std::string corr = tmp.file("corr.nc");
    writer::write_ozone_correction(corr, writer::ozone_correction(1996, 8, 2005, 12, [](const std::string &, int32_t, int32_t) { return 2.0f; }));
    const Outcome r = run(tmp, {"sample", "--parm", "ozone", "--file1", f[0], "--file2", f[1], "--file3", f[2],
                            "--ozone-correction", corr, "--date", "2004-200", "--time", "09:00:00",
                            "--point", "10,20", "--point", "-20,179.9", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lat,lon,value,uncertainty,flag\n10,20,302,0,0\n-20,179.9,302,0,0\n");
    EXPECT_NE(r.err.find("I: Correcting ozone using file:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(corr), std::string::npos);
}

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
        for (const auto &e : c.expect) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
    }
    // The sample set answers requests in both modes, with missing patches flagged.
    const Outcome nrt = run(tmp, {"sample", "--parm", "press", "--file1", dir + "/met_2004200_06.hdf", "--file2",
                              dir + "/met_2004200_12.hdf", "--file3", dir + "/met_2004200_18.hdf", "--date",
                              "2004-200", "--time", "09:00", "--point", "-20,179.5", "--point", "48.86,2.35"});
    ASSERT_EQ(nrt.status, 0) << nrt.err;
    const auto rows = lines(nrt.out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].substr(rows[1].size() - 2), ",1") << "the patch across the date line";
    EXPECT_EQ(rows[2].substr(rows[2].size() - 2), ",0");

    const Outcome missing = run(tmp, {"info", tmp.file("nothing.hdf")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such file"), std::string::npos);
}

TEST(Command, InfoTakesVgroupNamesOfAnyLength) {
    testsupport::TempDir tmp;
    // Vgroup names are not bounded by VGNAMELENMAX (64) in the file.
    writer::HdfDesc desc = writer::climatology_file(writer::geometry_1deg(), {2},
                                                    [](int, int, int32_t, int32_t) { return 1000.0f; });
    const std::string long_name(300, 'v');
    desc.vgroups.push_back(writer::Vgroup{long_name, {}});
    const std::string path = tmp.file("long.hdf");
    writer::write_hdf(path, desc);
    const Outcome r = run(tmp, {"info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("climatology file, 12 month vgroups"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  " + long_name + "\n"), std::string::npos) << r.out;
}

struct Png {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::size_t count(uint8_t r, uint8_t g, uint8_t b) const {
        std::size_t n = 0;
        for (std::size_t k = 0; k + 2 < rgb.size(); k += 3)
            if (rgb[k] == r && rgb[k + 1] == g && rgb[k + 2] == b) ++n;
        return n;
    }
};

Png read_png(const std::string &path) {
    Png p;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return p;
    img.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr)) return Png{};
    p.width = img.width;
    p.height = img.height;
    return p;
}

TEST(Command, MapWritesAPngWithItsMissingPatch) {
    testsupport::TempDir tmp;
    const auto f = write_press_nrt(tmp);
    const std::string clim = write_climatology(tmp);
    // On a 1-degree raster of the globe the pixel centres are the grid points; the
    // missing block leaves 19 x 39 points whose four corners are all missing.
    constexpr std::size_t kSwatch = 12 * 7;  // the legend's grey sample
    struct Case {
        std::vector<std::string> request;
        std::size_t flagged;
    };
    const std::vector<Case> cases = {{press_args(f), 19 * 39},
                                     {{"--parm", "press", "--file1", clim, "--date", "2004-200"}, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flagged ? "near-real-time" : "climatology");
        const std::string out = tmp.file("map.png");
        std::remove(out.c_str());
        const Outcome r = run(tmp, cat(cat({"map"}, c.request), {"--png", out, "--width", "360", "--height", "180"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = slurp(out);
        ASSERT_GT(bytes.size(), 33u);
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(bytes.substr(12, 4), "IHDR");
        const Png png = read_png(out);
        ASSERT_GT(png.width, 360u);
        ASSERT_GT(png.height, 180u);
        EXPECT_NE(r.out.find(std::to_string(png.width) + " x " + std::to_string(png.height) + " pixels, raster 360 x 180"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(std::to_string(c.flagged) + " of 64800 points with flag 1"), std::string::npos) << r.out;
        EXPECT_EQ(png.count(150, 150, 150), c.flagged + kSwatch);
    }
}

TEST(Command, DemoRunsOnItsOwnSampleSet) {
    testsupport::TempDir tmp;
    const Outcome r = run(tmp, {"demo", "--dir", tmp.file("demo")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *e : {"z_wind: zonal wind (m/s)", "ozone: total ozone (DU)", "rel_hum: relative humidity (%)",
                                "McMurdo", "across the date line"})
        EXPECT_NE(r.out.find(e), std::string::npos) << e;
    EXPECT_EQ(r.out.find("nan"), std::string::npos);
}

}  // namespace
