// Low-level HDF access: openHDF, closeHDF, rdancattr, the bounded read_attr,
// rdlatlon, check_grid_shape and get_refs.
#include <hdf/mfhdf.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "files/hdf_session.hpp"
#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

namespace {

using testsupport::TempDir;

// Copies the shared ERR_MSG buffer at the moment of the call, so it must be read before the next
// library call that may write there. Tests that expect no message first put "before" in the buffer
// and check that it is still there.
std::string err() { return std::string(ERR_MSG); }

// A file with the four grid attributes of g and one small data set.
writer::HdfDesc small_file(const writer::Geometry &g) {
    writer::HdfDesc desc;
    writer::add_geometry_attrs(desc, g);
    // The data set stays 2 x 2 whatever grid g describes. That is enough here because rdlatlon is
    // given its dims by the tests and works from the attributes alone.
    desc.datasets.push_back(writer::grid_f32("press", 2, 2, {1, 2, 3, 4}));
    return desc;
}

// A netCDF classic file with no dimension, attribute or variable: the SD
// interface opens it, the H interface does not.
void write_empty_netcdf(const std::string &path) {
    // The bytes not listed are zero. A classic header is a 4-byte magic, a 4-byte record count and
    // three lists of 8 bytes each when absent: 4 + 4 + 3 * 8 = 32, so this is a complete file with
    // nothing in it.
    const unsigned char bytes[32] = {'C', 'D', 'F', 1};
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

// Both identifiers start at -7, so a value of 0 or more can only have been written by openHDF.
// Each is then used through its own interface before closeHDF ends them.
TEST(OpenHdf, OpensBothInterfacesAndClosesThem) {
    TempDir dir;
    const std::string path = dir.file("a.hdf");
    writer::write_hdf(path, small_file(writer::geometry_1deg()));
    int32_t sdfid = -7, fid = -7;
    ASSERT_EQ(openHDF(path.c_str(), &sdfid, &fid), 0);
    EXPECT_GE(sdfid, 0);
    EXPECT_GE(fid, 0);
    EXPECT_GE(SDnametoindex(sdfid, "press"), 0);  // SD access works
    EXPECT_EQ(Vfind(fid, "none"), 0);              // V access works
    EXPECT_EQ(closeHDF(sdfid, fid), 0);
}

// The three files stop openHDF at different points: the missing file and the text file at SDstart,
// the empty netCDF file only at Hopen, after SDstart has succeeded.
TEST(OpenHdf, FailuresWriteTheirMessageAndLeaveTheOutputs) {
    TempDir dir;
    const std::string text = dir.file("text.hdf");
    std::ofstream(text) << "not an HDF file\n";
    const std::string netcdf = dir.file("classic.nc");
    write_empty_netcdf(netcdf);
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {dir.file("missing.hdf"), "openHDF: Cannot open file -- SDstart failed on " + dir.file("missing.hdf")},
        {text, "openHDF: Cannot open file -- SDstart failed on " + text},
        {netcdf, "openHDF: Cannot open file -- Hopen failed on " + netcdf},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Start values no call would plausibly give. In the netCDF case an SD identifier already
        // exists when Hopen fails, and it still must not reach the caller: the outputs are written
        // only once both opens have succeeded.
        int32_t sdfid = 1234, fid = 5678;
        EXPECT_EQ(openHDF(c.path.c_str(), &sdfid, &fid), -1);
        EXPECT_EQ(err(), c.message);
        EXPECT_EQ(sdfid, 1234);
        EXPECT_EQ(fid, 5678);
    }
}

// closeHDF goes on after a failed step and prints one line to stderr for each failure. Its return
// value comes from the last step alone, so a caller can get 0 although an earlier step failed.
TEST(CloseHdf, EveryStepRunsAndTheResultIsHcloses) {
    TempDir dir;
    const std::string path = dir.file("a.hdf");
    writer::write_hdf(path, small_file(writer::geometry_1deg()));

    // The V interface already ended: Vfinish fails, SDend and Hclose still run.
    int32_t sdfid = -1, fid = -1;
    ASSERT_EQ(openHDF(path.c_str(), &sdfid, &fid), 0);
    // Ends the V interface ahead of closeHDF, which makes its own Vfinish the one step that fails.
    ASSERT_EQ(Vfinish(fid), 0);
    int32_t rc = -9;
    std::string printed = testsupport::capture_stderr([&] { rc = closeHDF(sdfid, fid); });
    // The result is 0 despite the failed Vfinish, because Hclose succeeded.
    EXPECT_EQ(rc, 0);
    EXPECT_NE(printed.find("closing V file"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("closing SDS"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("closing H file"), std::string::npos) << printed;
    // The SD access has ended too.
    EXPECT_LT(SDnametoindex(sdfid, "press"), 0);

    // Identifiers of nothing: all three steps fail and report.
    printed = testsupport::capture_stderr([&] { rc = closeHDF(-1, -1); });
    // Here Hclose fails as well, so the result turns negative.
    EXPECT_LT(rc, 0);
    for (const char *line : {"closing V file", "closing SDS", "closing H file"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << " in " << printed;
}

TEST(CloseHdf, ReportsHdfsAccountOfTheFailureNotTheSystemsErrno) {
    // errno from something unrelated: closeHDF's lines must not repeat it.
    errno = EDOM;
    int32_t rc = 0;
    const std::string printed = testsupport::capture_stderr([&] { rc = closeHDF(-1, -1); });
    EXPECT_LT(rc, 0);
    // strerror(EDOM) is the text perror would have added, so finding it would mean the lines were
    // built from errno and not from HDF's error stack.
    EXPECT_EQ(printed.find(std::strerror(EDOM)), std::string::npos) << printed;
    // One line per failed step, "<step>: <text>", the text not empty.
    const std::regex lines("closing V file: [^\n]+\nclosing SDS: [^\n]+\nclosing H file: [^\n]+\n");
    // regex_match must cover the whole text, so this also fixes the order of the steps (V, SDS, H)
    // and rules out further lines.
    EXPECT_TRUE(std::regex_match(printed, lines)) << printed;
}

// Holds one open file whose attributes differ in type and size, for the unbounded rdancattr and
// the bounded read_attr. SetUp writes and opens it and TearDown closes it; dir_ is destroyed only
// after TearDown, so the file is closed before its directory object goes.
class AttrFile : public ::testing::Test {
protected:
    void SetUp() override {
        writer::HdfDesc desc = small_file(writer::geometry_1deg());
        desc.set_attr("Start Year", writer::i16(2004));
        desc.set_attr("Start Millisec", writer::i32(43200000));
        desc.set_attr("Data Source", writer::text("EPTOMS"));
        desc.set_attr("Pair", writer::values(writer::Type::Float32, std::vector<float>{1.5f, -2.5f}));
        desc.set_attr("Wide", writer::f64(0.25));
        // 300 characters, more than the 256-byte field the test reads it into.
        desc.set_attr("Long Text", writer::text(std::string(300, 'q')));
        // Exactly 256 characters: the largest text that a 256-byte field takes, with no byte left
        // for a NUL.
        desc.set_attr("Field Text", writer::text(std::string(256, 'r')));
        path_ = dir_.file("attrs.hdf");
        writer::write_hdf(path_, desc);
        // A failed assertion here skips the test body, but TearDown still runs. closeHDF then gets
        // -1 for both identifiers, which only makes its steps fail and report.
        ASSERT_EQ(openHDF(path_.c_str(), &sdfid_, &fid_), 0);
    }
    void TearDown() override { closeHDF(sdfid_, fid_); }

    TempDir dir_;
    std::string path_;
    int32_t sdfid_ = -1, fid_ = -1;
};

// The results 22, 24, 4 and 5 are HDF4's number types for int16, int32, char8 and float32.
// rdancattr is not told the size of the buffer, so the caller must provide room for the whole
// attribute.
TEST_F(AttrFile, RdancattrCopiesTheWholeValueAndReturnsItsType) {
    unsigned char buf[16];
    // The filler shows where the copy ended: a byte that is still 'x' was not written.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(rdancattr(sdfid_, "Start Year", buf), 22);
    // The bytes are copied into a typed variable because buf is a plain byte array with no
    // promised alignment for wider types.
    int16_t year;
    std::memcpy(&year, buf, 2);
    EXPECT_EQ(year, 2004);
    // An int16 takes bytes 0 and 1, so byte 2 must still hold the filler.
    EXPECT_EQ(buf[2], 'x');

    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(rdancattr(sdfid_, "Start Millisec", buf), 24);
    int32_t msec;
    std::memcpy(&msec, buf, 4);
    EXPECT_EQ(msec, 43200000);

    // A text comes back as stored, with no NUL added.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(rdancattr(sdfid_, "Data Source", buf), 4);
    // Seven bytes are compared for a six-character text. The seventh is still the filler, so a
    // caller who wants a C string must end it himself.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 7), "EPTOMSx");

    // Every value of a multi-value attribute.
    float pair[3] = {9, 9, 9};
    EXPECT_EQ(rdancattr(sdfid_, "Pair", pair), 5);
    EXPECT_EQ(pair[0], 1.5f);
    EXPECT_EQ(pair[1], -2.5f);
    // Two float32 values fill 8 bytes; the third element lies past them and keeps its 9.
    EXPECT_EQ(pair[2], 9.0f);
}

TEST_F(AttrFile, MissingAttributeFailsWithTheSdfindattrMessage) {
    unsigned char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(rdancattr(sdfid_, "Latitude Steps", buf), -1);
    EXPECT_EQ(err(), "rdancattr: SDfindattr failed for Latitude Steps");
    // read_attr reports under the name rdancattr too, so the message does not tell which of the
    // two was called.
    EXPECT_EQ(getanc::files::read_attr(sdfid_, "End Day", buf, sizeof buf), -1);
    EXPECT_EQ(err(), "rdancattr: SDfindattr failed for End Day");
    // Neither failed call touched the buffer.
    EXPECT_EQ(buf[0], 'x');
}

// read_attr compares the attribute's full size with the field before it copies. It refuses an
// attribute that is too large and does not cut it short.
TEST_F(AttrFile, ReadAttrRefusesWhatDoesNotFitItsField) {
    struct Case {
        const char *name;
        std::size_t size;
        int32_t type;     // -1: refused
        int bytes;        // the attribute's size, in the refusal
    };
    // Pair is two float32 values, 8 bytes: a field of 4 is refused with 8 in the message, a field
    // of 8 is filled and gives type 5. Field Text shows the limit is inclusive, 256 bytes into
    // 256.
    const Case cases[] = {
        {"Start Year", 2, 22, 0},   {"Start Year", 1, -1, 2},   {"Start Millisec", 2, -1, 4},
        {"Pair", 4, -1, 8},         {"Pair", 8, 5, 0},          {"Wide", 4, -1, 8},
        {"Long Text", 256, -1, 300}, {"Field Text", 256, 4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " into " + std::to_string(c.size));
        // Eight guard bytes follow the field, so a write past its end lands in the vector and is
        // seen by the last loop.
        std::vector<unsigned char> buf(c.size + 8, 0xAB);
        std::strcpy(ERR_MSG, "before");
        EXPECT_EQ(getanc::files::read_attr(sdfid_, c.name, buf.data(), c.size), c.type);
        if (c.type < 0) {
            EXPECT_EQ(err(), "rdancattr: attribute " + std::string(c.name) + " holds " +
                                 std::to_string(c.bytes) + " bytes, more than the " +
                                 std::to_string(c.size) + " bytes of its field");
            // A refusal copies nothing, not even the part that would have fitted.
            for (unsigned char b : buf) EXPECT_EQ(b, 0xAB);
        } else {
            EXPECT_EQ(err(), "before");
            EXPECT_NE(buf[0], 0xAB);
        }
        for (std::size_t k = c.size; k < buf.size(); ++k) EXPECT_EQ(buf[k], 0xAB) << k;
    }
}

// Both limits are inclusive: 721 x 1441 passes, while 722 rows or 1442 columns fail, as does a
// single row or column. The message lists as many sizes as the rank says, so rank 1 gives "10" and
// rank 3 gives "2 x 3 x 4".
TEST(CheckGridShape, AcceptsRankTwoWithinTheCacheLimits) {
    struct Case {
        int32_t rank;
        std::vector<int32_t> sizes;
        bool ok;
        const char *message;
    };
    const Case cases[] = {
        {2, {2, 2}, true, ""},
        {2, {721, 1441}, true, ""},
        {2, {722, 10}, false, "op: data set d of rank 2 and sizes 722 x 10 is not a grid of 2 to 721 rows and 2 to 1441 columns"},
        {2, {10, 1442}, false, "op: data set d of rank 2 and sizes 10 x 1442 is not a grid of 2 to 721 rows and 2 to 1441 columns"},
        {2, {1, 10}, false, "op: data set d of rank 2 and sizes 1 x 10 is not a grid of 2 to 721 rows and 2 to 1441 columns"},
        {2, {10, 1}, false, "op: data set d of rank 2 and sizes 10 x 1 is not a grid of 2 to 721 rows and 2 to 1441 columns"},
        {2, {-3, 10}, false, "op: data set d of rank 2 and sizes -3 x 10 is not a grid of 2 to 721 rows and 2 to 1441 columns"},
        {1, {10}, false, "op: data set d of rank 1 and sizes 10 is not a grid of 2 to 721 rows and 2 to 1441 columns"},
        {3, {2, 3, 4}, false, "op: data set d of rank 3 and sizes 2 x 3 x 4 is not a grid of 2 to 721 rows and 2 to 1441 columns"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::strcpy(ERR_MSG, "before");
        std::vector<int32_t> sizes = c.sizes;
        // Pads the sizes to the full length of an HDF size array, as a caller that fills it
        // through SDgetinfo would have. The zeros past the rank must not show in the message.
        sizes.resize(H4_MAX_VAR_DIMS, 0);
        EXPECT_EQ(getanc::files::check_grid_shape("op", "d", c.rank, sizes.data()), c.ok);
        EXPECT_EQ(err(), c.ok ? "before" : c.message);
    }
}

// Latitudes from the south end and longitudes from the west end, each element
// formed in float from the previous.
std::vector<float> float_lat(int32_t rows, float sw, float step) {
    // Row 0 is the northernmost, so the south-west latitude goes into the last row and the sum
    // runs upwards. At least one row is needed, since rows - 1 is used as an index.
    std::vector<float> lat(rows);
    lat[rows - 1] = sw;
    // Repeated addition rounds at each step, and sw + k * step could differ in the last bits. The
    // tests compare exactly, so the sum must be formed this way, in float.
    for (int32_t i = rows - 2; i >= 0; --i) lat[i] = lat[i + 1] + step;
    return lat;
}
// Column 0 is the westernmost and the sum runs eastwards; at least one column is needed.
std::vector<float> float_lon(int32_t cols, float sw, float step) {
    std::vector<float> lon(cols);
    lon[0] = sw;
    for (int32_t j = 1; j < cols; ++j) lon[j] = lon[j - 1] + step;
    return lon;
}

// Quarter degrees are exact in binary, so the far ends can be stated outright: -90 + 720 * 0.25 =
// 90 and -179.875 + 1439 * 0.25 = 179.875.
TEST(Rdlatlon, QuarterDegreeAxesExact) {
    TempDir dir;
    const std::string path = dir.file("q.hdf");
    writer::write_hdf(path, small_file(writer::geometry_quarter()));
    getanc::files::HdfFile file(path.c_str());
    ASSERT_TRUE(file.ok());
    // Rows first, then columns.
    const int32_t dims[2] = {721, 1440};
    std::vector<float> lat(MAX_GRID_ROWS, -999.0f), lon(MAX_GRID_COLS, -999.0f);
    ASSERT_EQ(rdlatlon(file.sdfid(), dims, lat.data(), lon.data()), 0);
    EXPECT_EQ(lat[720], -90.0f);
    EXPECT_EQ(lat[360], 0.0f);
    EXPECT_EQ(lat[0], 90.0f);
    EXPECT_EQ(lon[0], -179.875f);
    EXPECT_EQ(lon[1439], 179.875f);
    EXPECT_EQ(std::vector<float>(lat.begin(), lat.begin() + 721), float_lat(721, -90.0f, 0.25f));
    EXPECT_EQ(std::vector<float>(lon.begin(), lon.begin() + 1440), float_lon(1440, -179.875f, 0.25f));
    // The element just past the 1440 columns keeps its filler: rdlatlon writes as many elements as
    // dims asks for and leaves the rest of the larger array alone.
    EXPECT_EQ(lon[1440], -999.0f);
}

TEST(Rdlatlon, OddStepsSumInFloatExact) {
    TempDir dir;
    const std::string path = dir.file("odd.hdf");
    // After the rows and columns come the latitude step, the longitude step, and the south-west
    // latitude and longitude. Neither 0.1 nor 0.3 is exact in binary, so a sum kept in double, or
    // a product, could miss these values in the last bits.
    writer::Geometry g{7, 9, 0.1f, 0.3f, -0.35f, 10.05f};
    writer::write_hdf(path, small_file(g));
    getanc::files::HdfFile file(path.c_str());
    ASSERT_TRUE(file.ok());
    const int32_t dims[2] = {7, 9};
    std::vector<float> lat(7), lon(9);
    ASSERT_EQ(rdlatlon(file.sdfid(), dims, lat.data(), lon.data()), 0);
    EXPECT_EQ(lat, float_lat(7, -0.35f, 0.1f));
    EXPECT_EQ(lon, float_lon(9, 10.05f, 0.3f));
}

// The two axes are filled independently. With dims of -2 and 2 the latitudes stay untouched while
// the longitudes become -179.5 and -178.5, and the call still returns 0. An empty or negative size
// is thus not reported as an error by rdlatlon.
TEST(Rdlatlon, OneRowOrColumnSetsOnlyTheFirstAndNoneSetsNothing) {
    TempDir dir;
    const std::string path = dir.file("a.hdf");
    writer::write_hdf(path, small_file(writer::geometry_1deg()));
    getanc::files::HdfFile file(path.c_str());
    ASSERT_TRUE(file.ok());
    struct Case {
        int32_t dims[2];
        std::array<float, 3> lat, lon;
    };
    const float u = -999.0f;
    const Case cases[] = {
        {{1, 1}, {-89.5f, u, u}, {-179.5f, u, u}},
        {{1, 3}, {-89.5f, u, u}, {-179.5f, -178.5f, -177.5f}},
        {{0, 0}, {u, u, u}, {u, u, u}},
        {{-2, 2}, {u, u, u}, {-179.5f, -178.5f, u}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.dims[0]) + " x " + std::to_string(c.dims[1]));
        std::array<float, 3> lat = {u, u, u}, lon = {u, u, u};
        EXPECT_EQ(rdlatlon(file.sdfid(), c.dims, lat.data(), lon.data()), 0);
        EXPECT_EQ(lat, c.lat);
        EXPECT_EQ(lon, c.lon);
    }
}

// All four attributes must be readable before either axis is written. A longitude attribute that
// fails leaves the latitudes untouched too, so a caller never gets one new axis beside an old one.
TEST(Rdlatlon, UnreadableAttributeLeavesBothAxes) {
    const char *names[] = {"Latitude Step", "Longitude Step", "SW Point Latitude", "SW Point Longitude"};
    struct Case {
        const char *name;
        std::optional<writer::Value> value;  // empty: attribute left out
        std::string message;
    };
    std::vector<Case> cases;
    for (const char *n : names) {
        cases.push_back({n, std::nullopt, std::string("rdancattr: SDfindattr failed for ") + n});
    }
    // The value itself would do as a step, but as a float64 it takes 8 bytes and the field is a
    // 4-byte float: size decides, and nothing is converted.
    cases.push_back({"Longitude Step", writer::f64(1.0),
                     "rdancattr: attribute Longitude Step holds 8 bytes, more than the 4 bytes of its field"});
    // Two float32 values also make 8 bytes; the first is not taken in place of the whole.
    cases.push_back({"SW Point Latitude", writer::values(writer::Type::Float32, std::vector<float>{1, 2}),
                     "rdancattr: attribute SW Point Latitude holds 8 bytes, more than the 4 bytes of its field"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        const std::string path = dir.file("a.hdf");
        writer::HdfDesc desc = small_file(writer::geometry_1deg());
        if (c.value) desc.set_attr(c.name, *c.value);
        else desc.drop_attr(c.name);
        writer::write_hdf(path, desc);
        // Declared after dir, so it is destroyed first: the file is closed before its directory
        // object goes, in each round of the loop.
        getanc::files::HdfFile file(path.c_str());
        ASSERT_TRUE(file.ok());
        const int32_t dims[2] = {180, 360};
        std::vector<float> lat(MAX_GRID_ROWS, 7.0f), lon(MAX_GRID_COLS, 8.0f);
        EXPECT_EQ(rdlatlon(file.sdfid(), dims, lat.data(), lon.data()), -1);
        EXPECT_EQ(err(), c.message);
        EXPECT_EQ(lat, std::vector<float>(MAX_GRID_ROWS, 7.0f));
        EXPECT_EQ(lon, std::vector<float>(MAX_GRID_COLS, 8.0f));
    }
}

// A file of data sets and one vgroup "Group" whose members the test chooses.
class RefsFile : public ::testing::Test {
protected:
    // Each test calls this with its own description, which is why it is not SetUp. A failed
    // assertion here returns from open only; the test body goes on after it.
    void open(const writer::HdfDesc &desc) {
        path_ = dir_.file("refs.hdf");
        writer::write_hdf(path_, desc);
        ASSERT_EQ(openHDF(path_.c_str(), &sdfid_, &fid_), 0);
        vg_ref_ = Vfind(fid_, "Group");
        ASSERT_GT(vg_ref_, 0);
    }
    void TearDown() override {
        // fid_ is negative when nothing was opened, or when a test has closed the file itself and
        // set it back to -1.
        if (fid_ >= 0) closeHDF(sdfid_, fid_);
    }
    std::string name_of(int32_t sds) {
        char name[H4_MAX_NC_NAME + 1] = {};
        int32_t rank, sizes[H4_MAX_VAR_DIMS], type, nattrs;
        // An identifier that is not open gives a text no data set here bears, so a wrong result
        // shows up as a readable mismatch of names.
        if (SDgetinfo(sds, name, &rank, sizes, &type, &nattrs) < 0) return "(invalid)";
        return name;
    }
    // k is the data set's index in desc.datasets. as_sd picks the tag of the vgroup's entry:
    // DFTAG_SD when true, DFTAG_NDG otherwise.
    static writer::Member ds(std::size_t k, bool as_sd = false) {
        writer::Member m;
        m.dataset = k;
        m.as_sd = as_sd;
        return m;
    }
    static writer::Member vdata(const std::string &name) {
        writer::Member m;
        m.kind = writer::Member::Kind::Vdata;
        m.vdata_name = name;
        return m;
    }

    TempDir dir_;
    std::string path_;
    int32_t sdfid_ = -1, fid_ = -1, vg_ref_ = -1;
};

// get_refs goes through the members in order. Data sets are matched by name, so id1 is beta and
// id2 alpha although alpha comes first in the vgroup. Each vdata replaces the reference of the one
// before, which leaves that of "last".
TEST_F(RefsFile, WalksDataSetsOfBothTagsAndVdata) {
    writer::HdfDesc desc;
    desc.datasets.push_back(writer::grid_f32("alpha", 2, 3, std::vector<float>(6, 1)));
    desc.datasets.push_back(writer::grid_f32("beta", 4, 5, std::vector<float>(20, 2)));
    // 2 * 3 * 4 values of two bytes each make the 48 bytes. Its rank of 3 is there to show that no
    // third size is copied out.
    writer::Dataset cube{"cube", writer::Type::Int16, {2, 3, 4}, std::vector<unsigned char>(48, 0)};
    desc.datasets.push_back(cube);
    desc.vgroups.push_back({"Group", {ds(0), vdata("first"), ds(1, true), vdata("last"), ds(2)}});
    open(desc);
    const int32_t last_vdata = VSfind(fid_, "last");
    ASSERT_GT(last_vdata, 0);

    int32_t vdata_ref = -5, id1 = -5, id2 = -5;
    int32_t dims[4] = {-5, -5, -5, -5};
    ASSERT_EQ(get_refs(fid_, sdfid_, vg_ref_, "beta", "alpha", &vdata_ref, &id1, &id2, dims), 0);
    EXPECT_EQ(vdata_ref, last_vdata);
    EXPECT_EQ(name_of(id1), "beta");   // a DFTAG_SD member
    EXPECT_EQ(name_of(id2), "alpha");  // a DFTAG_NDG member
    // The sizes of the last data set described, two of them only.
    EXPECT_EQ(dims[0], 2);
    EXPECT_EQ(dims[1], 3);
    // The fillers survive although cube has a third size of 4, so an array of two elements is
    // enough for a caller.
    EXPECT_EQ(dims[2], -5);
    EXPECT_EQ(dims[3], -5);
    // The identifiers handed out are still open, and the caller has to end each of them.
    SDendaccess(id1);
    SDendaccess(id2);
}

// A walk that meets no data set still returns 0. A caller must preset the identifiers and look at
// them afterwards, since the result does not tell that the names were not found.
TEST_F(RefsFile, OnlyVdataMembersWriteOnlyVdataRef) {
    writer::HdfDesc desc;
    desc.datasets.push_back(writer::grid_f32("alpha", 2, 3, std::vector<float>(6, 1)));
    desc.vgroups.push_back({"Group", {vdata("v1"), vdata("v2")}});
    open(desc);
    int32_t vdata_ref = -5, id1 = -5, id2 = -5;
    int32_t dims[2] = {-5, -5};
    ASSERT_EQ(get_refs(fid_, sdfid_, vg_ref_, "alpha", "beta", &vdata_ref, &id1, &id2, dims), 0);
    EXPECT_EQ(vdata_ref, VSfind(fid_, "v2"));
    EXPECT_EQ(id1, -5);
    EXPECT_EQ(id2, -5);
    EXPECT_EQ(dims[0], -5);
    EXPECT_EQ(dims[1], -5);
}

// A data set is tried against the first name, and against the second only if that did not match,
// so with equal names id2 is never set. No vdata is in the vgroup, so vdata_ref keeps its start
// value.
TEST_F(RefsFile, EqualNamesSetOnlyTheFirstIdentifier) {
    writer::HdfDesc desc;
    desc.datasets.push_back(writer::grid_f32("alpha", 2, 3, std::vector<float>(6, 1)));
    desc.vgroups.push_back({"Group", {ds(0)}});
    open(desc);
    int32_t vdata_ref = -5, id1 = -5, id2 = -5;
    int32_t dims[2] = {-5, -5};
    ASSERT_EQ(get_refs(fid_, sdfid_, vg_ref_, "alpha", "alpha", &vdata_ref, &id1, &id2, dims), 0);
    EXPECT_EQ(name_of(id1), "alpha");
    EXPECT_EQ(id2, -5);
    EXPECT_EQ(vdata_ref, -5);
    EXPECT_EQ(dims[0], 2);
    EXPECT_EQ(dims[1], 3);
    SDendaccess(id1);
}

TEST_F(RefsFile, AVgroupOfTwoHundredFiftyFiveDataSetsStaysInItsList) {
    writer::HdfDesc desc;
    writer::Vgroup group{"Group", {}};
    for (int k = 0; k < 255; ++k) {
        // Odd members are entered as DFTAG_SD and even ones as DFTAG_NDG, so the long list mixes
        // both tags.
        desc.datasets.push_back(writer::grid_u8("d" + std::to_string(k), 2, 2, {1, 2, 3, 4}));
        group.members.push_back(ds(static_cast<std::size_t>(k), k % 2 == 1));
    }
    // Only the last data set is 1 x 4, the same four bytes in another shape. The dims of 1 and 4
    // checked below therefore prove that the walk reached member 255.
    desc.datasets.back().dims = {1, 4};
    desc.vgroups.push_back(group);
    open(desc);
    int32_t vdata_ref = -5, id1 = -5, id2 = -5;
    int32_t dims[2] = {-5, -5};
    ASSERT_EQ(get_refs(fid_, sdfid_, vg_ref_, "d254", "d30", &vdata_ref, &id1, &id2, dims), 0);
    EXPECT_EQ(name_of(id1), "d254");
    EXPECT_EQ(name_of(id2), "d30");
    EXPECT_EQ(dims[0], 1);
    EXPECT_EQ(dims[1], 4);
    SDendaccess(id1);
    SDendaccess(id2);
}

TEST_F(RefsFile, AWalkThatFailsMidwayHandsNothingOut) {
    writer::HdfDesc desc;
    desc.datasets.push_back(writer::grid_f32("alpha", 2, 3, std::vector<float>(6, 1)));
    desc.datasets.push_back(writer::grid_f32("beta", 4, 5, std::vector<float>(20, 2)));
    desc.vgroups.push_back({"Group", {ds(0), ds(1)}});
    // open() is not used, because the file has to be altered between being written and being
    // opened for reading.
    path_ = dir_.file("refs.hdf");
    writer::write_hdf(path_, desc);
    {
        // A third member of tag DFTAG_NDG whose reference names no data set.
        const int32_t h = Hopen(path_.c_str(), DFACC_WRITE, 0);
        ASSERT_GE(h, 0);
        ASSERT_GE(Vstart(h), 0);
        const int32_t ref = Vfind(h, "Group");
        ASSERT_GT(ref, 0);
        const int32_t vg = Vattach(h, ref, "w");
        ASSERT_GE(vg, 0);
        ASSERT_GE(Vaddtagref(vg, DFTAG_NDG, 9999), 0);
        // Detaching writes the changed vgroup to the file, so it must come before Vend and Hclose;
        // otherwise the added member could be lost.
        Vdetach(vg);
        Vend(h);
        Hclose(h);
    }
    ASSERT_EQ(openHDF(path_.c_str(), &sdfid_, &fid_), 0);
    vg_ref_ = Vfind(fid_, "Group");
    ASSERT_GT(vg_ref_, 0);
    int32_t vdata_ref = -5, id1 = -5, id2 = -5;
    int32_t dims[2] = {-5, -5};
    // alpha and beta are selected before the third member fails: neither
    // identifier is handed out.
    EXPECT_EQ(get_refs(fid_, sdfid_, vg_ref_, "alpha", "beta", &vdata_ref, &id1, &id2, dims), -1);
    // Both names had been found by then. The identifiers go to the caller only when the whole walk
    // succeeds, so after -1 there is nothing for him to end.
    EXPECT_EQ(id1, -5);
    EXPECT_EQ(id2, -5);
    // The file closes cleanly and the walk can be made again.
    EXPECT_EQ(get_refs(fid_, sdfid_, vg_ref_, "alpha", "beta", &vdata_ref, &id1, &id2, dims), -1);
    // closeHDF returns the result of Hclose, which fails while access to an element is still
    // attached. The 0 shows that the two failed walks left none behind.
    EXPECT_EQ(closeHDF(sdfid_, fid_), 0);
    // Keeps TearDown from closing the same identifiers again.
    fid_ = -1;
}

TEST_F(RefsFile, AVgroupThatCannotBeAttachedFails) {
    writer::HdfDesc desc;
    desc.datasets.push_back(writer::grid_f32("alpha", 2, 3, std::vector<float>(6, 1)));
    desc.vgroups.push_back({"Group", {ds(0)}});
    open(desc);
    int32_t vdata_ref = -5, id1 = -5, id2 = -5;
    int32_t dims[2] = {-5, -5};
    // No vgroup has this reference, so the walk never starts and the outputs keep their start
    // values.
    EXPECT_EQ(get_refs(fid_, sdfid_, vg_ref_ + 1000, "alpha", "beta", &vdata_ref, &id1, &id2, dims), -1);
    EXPECT_EQ(id1, -5);
    EXPECT_EQ(dims[0], -5);
}

}  // namespace
