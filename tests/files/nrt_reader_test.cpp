// Near-real-time reader: read flags, get_NRT_data's failures and ozone lines,
// resiz_anc and the resampling of an ozone file1 inside read_NRT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "getanc.h"
#include "recorded_allocations.hpp"
#include "test_support.hpp"
#include "writer.hpp"

namespace {

using testsupport::capture_stdout;
using testsupport::g_allocations;
using testsupport::TempDir;

// These two numbers are passed on as parm. Ozone is the odd one out: its values are int16 instead
// of float32, and only for ozone are "Data Source" and the start date read, or a file1 of other
// longitudes resampled.
constexpr int kPress = 2;
constexpr int kOzone = 4;

// A grid of a file: values and quality bytes, row by row.
struct Grid {
    writer::Geometry g;
    std::vector<float> values;
    std::vector<uint8_t> qc;
};

// The values are whole numbers well inside int16 for the small seeds used here, so ozone's
// conversion loses nothing. The seed moves each grid by 1000, which shows up data taken from the
// wrong file. With seed 1, row 2, column 3 holds 1000 + 74 + 39 % 29 = 1084 and quality (3 + 1) %
// 3 = 1. Points where row + column + seed is a multiple of 5 are missing.
Grid make_grid(const writer::Geometry &g, int seed) {
    Grid out{g, {}, {}};
    for (int32_t r = 0; r < g.rows; ++r) {
        for (int32_t c = 0; c < g.cols; ++c) {
            out.values.push_back(static_cast<float>(seed * 1000 + r * 37 + (c * 13) % 29));
            out.qc.push_back((r + c + seed) % 5 == 0 ? QC_MISSING : static_cast<uint8_t>((c + seed) % 3));
        }
    }
    return out;
}

void write_nrt(const std::string &path, int parm, const Grid &grid, const std::string &source = "") {
    writer::write_hdf(path, writer::nrt_file(parm, grid.g, writer::TimeRange{}, grid.values, grid.qc, source));
}

// The caller's buffers of read_NRT, preset so that what a read leaves shows.
struct Buffers {
    // The presets -3, 77 and 88 are repeated in expect_geometry_untouched and in OneFile, so a
    // change here has to be made there too. No grid can have -3 rows, so a size that was written
    // cannot pass for an untouched one.
    int32_t dims[2] = {-3, -3};
    std::vector<float> lat = std::vector<float>(MAX_GRID_ROWS, 77.0f);
    std::vector<float> lon = std::vector<float>(MAX_GRID_COLS, 88.0f);
    std::vector<unsigned char> data1, data2;
    // 0xAB is 171, which differs from the quality values 0 to 2 that make_grid gives to present
    // points. untouched and expect_grid look for this same byte.
    std::vector<uint8_t> qc1 = std::vector<uint8_t>(MAX_GRID_POINTS, 0xAB);
    std::vector<uint8_t> qc2 = std::vector<uint8_t>(MAX_GRID_POINTS, 0xAB);
    int parm;

    // The initializers run in the order of declaration: data1, then data2, then parm. The size is
    // therefore taken from the argument p, because parm is not set yet at that point, and data2
    // can copy the length of data1 only because it is declared after it. Ozone gets two bytes a
    // point, other parameters four.
    explicit Buffers(int p)
        : data1(static_cast<std::size_t>(MAX_GRID_POINTS) * (p == kOzone ? 2 : 4), 0xAB),
          data2(data1.size(), 0xAB), parm(p) {}

    // Each call passes the same vectors without presetting them again, so a second read on one
    // object starts from what the first one left. The read flag 2 test for ozone relies on that;
    // tests that check for untouched buffers make a new object.
    int32_t read(const std::string &f1, const std::string &f2, int16_t flag, const std::string &corr = "") {
        return read_NRT(f1.c_str(), f2.c_str(), corr.c_str(), static_cast<int16_t>(parm), flag, dims,
                        lat.data(), lon.data(), data1.data(), data2.data(), qc1.data(), qc2.data());
    }
    int16_t *oz1() { return reinterpret_cast<int16_t *>(data1.data()); }
};

// Values of a grid as the reader stores them: float32, int16 for ozone.
std::vector<unsigned char> stored(int parm, const Grid &grid) {
    std::vector<unsigned char> out;
    for (float v : grid.values) {
        unsigned char b[4];
        if (parm == kOzone) {
            // The cast drops any fraction toward zero, and memcpy keeps the machine's own byte
            // order, so the result can be compared byte by byte with the reader's buffer. A 4 x 6
            // grid gives 48 bytes here and 96 bytes as float32.
            const int16_t s = static_cast<int16_t>(v);
            std::memcpy(b, &s, 2);
            out.insert(out.end(), b, b + 2);
        } else {
            std::memcpy(b, &v, 4);
            out.insert(out.end(), b, b + 4);
        }
    }
    return out;
}

// Quality buffers can be passed as well as data buffers, since uint8_t is unsigned char here. One
// changed byte is enough to give false.
bool untouched(const std::vector<unsigned char> &v) {
    return std::all_of(v.begin(), v.end(), [](unsigned char b) { return b == 0xAB; });
}

void expect_grid(const std::vector<unsigned char> &data, const std::vector<uint8_t> &qc, int parm,
                 const Grid &grid) {
    // The buffer is larger than the grid, so equality is checked over the grid's bytes only, and
    // then the first byte behind them must still be 0xAB to show that the read did not run on. For
    // a 4 x 6 press grid those are data[96] and qc[24]. The grid must be smaller than the buffer,
    // or that index would lie outside it.
    const std::vector<unsigned char> want = stored(parm, grid);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), data.begin()));
    EXPECT_EQ(data[want.size()], 0xAB);
    EXPECT_TRUE(std::equal(grid.qc.begin(), grid.qc.end(), qc.begin()));
    EXPECT_EQ(qc[grid.qc.size()], 0xAB);
}

