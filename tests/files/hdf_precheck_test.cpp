// The checks before HDF4 opens a file: damaged descriptor blocks refused with
// their reason, at the library's one open (openHDF, and so every reader), and
// no descriptor or stale HDF4 file record left by an SDstart that fails.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <string>
#include <vector>

#include "damaged_files.hpp"
#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

namespace {

using testsupport::TempDir;

std::string err() { return std::string(ERR_MSG); }

int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

writer::HdfDesc valid_file() {
    writer::Geometry g;
    g.rows = 3;
    g.cols = 4;
    writer::TimeRange t;
    t.end_msec = 86399999;
    return writer::nrt_file(GETANC_PRESS, g, t, std::vector<float>(12, 1000.0f),
                            std::vector<uint8_t>(12, 0));
}

TEST(Precheck, DamagedDescriptorBlocksAreRefusedWithTheirReason) {
    TempDir dir;
    const std::string good = dir.file("good.hdf");
    writer::write_hdf(good, valid_file());
    const damaged::Bytes base = damaged::load(good);
    const auto size = static_cast<uint32_t>(base.size());
    const damaged::Dd vh = damaged::first_of(base, damaged::kTagVdataHeader);

    struct Case {
        const char *what;
        damaged::Bytes bytes;
        std::string reason;
    };
    auto patched = [&](std::size_t at, int n, uint32_t v) {
        damaged::Bytes b = base;
        damaged::put_be(b, at, n, v);
        return b;
    };
    const damaged::Bytes truncated(base.begin(), base.begin() + vh.offset + 1);
    const Case cases[] = {
        {"count past the end", patched(4, 2, 32767),
         "descriptor block at offset 4 of 32767 descriptors runs past the end of the file (" +
             std::to_string(size) + " bytes)"},
        {"no descriptors", patched(4, 2, 0), "descriptor block at offset 4 holds 0 descriptors"},
        {"negative count", patched(4, 2, 0xffff), "descriptor block at offset 4 holds -1 descriptors"},
        {"chain loops", patched(6, 4, 4), "the chain of descriptor blocks returns to offset 4"},
        {"next block beyond the end", patched(6, 4, size + 100),
         "descriptor block at offset " + std::to_string(size + 100) +
             " lies beyond the end of the file (" + std::to_string(size) + " bytes)"},
        {"element longer than the file", patched(vh.at + 8, 4, size),
         "element of tag 1962 ref " + std::to_string(vh.ref) + " at offset " +
             std::to_string(vh.offset) + " of " + std::to_string(size) +
             " bytes lies outside the file (" + std::to_string(size) + " bytes)"},
        {"negative offset", patched(vh.at + 4, 4, 0xfffffff0u),
         "element of tag 1962 ref " + std::to_string(vh.ref) + " at offset -16 of " +
             std::to_string(vh.length) + " bytes lies outside the file (" + std::to_string(size) +
             " bytes)"},
        {"truncated download", truncated,
         "element of tag 1962 ref " + std::to_string(vh.ref) + " at offset " +
             std::to_string(vh.offset) + " of " + std::to_string(vh.length) +
             " bytes lies outside the file (" + std::to_string(vh.offset + 1) + " bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("damaged.hdf");
        damaged::save(path, c.bytes);
        const std::string expected =
            "file " + path + " is not a valid HDF4 file (" + c.reason + ")";
        int32_t sdfid = 11, fid = 22;
        EXPECT_EQ(openHDF(path.c_str(), &sdfid, &fid), -1);
        EXPECT_EQ(err(), "openHDF: " + expected);
        EXPECT_EQ(sdfid, 11);
        EXPECT_EQ(fid, 22);
        // The readers and the time table open through openHDF.
        double start = 0, end = 0;
        EXPECT_EQ(anc_get_time(path.c_str(), &start, &end), -1);
        EXPECT_EQ(err(), "openHDF: " + expected);
    }
    int32_t sdfid = -1, fid = -1;
    ASSERT_EQ(openHDF(good.c_str(), &sdfid, &fid), 0);
    EXPECT_EQ(closeHDF(sdfid, fid), 0);
}

// The second vdata zero-filled passes the structural checks, and SDstart fails
// on them: without care each such open leaves HDF4's descriptor open and its
// file record in place under the path.
TEST(Precheck, TenThousandFailedOpensLeaveNoDescriptorAndTheNextFileOfThatPathReads) {
    TempDir dir;
    const std::string good = dir.file("good.hdf");
    writer::write_hdf(good, valid_file());
    // Fifty paths: HDF4 would reuse a stale record for a path it has seen.
    const damaged::Bytes scrambled =
        damaged::fill_element(damaged::load(good), damaged::kTagVdata, 1, 0);
    std::vector<std::string> bad;
    for (int k = 0; k < 50; ++k) {
        bad.push_back(dir.file("bad" + std::to_string(k) + ".hdf"));
        damaged::save(bad.back(), scrambled);
    }
    const std::string refused = dir.file("refused.hdf");
    damaged::Bytes loop = damaged::load(good);
    damaged::put_be(loop, 6, 4, 4);
    damaged::save(refused, loop);

    const int before = open_descriptors();
    int sd_failures = 0;
    for (int k = 0; k < 10000; ++k) {
        const std::string &path = k % 10 == 9 ? refused : bad[k % 50];
        int32_t sdfid = -1, fid = -1;
        ASSERT_EQ(openHDF(path.c_str(), &sdfid, &fid), -1) << k;
        if (err() == "openHDF: Cannot open file -- SDstart failed on " + path) ++sd_failures;
    }
    EXPECT_EQ(sd_failures, 9000);
    EXPECT_EQ(open_descriptors(), before);
    // The time ranges open through SD alone: the same for them.
    for (int k = 0; k < 1000; ++k) {
        double start = 0, end = 0;
        ASSERT_EQ(anc_get_time(bad[k % 50].c_str(), &start, &end), -1) << k;
    }
    EXPECT_EQ(open_descriptors(), before);

    // The same path now holds a valid file: it is read from disk, not from a
    // record the failed opens left behind.
    ASSERT_EQ(std::rename(good.c_str(), bad[0].c_str()), 0);
    int32_t sdfid = -1, fid = -1;
    ASSERT_EQ(openHDF(bad[0].c_str(), &sdfid, &fid), 0) << err();
    int16_t year = 0;
    EXPECT_EQ(rdancattr(sdfid, "Start Year", &year), 22);
    EXPECT_EQ(year, 2004);
    EXPECT_EQ(closeHDF(sdfid, fid), 0);
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
