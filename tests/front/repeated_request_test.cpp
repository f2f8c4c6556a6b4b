// Repeated near-real-time requests: the file choice of a request is taken
// again for the same parameter, date and names only while the time-range
// table is as it was, and names are compared by their contents, not by where
// the caller keeps them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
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

// Two sets of three press files, analyses at 0, 6 and 12 h: a0..a2 of 1000
// everywhere, b0..b2 of 1040.
void write_sets(const testsupport::TempDir &dir, std::string a[3], std::string b[3]) {
    for (int k = 0; k < 3; ++k) {
        a[k] = dir.file("a" + std::to_string(k) + ".hdf");
        b[k] = dir.file("b" + std::to_string(k) + ".hdf");
        write_press(a[k], 6 * k, 1000.0f);
        write_press(b[k], 6 * k, 1040.0f);
    }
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
    write_sets(dir, a, b);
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

// A repeated request goes straight to the sampler only while the cache holds
// what it held at the last such request. Between repeats of one request, each
// step below changes the cache or the files; the request after it must give
// what the full path gives, and leave the stored names as the full path leaves
// them (a probe of ck_files_in_buf with the request's files then reads nothing).
TEST(RepeatedRequest, RepeatsFollowWhatTheCacheHolds) {
    testsupport::TempDir dir;
    std::string a[3];
    std::string b[3];
    write_sets(dir, a, b);
    const std::string broken = dir.file("broken.hdf");
    {
        std::FILE *f = std::fopen(broken.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not an HDF file", f);
        std::fclose(f);
    }
    // At 3 h set_files picks a0 and a1 (b0 and b1 for the b names).
    auto probe = [&](const std::string &f1, const std::string &f2) {
        int16_t error_flag = -1;
        int16_t read_flag = -1;
        EXPECT_EQ(ck_files_in_buf(0, kPress, f1.c_str(), f2.c_str(), 0, &error_flag, &read_flag),
                  0);
        return read_flag;
    };
    auto request_a = [&] { return request(a[0].c_str(), a[1].c_str(), a[2].c_str(), 3); };

    struct Step {
        const char *what;
        std::function<void()> change;
        float value;  // of the request of the a names after the change
    };
    const Step steps[] = {
        {"nothing", [] {}, 1000.0f},
        // Held grids serve as long as their names are held: a file rewritten
        // under a held name is not read again.
        {"files rewritten", [&] { for (int k = 0; k < 3; ++k) write_press(a[k], 6 * k, 1070.0f); },
         1000.0f},
        // Other names stored for the parameter, nothing read: the request reads
        // its files again (now rewritten) and stores their names.
        {"names stored by ck_files_in_buf", [&] { EXPECT_EQ(probe(b[0], b[1]), 3); }, 1070.0f},
        // The roles of the slots exchanged by the probe: the request finds them
        // exchanged back.
        {"roles exchanged by ck_files_in_buf", [&] { EXPECT_EQ(probe(a[1], a[0]), 0); }, 1070.0f},
        // Another request of the same parameter reads other files into the slots.
        {"other files requested",
         [&] { EXPECT_EQ(request(b[0].c_str(), b[1].c_str(), b[2].c_str(), 3).value, 1040.0f); },
         1070.0f},
        // A request whose file choice fails in between.
        {"failed file choice",
         [&] { EXPECT_EQ(request(broken.c_str(), b[1].c_str(), b[2].c_str(), 3).rc, -1); },
         1070.0f},
    };
    float before = 1000.0f;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // Twice before the change: the second is a repeat of the first.
        for (int k = 0; k < 2; ++k) {
            const Result r = request_a();
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.value, before);
        }
        step.change();
        const Result r = request_a();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.value, step.value);
        EXPECT_EQ(probe(a[0], a[1]), 0);
        // And again: the repeat gives the same.
        EXPECT_EQ(request_a().value, step.value);
        before = step.value;
    }
}

}  // namespace