// The axes are compared as exact floats with no tolerance, so the reader has to arrive at the same
// rounding as writer::lat_axis and writer::lon_axis. Entries beyond the grid's rows and columns
// are not looked at.
void expect_geometry(const Buffers &b, const writer::Geometry &g) {
    EXPECT_EQ(b.dims[0], g.rows);
    EXPECT_EQ(b.dims[1], g.cols);
    EXPECT_EQ(std::vector<float>(b.lat.begin(), b.lat.begin() + g.rows), writer::lat_axis(g));
    EXPECT_EQ(std::vector<float>(b.lon.begin(), b.lon.begin() + g.cols), writer::lon_axis(g));
}

// It takes the separate parts instead of a Buffers because OneFile holds its own copies of them.
// The whole vectors are compared, so an axis that was only partly written also fails.
void expect_geometry_untouched(const int32_t dims[2], const std::vector<float> &lat, const std::vector<float> &lon) {
    EXPECT_EQ(dims[0], -3);
    EXPECT_EQ(dims[1], -3);
    EXPECT_EQ(lat, std::vector<float>(MAX_GRID_ROWS, 77.0f));
    EXPECT_EQ(lon, std::vector<float>(MAX_GRID_COLS, 88.0f));
}

// The fields are rows, columns, latitude step, longitude step, and then the latitude and longitude
// of the south-west point. kG1 and kG2 differ in every one of them, so geometry taken from the
// wrong file cannot go unnoticed.
const writer::Geometry kG1{4, 6, 1.0f, 1.0f, -1.5f, -2.5f};
const writer::Geometry kG2{5, 7, 0.5f, 2.0f, -2.0f, -3.0f};

TEST(ReadNrt, EachReadFlagReadsItsFilesAndLeavesTheLastFilesGeometryExact) {
    TempDir dir;
    // Read one at a time, the two files may differ in grid; read together they
    // share file1's (kG1).
    const Grid g1 = make_grid(kG1, 1), g2 = make_grid(kG2, 2), g3 = make_grid(kG1, 3);
    const std::string f1 = dir.file("f1.hdf"), f2 = dir.file("f2.hdf"), f3 = dir.file("f3.hdf");
    // No "Data Source": a parameter other than ozone never reads it.
    write_nrt(f1, kPress, g1);
    write_nrt(f2, kPress, g2);
    write_nrt(f3, kPress, g3);
    struct Case {
        int16_t flag;
        bool reads1, reads2;
    };
    // Flag 1 reads file1, 2 reads file2 and 3 reads both. Flag 4 reads neither, yet the call still
    // returns 0 just as it does for flag 0, so an unexpected flag is not reported as an error.
    for (const Case c : {Case{0, false, false}, Case{1, true, false}, Case{2, false, true},
                         Case{3, true, true}, Case{4, false, false}}) {
        SCOPED_TRACE(c.flag);
        const bool both = c.flag == 3;
        const Grid &second = both ? g3 : g2;
        const writer::Geometry &second_geom = both ? kG1 : kG2;
        // The buffers are made anew for each flag, because a grid left by the previous flag would
        // make the untouched checks below fail.
        Buffers b(kPress);
        std::string printed;
        int32_t rc = -9;
        printed = capture_stdout([&] { rc = b.read(f1, both ? f3 : f2, c.flag); });
        EXPECT_EQ(rc, 0) << ERR_MSG;
        EXPECT_EQ(printed, "");
        if (c.reads1) expect_grid(b.data1, b.qc1, kPress, g1);
        else EXPECT_TRUE(untouched(b.data1) && untouched(b.qc1));
        if (c.reads2) expect_grid(b.data2, b.qc2, kPress, second);
        else EXPECT_TRUE(untouched(b.data2) && untouched(b.qc2));
        // file2 is asked about first because its geometry is the one left whenever it is read;
        // file1's stays only when it is read alone. With flag 3 both files have kG1, so that case
        // cannot show which of the two supplied the geometry.
        if (c.reads2) expect_geometry(b, second_geom);
        else if (c.reads1) expect_geometry(b, kG1);
        else expect_geometry_untouched(b.dims, b.lat, b.lon);
    }
}

