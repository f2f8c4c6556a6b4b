// Repeated near-real-time requests: the file choice of a request is taken
// again for the same parameter, date and names only while the time-range
// table is as it was, and names are compared by their contents, not by where
// the caller keeps them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"
#include "time_ranges.hpp"
#include "writer.hpp"

namespace {

constexpr int16_t kYear = 2004;
constexpr int16_t kDay = 10;
constexpr int16_t kPress = 2;

// A press file of one value everywhere, analysis at `hour`.
void write_press(const std::string &path, int hour, float value) {
    const writer::Geometry g = writer::geometry_1deg();
    const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
    writer::write_hdf(path, writer::nrt_file(kPress, g, testsupport::snapshot(kYear, kDay, hour),
                                             std::vector<float>(n, value),
                                             std::vector<uint8_t>(n, 0)));
}

struct Result {
    int32_t rc;
    float value;
    std::string printed;
};

Result request(const char *f1, const char *f2, const char *f3, int hour) {
    const float lat = 10.0f;
    const float lon = 20.0f;
    Result r{0, 0.0f, ""};
    float uncert = 0.0f;
    int16_t qc = 0;
    r.printed = testsupport::capture_stdout([&] {
        r.rc = get_ancillary(&lat, &lon, 1, kYear, kDay, kDay, hour * 3600 * 1000, f1, f2, f3, "",
                             kPress, &r.value, &uncert, &qc);
    });
    return r;
}

TEST(RepeatedRequest, FileChoiceFollowsTheTimeRangeTable) {
    testsupport::TempDir dir;
    const std::string f[3] = {dir.file("a0.hdf"), dir.file("a1.hdf"), dir.file("a2.hdf")};
    for (int k = 0; k < 3; ++k) write_press(f[k], 6 * k, 1000.0f + 10.0f * static_cast<float>(k));

    // 3 h: halfway between the first two analyses, both in range.
    for (int repeat = 0; repeat < 3; ++repeat) {
        SCOPED_TRACE(repeat);
        const Result r = request(f[0].c_str(), f[1].c_str(), f[2].c_str(), 3);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.value, 1005.0f);
    }

    // Twelve other files push the three names out of the table; the files are
    // then rewritten with later analyses (6, 12 and 18 h). The same request
    // reads their time ranges again and now lies before the first file.
    for (int k = 0; k < 12; ++k) {
        const std::string other = dir.file("other" + std::to_string(k) + ".hdf");
        write_press(other, 0, 1000.0f);
        double start = 0;
        double end = 0;
        ASSERT_EQ(anc_get_time(other.c_str(), &start, &end), 0);
    }
    for (int k = 0; k < 3; ++k) write_press(f[k], 6 + 6 * k, 1000.0f);
    const Result late = request(f[0].c_str(), f[1].c_str(), f[2].c_str(), 3);
    EXPECT_EQ(late.rc, -1);
    EXPECT_NE(late.printed.find("is less than"), std::string::npos) << late.printed;
    EXPECT_NE(late.printed.find(f[0]), std::string::npos) << late.printed;
}

TEST(RepeatedRequest, NamesAreComparedByTheirContents) {
    testsupport::TempDir dir;
    std::string a[3];
    std::string b[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = dir.file("a" + std::to_string(k) + ".hdf");
        b[k] = dir.file("b" + std::to_string(k) + ".hdf");
        write_press(a[k], 6 * k, 1000.0f);
        write_press(b[k], 6 * k, 1040.0f);
    }
    // The caller keeps the names in the same buffers from one request to the
    // next and writes other names into them.
    char n1[256];
    char n2[256];
    char n3[256];
    const std::string *sets[] = {a, a, b, b, a};
    const float expected[] = {1000.0f, 1000.0f, 1040.0f, 1040.0f, 1000.0f};
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        std::strcpy(n1, sets[k][0].c_str());
        std::strcpy(n2, sets[k][1].c_str());
        std::strcpy(n3, sets[k][2].c_str());
        const Result r = request(n1, n2, n3, 3);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.value, expected[k]);
    }
    // Another time of the same names: the choice moves to the last two files
    // (all values 1040 there as well, but from b1 and b2).
    std::strcpy(n1, b[0].c_str());
    std::strcpy(n2, b[1].c_str());
    std::strcpy(n3, b[2].c_str());
    write_press(b[2], 12, 1080.0f);  // b2 is not read before this request
    const Result r = request(n1, n2, n3, 9);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.value, 1060.0f);
}

}  // namespace