TEST(ReadNrt, FilesOfDifferentGridsReadTogetherAreRefused) {
    TempDir dir;
    const std::string f1 = dir.file("f1.hdf");
    write_nrt(f1, kPress, make_grid(kG1, 1));
    // Each copy changes one field of kG1 while the sizes stay equal, which takes the check past
    // the sizes to the axes. The changes are exact in binary, so -2.5 + 0.25 prints as -2.25.
    writer::Geometry east = kG1, finer = kG1;
    east.sw_lon += 0.25f;
    finer.lat_step = 0.5f;
    struct Case {
        const char *what;
        writer::Geometry g2;
        std::string message;  // after "read_NRT: files <f1> and <f2> differ in grid"
    };
    // kG2 also differs from kG1 in its steps and south-west point, yet its message speaks of sizes
    // alone: the sizes are compared before the axes.
    const Case cases[] = {
        {"other sizes", kG2, " (4 x 6 and 5 x 7)"},
        {"other south-west longitude", east,
         " axes (south-west point -1.5, -2.5 and steps 1, 1; south-west point -1.5, -2.25 and steps 1, 1)"},
        {"other latitude step", finer,
         " axes (south-west point -1.5, -2.5 and steps 1, 1; south-west point -1.5, -2.5 and steps 0.5, 1)"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string f2 = dir.file("f2_" + std::to_string(n++) + ".hdf");
        write_nrt(f2, kPress, make_grid(c.g2, 2));
        Buffers b(kPress);
        EXPECT_EQ(b.read(f1, f2, 3), -1);
        EXPECT_EQ(std::string(ERR_MSG), "read_NRT: files " + f1 + " and " + f2 + " differ in grid" + c.message);
        expect_geometry_untouched(b.dims, b.lat, b.lon);
    }
}

TEST(ReadNrt, AFailedFileLeavesTheGeometryAndStopsTheRead) {
    TempDir dir;
    const Grid g1 = make_grid(kG1, 1);
    const std::string f1 = dir.file("f1.hdf"), missing = dir.file("missing.hdf");
    write_nrt(f1, kPress, g1);

    // file1 is readable and only file2 fails, but the geometry keeps its presets. The sizes and
    // axes therefore may be handed to the caller only once every requested file has been read, not
    // after each file.
    Buffers b(kPress);
    EXPECT_EQ(b.read(f1, missing, 3), -1);
    EXPECT_EQ(std::string(ERR_MSG), "openHDF: Cannot open file -- SDstart failed on " + missing);
    expect_geometry_untouched(b.dims, b.lat, b.lon);

    // With the names swapped the failure comes at file1, and file2, though readable, must not be
    // touched: the files are read in order and the first failure ends the call.
    Buffers c(kPress);
    EXPECT_EQ(c.read(missing, f1, 3), -1);
    EXPECT_EQ(std::string(ERR_MSG), "openHDF: Cannot open file -- SDstart failed on " + missing);
    EXPECT_TRUE(untouched(c.data2) && untouched(c.qc2));  // file2 not read
    expect_geometry_untouched(c.dims, c.lat, c.lon);
}

// Flag 0 reads no file, but the buffer is obtained all the same. Its 5764 bytes are 1441
// longitudes of 4 bytes, the widest grid accepted. The second read adds no record because the
// buffer is kept between calls, so the count of 1 needs a process in which no earlier test has
// already made read_NRT obtain it.
TEST(ReadNrt, LonBufP4IsObtainedOnceOnTheFirstCall) {
    Buffers b(kPress);
    g_allocations.clear();
    EXPECT_EQ(b.read("", "", 0), 0);
    ASSERT_EQ(g_allocations.size(), 1u);
    EXPECT_EQ(g_allocations[0].size, 5764u);
    EXPECT_EQ(g_allocations[0].name, "lon_buf_p4");
    EXPECT_EQ(b.read("", "", 0), 0);
    EXPECT_EQ(g_allocations.size(), 1u);
}

// get_NRT_data on a file written from its description.
struct OneFile {
    // -9 is neither success nor the failure code -1. If the constructor returns early because the
    // file did not open, the caller's check of rc fails too instead of passing by chance.
    int32_t rc = -9;
    std::string printed;
    int32_t dims[2] = {-3, -3};
    std::vector<float> lat = std::vector<float>(MAX_GRID_ROWS, 77.0f);
    std::vector<float> lon = std::vector<float>(MAX_GRID_COLS, 88.0f);
    std::vector<unsigned char> data = std::vector<unsigned char>(static_cast<std::size_t>(MAX_GRID_POINTS) * 4, 0xAB);
    std::vector<uint8_t> qc = std::vector<uint8_t>(MAX_GRID_POINTS, 0xAB);

    // The constructor does the whole run of write, open, read and close, and leaves the outcome in
    // the fields. It reports a failed open with ADD_FAILURE and a plain return, since googletest's
    // ASSERT macros cannot be used in a constructor. Callers look at ERR_MSG after closeHDF has
    // run, so a successful close must leave the reader's message in place.
    OneFile(const std::string &path, const writer::HdfDesc &desc, int parm, const std::string &corr) {
        writer::write_hdf(path, desc);
        int32_t sdfid = -1, fid = -1;
        if (openHDF(path.c_str(), &sdfid, &fid) != 0) {
            ADD_FAILURE() << ERR_MSG;
            return;
        }
        // Only get_NRT_data runs inside the capture, so anything that opening or closing might
        // print does not count as its output.
        printed = capture_stdout([&] {
            rc = get_NRT_data(fid, sdfid, corr.c_str(), static_cast<int16_t>(parm), dims, lat.data(),
                              lon.data(), data.data(), qc.data());
        });
        EXPECT_EQ(closeHDF(sdfid, fid), 0);
    }
};

TEST(GetNrtData, FailuresWriteTheirMessageAndLeaveTheGeometry) {
    TempDir dir;
    const writer::Geometry g{4, 6, 1.0f, 1.0f, -1.5f, -2.5f};
    const Grid grid = make_grid(g, 3);
    const std::string limits = " is not a grid of 2 to 721 rows and 2 to 1441 columns";
    struct Case {
        const char *what;
        std::function<void(writer::HdfDesc &)> edit;
        int parm;
        std::string message;
        // Tells whether the grid had already reached the data buffer when the call failed. Faults
        // in the grid's own presence, shape or number type are found before it is read; faults in
        // the quality grid or a missing grid attribute show up with the grid already written. The
        // geometry stays untouched in both situations.
        bool grid_read;
    };
    // 721 x 800 is 576800 points. As int16 quality data that is 1153600 bytes, more than the 721 x
    // 1441 = 1038961 bytes of the quality buffer, while both sizes are within the limits for a
    // grid. The case expects the message about bytes, not the one about 8-bit integers, so the
    // size is checked before the type.
    const writer::Geometry big{721, 800, 0.25f, 0.25f, -90.0f, -100.0f};
    const std::vector<Case> cases = {
        {"grid missing", [](writer::HdfDesc &s) { s.drop_dataset("press"); }, kPress,
         "get_NRT_data: SDnametoindex failed for press", false},
        {"quality grid missing", [](writer::HdfDesc &s) { s.drop_dataset("press_QC"); }, kPress,
         "get_NRT_data: SDnametoindex failed for press_QC ", true},
        {"quality grid of other sizes",
         [](writer::HdfDesc &s) { *s.dataset("press_QC") = writer::grid_u8("press_QC", 4, 5, std::vector<uint8_t>(20, 0)); },
         kPress, "get_NRT_data: quality data set press_QC of rank 2 and sizes 4 x 5 does not match the grid's 4 x 6", true},
        {"grid of rank 1",
         [](writer::HdfDesc &s) {
             *s.dataset("press") = writer::Dataset{"press", writer::Type::Float32, {24}, std::vector<unsigned char>(96, 0)};
         },
         kPress, "get_NRT_data: data set press of rank 1 and sizes 24" + limits, false},
        {"grid of one row",
         [](writer::HdfDesc &s) { *s.dataset("press") = writer::grid_f32("press", 1, 6, std::vector<float>(6, 0)); },
         kPress, "get_NRT_data: data set press of rank 2 and sizes 1 x 6" + limits, false},
        {"grid of 1442 columns",
         [](writer::HdfDesc &s) { *s.dataset("press") = writer::grid_f32("press", 2, 1442, std::vector<float>(2884, 0)); },
         kPress, "get_NRT_data: data set press of rank 2 and sizes 2 x 1442" + limits, false},
        {"int16 quality grid larger than the quality buffer",
         [&big](writer::HdfDesc &s) {
             *s.dataset("press") = writer::grid_f32("press", big.rows, big.cols, std::vector<float>(721 * 800, 1));
             *s.dataset("press_QC") = writer::Dataset{"press_QC", writer::Type::Int16, {721, 800},
                                                      std::vector<unsigned char>(721 * 800 * 2, 0)};
             writer::add_geometry_attrs(s, big);
         },
         kPress,
         "get_NRT_data: data set press_QC of number type 22 holds 1153600 bytes, more than the 1038961 bytes of its buffer",
         true},
        {"grid attribute missing", [](writer::HdfDesc &s) { s.drop_attr("SW Point Latitude"); }, kPress,
         "rdancattr: SDfindattr failed for SW Point Latitude", true},
        // Number types other than the layout's are refused before the data set is read.
        {"int16 press grid",
         [](writer::HdfDesc &s) { *s.dataset("press") = writer::grid_i16("press", 4, 6, std::vector<int16_t>(24, 1013)); },
         kPress, "get_NRT_data: data set press is of number type int16 (22), not float32", false},
        {"float64 press grid",
         [](writer::HdfDesc &s) {
             *s.dataset("press") = writer::Dataset{"press", writer::Type::Float64, {4, 6}, std::vector<unsigned char>(192, 0)};
         },
         kPress, "get_NRT_data: data set press is of number type float64 (6), not float32", false},
        {"int32 quality grid",
         [](writer::HdfDesc &s) {
             *s.dataset("press_QC") = writer::Dataset{"press_QC", writer::Type::Int32, {4, 6}, std::vector<unsigned char>(96, 0)};
         },
         kPress, "get_NRT_data: quality data set press_QC is of number type int32 (24), not 8-bit integers", true},
        {"float32 ozone grid",
         [](writer::HdfDesc &s) {
             // The description is built for press, so its two data sets have to give way to ozone
             // ones before the ozone path finds a grid. The expected output is empty: the wrong
             // number type ends the call before any line about "Data Source" is printed.
             s.drop_dataset("press");
             s.drop_dataset("press_QC");
             s.datasets.push_back(writer::grid_f32("ozone", 4, 6, std::vector<float>(24, 300)));
             s.datasets.push_back(writer::grid_u8("ozone_QC", 4, 6, std::vector<uint8_t>(24, 0)));
         },
         kOzone, "get_NRT_data: data set ozone is of number type float32 (5), not int16", false},
        {"parameter out of range", [](writer::HdfDesc &) {}, 7, "get_NRT_data: parameter 7 out of range", false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new description is built for each case, so one edit does not carry over into the next.
        // It is a press file even where the case passes another parameter; c.parm only decides
        // what get_NRT_data is asked to read.
        writer::HdfDesc desc = writer::nrt_file(kPress, g, writer::TimeRange{}, grid.values, grid.qc);
        c.edit(desc);
        OneFile f(dir.file("f" + std::to_string(n++) + ".hdf"), desc, c.parm, "");
        EXPECT_EQ(f.rc, -1);
        EXPECT_EQ(std::string(ERR_MSG), c.message);
        EXPECT_EQ(f.printed, "");
        expect_geometry_untouched(f.dims, f.lat, f.lon);
        EXPECT_EQ(untouched(f.data), !c.grid_read);
    }
}

// The line number is matched as any digits, so moving code in the reader does not break the test.
// regex_match must cover the whole output, which means exactly this one line and nothing before or
// after it.
const std::regex kDataSourceLine(
    R"(src/files/nrt_reader\.cpp, [0-9]+ E: Could not read 'Data Source' from ozone file\n)");
const std::regex kStartLine(
    R"(src/files/nrt_reader\.cpp, [0-9]+ E: Could not read 'Start Year' or 'Start Day' from ozone file\n)");

TEST(GetNrtData, OzoneDataSourceAndStartDateDecideTheCorrection) {
    TempDir dir;
    const writer::Geometry g{3, 4, 1.0f, 1.0f, -1.0f, -2.0f};
    const Grid grid = make_grid(g, 5);
    // This file is never created. A run that gets as far as applying the correction therefore
    // fails with -1, while a run that skips the correction returns 0, and that is how the cases
    // tell the two apart.
    const std::string no_file = dir.file("no_correction.nc");
    // Names the line expected on standard output. Other stands for a failure inside the
    // correction: the reader itself must print nothing, and neither the remaining output nor
    // ERR_MSG is compared.
    enum class Line { None, DataSource, Start, Other };
    struct Case {
        const char *what;
        std::optional<writer::Value> source;  // empty: no "Data Source"
        std::function<void(writer::HdfDesc &)> edit;
        std::string corr;
        int32_t rc;
        Line line;
        std::string message;  // ERR_MSG afterwards
    };
    const auto none = [](writer::HdfDesc &) {};
    // An attribute can fail in two ways. If it is larger than its field, rdancattr refuses it: 300
    // characters against 256, or a 4-byte int32 year against 2. If it fits but has the wrong type,
    // like the uint16 year, get_NRT_data refuses it with its own message. Exactly 256 characters
    // still fit. AURAOMIX begins with the known name AURAOMI but counts as unknown, so a matching
    // beginning is not enough.
    const std::vector<Case> cases = {
        {"no Data Source", std::nullopt, none, "", -1, Line::DataSource,
         "rdancattr: SDfindattr failed for Data Source"},
        {"Data Source of int16", writer::i16(7), none, "", -1, Line::DataSource,
         "get_NRT_data: Could not read 'Data Source' from ozone file"},
        {"Data Source of 300 characters", writer::text(std::string(300, 'E')), none, "", -1, Line::DataSource,
         "rdancattr: attribute Data Source holds 300 bytes, more than the 256 bytes of its field"},
        {"Data Source of 256 characters, unknown", writer::text(std::string(256, 'E')), none, no_file, 0,
         Line::None, "before"},
        {"known source, no correction file", writer::text("EPTOMS"), none, "", 0, Line::None, "before"},
        {"unknown source with a correction file", writer::text("AURAOMIX"), none, no_file, 0, Line::None,
         "before"},
        {"known source stored with its NUL reaches the correction", writer::text("N7TOMS", true), none,
         no_file, -1, Line::Other, ""},
        {"Start Year of int32", writer::text("EPTOMS"),
         [](writer::HdfDesc &s) { s.set_attr("Start Year", writer::i32(2004)); }, no_file, -1, Line::Start,
         "rdancattr: attribute Start Year holds 4 bytes, more than the 2 bytes of its field"},
        {"Start Year of uint16", writer::text("EPTOMS"),
         [](writer::HdfDesc &s) { s.set_attr("Start Year", writer::u16(2004)); }, no_file, -1, Line::Start,
         "get_NRT_data: Could not read 'Start Year' or 'Start Day' from ozone file"},
        {"Start Day missing", writer::text("AURAOMI"), [](writer::HdfDesc &s) { s.drop_attr("Start Day"); },
         no_file, -1, Line::Start, "rdancattr: SDfindattr failed for Start Day"},
        {"Start Year failing: Start Day not read", writer::text("AURAOMI"),
         [](writer::HdfDesc &s) {
             // Both attributes are removed so that ERR_MSG shows which was tried last. It names
             // Start Year; had Start Day been looked up as well, its failure would have replaced
             // the message.
             s.drop_attr("Start Year");
             s.drop_attr("Start Day");
         },
         no_file, -1, Line::Start, "rdancattr: SDfindattr failed for Start Year"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writer::HdfDesc desc = writer::nrt_file(kOzone, g, writer::TimeRange{}, grid.values, grid.qc);
        if (c.source) desc.set_attr("Data Source", *c.source);
        c.edit(desc);
        // A known text is put in first, so the cases that return 0 can show that ERR_MSG was not
        // written at all, neither by the read nor by opening and closing the file.
        std::strcpy(ERR_MSG, "before");
        OneFile f(dir.file("oz" + std::to_string(n++) + ".hdf"), desc, kOzone, c.corr);
        EXPECT_EQ(f.rc, c.rc);
        switch (c.line) {
        case Line::None: EXPECT_EQ(f.printed, ""); break;
        case Line::DataSource: EXPECT_TRUE(std::regex_match(f.printed, kDataSourceLine)) << f.printed; break;
        case Line::Start: EXPECT_TRUE(std::regex_match(f.printed, kStartLine)) << f.printed; break;
        case Line::Other:
            EXPECT_EQ(f.printed.find("src/files/nrt_reader.cpp"), std::string::npos) << f.printed;
            break;
        }
        if (c.line != Line::Other) {
            EXPECT_EQ(std::string(ERR_MSG), c.message);
        }
        if (c.rc == 0) {
            EXPECT_EQ(f.dims[0], 3);
            EXPECT_EQ(f.dims[1], 4);
            // Uncorrected: the grid as stored.
            const std::vector<unsigned char> want = stored(kOzone, grid);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), f.data.begin()));
        } else {
            expect_geometry_untouched(f.dims, f.lat, f.lon);
        }
    }
}

// resiz_anc's steps, in float: the target's position in source columns, the
// columns either side (truncation of x + 1, wrapped at both ends) and the
// fraction; a target whose columns are both present is interpolated.
struct Sample {
    // i0 is the column to the west with weight 1 - f, and k the column to the east with weight f.
    int32_t i0, k;
    float f;
};
// Adding 1 before truncating makes the cast round down for positions from -1 upward, where a bare
// cast would turn -0.1 into column 0. The fraction must be taken before i0 is wrapped. For target
// -179.5 on an axis from -179.375 in steps of 1.25, x is -0.1, k is 0, i0 is -1 and f is 0.9; i0
// then becomes the last column. Only positions from -1 to below ncols are handled.
Sample locate(float x0, float s, float target, int32_t ncols) {
    const float x = (target - x0) / s;
    int32_t k = static_cast<int32_t>(static_cast<double>(x) + 1.0);
    int32_t i0 = k - 1;
    const float f = x - static_cast<float>(i0);
    if (i0 < 0) {
        i0 = ncols - 1;
        k = 0;
    } else if (k == ncols) {
        k = 0;
    }
    return {i0, k, f};
}

TEST(ResizAnc, WorkedExampleOf288ColumnsOnto360Exact) {
    const int32_t rows = 3, nin = 288, nout = 360;
    std::vector<float> lon_in(nin), lon_out(nout);
    lon_in[0] = -179.375f;
    for (int32_t j = 1; j < nin; ++j) lon_in[j] = lon_in[j - 1] + 1.25f;
    lon_out[0] = -179.5f;
    for (int32_t j = 1; j < nout; ++j) lon_out[j] = lon_out[j - 1] + 1.0f;

    std::vector<int16_t> src(rows * nin);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < nin; ++c) src[r * nin + c] = static_cast<int16_t>(250 + 40 * r + (c * 7) % 53 - 20);
    // resiz_anc works in place: the source rows lie packed at 288 columns at the front of a buffer
    // that has room for 360, so 864 values go in and 1080 come out. The call overwrites them,
    // which is why src is kept for working out the expected values.
    std::vector<int16_t> grid(rows * nout, -1);
    std::copy(src.begin(), src.end(), grid.begin());
    std::vector<uint8_t> qc(rows * nout, 9);
    std::fill(qc.begin(), qc.begin() + rows * nin, 3);

    resiz_anc(grid.data(), qc.data(), rows, nin, nout, lon_in.data(), lon_out.data());

    const float s = lon_in[1] - lon_in[0];
    for (int32_t j = 0; j < nout; ++j) {
        const Sample p = locate(lon_in[0], s, lon_out[j], nin);
        for (int32_t r = 0; r < rows; ++r) {
            const float a = src[r * nin + p.i0], b = src[r * nin + p.k];
            // The expression follows the same float steps and the same truncation as the
            // resampling, because the comparison is exact and a reordered formula could round to a
            // different integer.
            const auto want = static_cast<int16_t>(a * (1.0f - p.f) + b * p.f);
            ASSERT_EQ(grid[r * nout + j], want) << r << "," << j;
            ASSERT_EQ(qc[r * nout + j], 0) << r << "," << j;
        }
    }
    // The two ends of the worked example, from its stated weights.
    for (int32_t r = 0; r < rows; ++r) {
        // The tolerance of 1 allows for the fraction that truncation drops. In row 0, column 0
        // holds 230 and column 287 holds 278, so the first target is 27.8 + 207 = 234.8, stored as
        // 234, and the last is 250.2 + 23 = 273.2, stored as 273.
        const float v0 = src[r * nin], v287 = src[r * nin + 287];
        EXPECT_NEAR(grid[r * nout], 0.1f * v287 + 0.9f * v0, 1.0f);
        EXPECT_NEAR(grid[r * nout + 359], 0.9f * v287 + 0.1f * v0, 1.0f);
    }
    // This checks locate itself: the first and last targets both fall in the gap between column
    // 287 and column 0, one reached from the west and the other from the east.
    const Sample first = locate(lon_in[0], s, lon_out[0], nin);
    EXPECT_EQ(first.i0, 287);
    EXPECT_EQ(first.k, 0);
    const Sample last = locate(lon_in[0], s, lon_out[359], nin);
    EXPECT_EQ(last.i0, 287);
    EXPECT_EQ(last.k, 0);
}

TEST(ResizAnc, QualityRulesOfEachPairOfColumns) {
    // Four source columns at 0, 10, 20, 30; targets at 5 (half way from column 0
    // to 1) and 10 (on column 1, f = 0).
    const float lon_in[2] = {0.0f, 10.0f};
    // There are two entries for four source columns: the resampling may use only the first
    // longitude and the step to the second, never the rest of the axis.
    const float lon_out[2] = {5.0f, 10.0f};
    struct Case {
        const char *what;
        int16_t v[4];
        uint8_t q[4];
        int16_t want[2];
        uint8_t want_q[2];
    };
    // Quality 20 marks a missing column. With both present, 100 and 201 give 150.5, stored as 150
    // with quality 0. With one missing, the other is taken whole whatever the fraction: the target
    // at 10 lies exactly on column 1, but when that is missing it gets 300 from column 2. With
    // both missing, the quality stays 20.
    const Case cases[] = {
        {"both present, any byte becomes 0", {100, 201, 300, 400}, {7, 0, 1, 0}, {150, 201}, {0, 0}},
        {"west missing", {100, 200, 300, 400}, {20, 0, 0, 0}, {200, 200}, {0, 0}},
        {"east missing; on a missing column the east one", {100, 200, 300, 400}, {0, 20, 0, 0}, {100, 300}, {0, 0}},
        {"both missing", {100, 200, 300, 400}, {20, 20, 20, 0}, {100, 200}, {20, 20}},
        {"negative values truncate toward zero", {-100, -201, 0, 0}, {0, 0, 0, 0}, {-150, -201}, {0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int16_t> grid(c.v, c.v + 4);
        std::vector<uint8_t> qc(c.q, c.q + 4);
        resiz_anc(grid.data(), qc.data(), 1, 4, 2, lon_in, lon_out);
        EXPECT_EQ(grid[0], c.want[0]);
        EXPECT_EQ(grid[1], c.want[1]);
        EXPECT_EQ(qc[0], c.want_q[0]);
        EXPECT_EQ(qc[1], c.want_q[1]);
    }
}

TEST(ResizAnc, TargetsFarEastAndWestWrapOntoTheSourceExact) {
    // One row of four columns at 0, 10, 20, 30 degrees; the axis is periodic
    // with a period of 40 degrees.
    const float lon_in[2] = {0.0f, 10.0f};
    struct Case {
        float target;
        int32_t i0, k;  // the source columns either side
        float f;
    };
    // The expected columns are written out because locate wraps by a single column only. Target
    // 1005 is at position 100.5, which is 25 turns of four columns plus 0.5, so it lies between
    // columns 0 and 1. Target -15 is at -1.5, which becomes 2.5. The largest target checks that
    // many turns still end on the right column.
    const Case cases[] = {
        {25.0f, 2, 3, 0.5f},   {-5.0f, 3, 0, 0.5f},    {35.0f, 3, 0, 0.5f},   {40.0f, 0, 1, 0.0f},
        {45.0f, 0, 1, 0.5f},   {1005.0f, 0, 1, 0.5f},  {-15.0f, 2, 3, 0.5f},  {-1000.0f, 0, 1, 0.0f},
        {-3605.0f, 3, 0, 0.5f}, {1e9f, 0, 1, 0.0f},
    };
    std::vector<float> lon_out;
    for (const auto &c : cases) lon_out.push_back(c.target);
    const int32_t nout = static_cast<int32_t>(lon_out.size());
    const int16_t src[4] = {1000, 2000, 3000, 4000};
    std::vector<int16_t> grid(nout, 0);
    std::vector<uint8_t> qc(nout, 0);
    std::copy(src, src + 4, grid.begin());
    resiz_anc(grid.data(), qc.data(), 1, 4, nout, lon_in, lon_out.data());
    for (int32_t j = 0; j < nout; ++j) {
        const Case &c = cases[j];
        SCOPED_TRACE(c.target);
        const float a = src[c.i0], b = src[c.k];
        EXPECT_EQ(grid[j], static_cast<int16_t>(a * (1.0f - c.f) + b * c.f));
        EXPECT_EQ(qc[j], 0);
    }
}

TEST(ResizAnc, TooFewColumnsOrNoRowsChangeNothing) {
    const float lon_in[2] = {0.0f, 10.0f};
    const float lon_out[3] = {0.0f, 5.0f, 10.0f};
    struct Case {
        int32_t nrows, ncols_in;
    };
    // Two source columns are the least that define a step, so 1, 0 and a negative count must
    // return before the second longitude is used. Zero or negative rows leave nothing to do. The
    // missing point at the front would be filled from its neighbour if any resampling took place.
    for (const Case c : {Case{2, 1}, Case{2, 0}, Case{2, -4}, Case{0, 3}, Case{-1, 3}}) {
        SCOPED_TRACE(std::to_string(c.nrows) + " x " + std::to_string(c.ncols_in));
        std::vector<int16_t> grid = {1, 2, 3, 4, 5, 6};
        std::vector<uint8_t> qc = {20, 1, 2, 3, 4, 5};
        resiz_anc(grid.data(), qc.data(), c.nrows, c.ncols_in, 3, lon_in, lon_out);
        EXPECT_EQ(grid, (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(qc, (std::vector<uint8_t>{20, 1, 2, 3, 4, 5}));
    }
}

// Both grids go once round the globe, 288 x 1.25 and 360 x 1 degrees, and share their rows and
// latitudes. Only the longitudes differ, which is the one difference between ozone files that is
// resampled instead of refused.
const writer::Geometry kOz288{3, 288, 1.0f, 1.25f, -1.0f, -179.375f};
const writer::Geometry kOz360{3, 360, 1.0f, 1.0f, -1.0f, -179.5f};

// file1's grid resampled onto file2's axis, as resiz_anc gives it.
void expect_resampled(Buffers &b, const Grid &g1, const writer::Geometry &onto) {
    // The expected grid comes from resiz_anc itself, so this shows that read_NRT calls it with the
    // right sizes and axes; whether the interpolation is right is left to the ResizAnc tests. The
    // source is packed at the front of a buffer of the target's size, as resiz_anc needs it.
    std::vector<int16_t> grid(static_cast<std::size_t>(onto.rows) * onto.cols, 0);
    std::vector<uint8_t> qc(grid.size(), 0);
    for (std::size_t k = 0; k < g1.values.size(); ++k) {
        grid[k] = static_cast<int16_t>(g1.values[k]);
        qc[k] = g1.qc[k];
    }
    const std::vector<float> lon_in = writer::lon_axis(g1.g), lon_out = writer::lon_axis(onto);
    resiz_anc(grid.data(), qc.data(), onto.rows, g1.g.cols, onto.cols, lon_in.data(), lon_out.data());
    EXPECT_TRUE(std::equal(grid.begin(), grid.end(), b.oz1()));
    EXPECT_TRUE(std::equal(qc.begin(), qc.end(), b.qc1.begin()));
}

std::string notice(const std::string &f1, const std::string &f2) {
    // The result is used as a regular expression, with the paths inserted as they are, so a dot in
    // a path matches any character. The spelling of the message has to stay the same as what the
    // reader prints.
    return R"(src/files/nrt_reader\.cpp, [0-9]+ - I: Detect different longitude size in ancilary data\n)"
           "   adapting file1\n     file1: " + f1 + "\n     file2: " + f2 + "\n";
}

TEST(ReadNrtOzone, File1OfOtherLongitudesIsResampledOntoFile2sAxis) {
    TempDir dir;
    const Grid g1 = make_grid(kOz288, 1), g2 = make_grid(kOz360, 2);
    const std::string f1 = dir.file("f1.hdf"), f2 = dir.file("f2.hdf");
    write_nrt(f1, kOzone, g1, "EPTOMS");
    write_nrt(f2, kOzone, g2, "EPTOMS");
    Buffers b(kOzone);
    int32_t rc = -9;
    // The list is cleared right before the read, so that its first record is the longitude buffer
    // whose contents are checked at the end.
    g_allocations.clear();
    const std::string printed = capture_stdout([&] { rc = b.read(f1, f2, 3); });
    ASSERT_EQ(rc, 0) << ERR_MSG;
    EXPECT_TRUE(std::regex_match(printed, std::regex(notice(f1, f2)))) << printed;
    expect_resampled(b, g1, kOz360);
    expect_grid(b.data2, b.qc2, kOzone, g2);
    expect_geometry(b, kOz360);
    // The axis remembered is file1's.
    ASSERT_EQ(g_allocations.size(), 1u);
    // The axis has to be kept as file1 gave it, because the caller's lon has been overwritten with
    // file2's by the time the call returns.
    const auto *remembered = static_cast<const float *>(g_allocations[0].block);
    EXPECT_EQ(std::vector<float>(remembered, remembered + 288), writer::lon_axis(kOz288));
}

TEST(ReadNrtOzone, SameLongitudesNeitherPrintNorResample) {
    TempDir dir;
    const Grid g1 = make_grid(kOz360, 1), g2 = make_grid(kOz360, 2);
    const std::string f1 = dir.file("f1.hdf"), f2 = dir.file("f2.hdf");
    write_nrt(f1, kOzone, g1, "AURAOMI");
    write_nrt(f2, kOzone, g2, "AURAOMI");
    Buffers b(kOzone);
    int32_t rc = -9;
    const std::string printed = capture_stdout([&] { rc = b.read(f1, f2, 3); });
    ASSERT_EQ(rc, 0) << ERR_MSG;
    EXPECT_EQ(printed, "");
    expect_grid(b.data1, b.qc1, kOzone, g1);
    expect_grid(b.data2, b.qc2, kOzone, g2);
}

TEST(ReadNrtOzone, ReadFlagTwoNeverResamplesWithTheAxisOfAnEarlierCall) {
    TempDir dir;
    const Grid g1 = make_grid(kOz288, 1), g2 = make_grid(kOz360, 2);
    const std::string f1 = dir.file("f1.hdf"), f2 = dir.file("f2.hdf");
    write_nrt(f1, kOzone, g1, "EPTOMS");
    write_nrt(f2, kOzone, g2, "EPTOMS");
    Buffers b(kOzone);
    // This first call leaves file1's 288 longitudes remembered, and they differ from the 360 of
    // file2. A later call that compared the axes without regard to the flag would take that for a
    // reason to resample.
    ASSERT_EQ(b.read(f1, f2, 1), 0) << ERR_MSG;
    expect_geometry(b, kOz288);
    // Twice file2 alone: file1's grid is left as read, never resampled (once,
    // and then again as if it still had 288 columns).
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        int32_t rc = -9;
        const std::string printed = capture_stdout([&] { rc = b.read(f1, f2, 2); });
        ASSERT_EQ(rc, 0) << ERR_MSG;
        EXPECT_EQ(printed, "");
        expect_grid(b.data1, b.qc1, kOzone, g1);
        expect_grid(b.data2, b.qc2, kOzone, g2);
        expect_geometry(b, kOz360);
    }
}

TEST(ReadNrtOzone, FilesOfOtherRowCountsAreRefused) {
    TempDir dir;
    struct Case {
        writer::Geometry g1, g2;
    };
    const writer::Geometry oz4x360{4, 360, 1.0f, 1.0f, -1.5f, -179.5f};
    int n = 0;
    // The first pair differs in longitudes as well as rows, the second in rows alone, so the
    // refusal does not depend on whether resampling would be needed. Nothing may be printed, which
    // means the rows are compared before the notice about adapting file1.
    for (const Case &c : {Case{kOz288, oz4x360}, Case{kOz360, oz4x360}}) {
        SCOPED_TRACE(c.g1.cols);
        const std::string f1 = dir.file("a" + std::to_string(n) + ".hdf");
        const std::string f2 = dir.file("b" + std::to_string(n++) + ".hdf");
        write_nrt(f1, kOzone, make_grid(c.g1, 1), "EPTOMS");
        write_nrt(f2, kOzone, make_grid(c.g2, 2), "EPTOMS");
        Buffers b(kOzone);
        int32_t rc = -9;
        const std::string printed = capture_stdout([&] { rc = b.read(f1, f2, 3); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(std::string(ERR_MSG), "read_NRT: ozone files " + f1 + " and " + f2 + " differ in rows (3 and 4)");
        expect_geometry_untouched(b.dims, b.lat, b.lon);
    }
}

}  // namespace
