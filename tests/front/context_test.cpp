// Contexts: the same bits as the classic call, each context with its own files,
// error state and handler, storage taken only for the grids read and all of it
// given back.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context_fixture.hpp"
#include "getanc.h"
#include "test_support.hpp"

namespace {

using namespace ctxfix;

// The same requests through a context and through the classic call give the same
// bits, and two contexts each keep their own files for the same parameter: a
// context that holds set 1 still samples set 1's grids as read, after the other
// has read set 2 and after set 1 has been rewritten on disk.
TEST(Contexts, SameBitsAsTheClassicCallAndEachKeepsItsOwnFiles) {
    testsupport::TempDir dir;
    getanc_set_message_handler(getanc_quiet_handler, nullptr);
    FileSet sets[2] = {write_set(dir, 1), write_set(dir, 2)};
    const Sample want1 = classic(sets[0], 0, 3 * 3600000);
    const Sample want2 = classic(sets[1], 1, 3 * 3600000);
    ASSERT_EQ(want1.rc, 0);
    ASSERT_FALSE(want1 == want2);
    Context a, b;
    EXPECT_TRUE(run(a.ctx, {&sets[0], nullptr, 0, 3 * 3600000}) == want1);
    EXPECT_TRUE(run(b.ctx, {&sets[1], nullptr, 1, 3 * 3600000}) == want2);
    // Set 1 rewritten with set 2's fields under its own names.
    testsupport::TempDir other;
    const FileSet moved = write_set(other, 2);
    for (int k = 0; k < 3; ++k) std::filesystem::copy_file(moved.f[k], sets[0].f[k],
                                                           std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(run(a.ctx, {&sets[0], nullptr, 0, 3 * 3600000}) == want1);
    EXPECT_TRUE(run(b.ctx, {&sets[1], nullptr, 1, 3 * 3600000}) == want2);
    // A fresh context reads the rewritten files.
    Context c;
    EXPECT_FALSE(run(c.ctx, {&sets[0], nullptr, 0, 3 * 3600000}) == want1);
    getanc_set_message_handler(nullptr, nullptr);
}

// Each context has its own error state and handler; a failure in one leaves the
// other's and the classic one's as they were.
TEST(Contexts, ErrorStateAndHandlerArePerContext) {
    testsupport::TempDir dir;
    const FileSet set = write_set(dir, 1);
    FileSet missing = set;
    missing.f[0] = dir.file("nope.hdf");
    std::vector<std::string> got;
    auto keep = [](int, const char *text, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(text);
    };
    Context a, b;
    getanc_context_set_message_handler(a.ctx, keep, &got);
    std::string printed = testsupport::capture_stdout([&] {
        EXPECT_EQ(run(a.ctx, {&missing, nullptr, 0, 3 * 3600000}).rc, -1);
        EXPECT_EQ(run(b.ctx, {&set, nullptr, 0, 3 * 3600000}).rc, 0);
    });
    EXPECT_EQ(printed, "");
    const std::string line = "****ERROR: get_ancillary: openHDF: Cannot open file " + missing.f[0] + ": no such file";
    EXPECT_EQ(got, std::vector<std::string>{line});
    EXPECT_EQ(getanc_context_last_error(a.ctx), GETANC_ERR_OPEN);
    EXPECT_EQ(getanc_context_last_message(a.ctx), line);
    EXPECT_EQ(getanc_context_last_error(b.ctx), GETANC_OK);
    EXPECT_STREQ(getanc_context_last_message(b.ctx), "");
    EXPECT_EQ(getanc_last_error(), GETANC_OK);
    // The classic ERR_MSG is not the context's.
    EXPECT_EQ(std::string(ERR_MSG).find("nope.hdf"), std::string::npos);
    // A context without a handler of its own prints as the library always has.
    Context d;
    getanc_context_set_message_handler(d.ctx, nullptr, nullptr);
    printed = testsupport::capture_stdout([&] { EXPECT_EQ(run(d.ctx, {&missing, nullptr, 0, 0}).rc, -1); });
    EXPECT_EQ(printed, "\n****ERROR: get_ancillary: openHDF: Cannot open file -- SDstart failed on " +
                           missing.f[0] + "\n");
}


// Heap in use: small blocks and mapped ones.
std::size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Bytes resident in this process (/proc/self/statm), or 0 when unknown.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, pages = 0;
    if (!(statm >> size >> pages)) return 0;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Near-real-time files of each of the six parameters: three per parameter, at
// 0, 6 and 12 h on the 2-degree grid, with plausible fields (ozone from TOVS).
std::vector<FileSet> write_every_parameter(const testsupport::TempDir &dir) {
    const writer::Geometry g = grid_2deg();
    const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
    const float base[6] = {3.0f, 4.0f, 1000.0f, 20.0f, 300.0f, 50.0f};
    std::vector<FileSet> sets(6);
    for (int parm = 0; parm < 6; ++parm) {
        std::vector<float> v(n);
        for (std::size_t k = 0; k < n; ++k) v[k] = base[parm] + static_cast<float>(k % 7);
        const std::vector<uint8_t> q(n, 0);
        for (int k = 0; k < 3; ++k) {
            sets[parm].f[k] = dir.file("p" + std::to_string(parm) + "_" + std::to_string(k) + ".hdf");
            writer::write_hdf(sets[parm].f[k], writer::nrt_file(parm, g, snapshot(6 * k), v, q, "TOVS"));
        }
    }
    return sets;
}

// A context that samples one parameter in climatology mode holds what that grid
// and its axes take (a 90 x 180 grid: 63 KB resident, not the 4 MB of a slot of
// the largest grid nor the 60 MB of the classic stores), one that has read every
// parameter what those grids take, and a freed context gives back everything it
// took, after near-real-time, climatology and failed requests: to the heap and
// to the system. Under AddressSanitizer, whose
// allocator the heap counts do not see and whose quarantine keeps freed heap
// blocks resident, the leak check at the end of the process stands in for those.
TEST(Contexts, StorageOnlyForTheGridsReadAndAllOfItFreed) {
    testsupport::TempDir dir;
    const FileSet set = write_set(dir, 1);
    const std::string clim = write_clim(dir, 1);
    const std::vector<FileSet> every = write_every_parameter(dir);
    FileSet missing = set;
    missing.f[0] = dir.file("nope.hdf");
    // The requests, through ctx, or through the classic call when it is null.
    auto work = [&](getanc_context *ctx) {
        const std::vector<float> lat = points(0, true), lon = points(0, false);
        const auto npts = static_cast<int16_t>(lat.size());
        std::vector<float> values(lat.size()), uncert(lat.size());
        std::vector<int16_t> qc(lat.size());
        auto sample = [&](const std::string &f1, const std::string &f2, const std::string &f3,
                          int16_t parm, int32_t msec) {
            if (ctx == nullptr)
                return get_ancillary(lat.data(), lon.data(), npts, kYear, kDay, kDay, msec,
                                     f1.c_str(), f2.c_str(), f3.c_str(), "", parm, values.data(),
                                     uncert.data(), qc.data());
            return getanc_sample(ctx, lat.data(), lon.data(), npts, kYear, kDay, kDay, msec,
                                 f1.c_str(), f2.c_str(), f3.c_str(), "", parm, values.data(),
                                 uncert.data(), qc.data());
        };
        EXPECT_EQ(sample(clim, "", "", kPress, 0), 0);
        EXPECT_EQ(sample(set.f[0], set.f[1], set.f[2], kPress, 3 * 3600000), 0);
        EXPECT_EQ(sample(set.f[0], set.f[1], set.f[2], kPress, 9 * 3600000), 0);
        EXPECT_EQ(sample(missing.f[0], missing.f[1], missing.f[2], kPress, 0), -1);
        // Every parameter's pair of grids and quality grids.
        for (int16_t parm = 0; parm < 6; ++parm) {
            const FileSet &p = every[static_cast<std::size_t>(parm)];
            EXPECT_EQ(sample(p.f[0], p.f[1], p.f[2], parm, 3 * 3600000), 0) << "parameter " << parm;
        }
    };
    // The HDF library's own first-use allocations, which it keeps, and the code
    // of the reads paged in, by the same requests through the classic call (whose
    // stores are never freed and leave the allocator's thresholds as they were).
    getanc_set_message_handler(getanc_quiet_handler, nullptr);
    work(nullptr);
    getanc_set_message_handler(nullptr, nullptr);
    const std::size_t before = heap_in_use();
    const std::size_t rss_before = resident_bytes();
    ASSERT_GT(rss_before, 0u);
    getanc_context *ctx = getanc_context_new();
    ASSERT_NE(ctx, nullptr);
    getanc_context_set_message_handler(ctx, getanc_quiet_handler, nullptr);
    ASSERT_EQ(run(ctx, {nullptr, &clim, 0, 0}).rc, 0);
    const std::size_t one_grid = resident_bytes() - rss_before;
    work(ctx);
    // Fifteen value grids and twelve quality grids of 90 x 180 (about 1 MB) held.
    const std::size_t all_grids = resident_bytes() - rss_before;
    getanc_context_free(ctx);
    // Another context after it: an allocator that kept the first one's blocks
    // for later (glibc moves its threshold for mapped blocks on their free)
    // would keep this one's.
    {
        Context again;
        work(again.ctx);
    }
    const std::size_t after = heap_in_use();
    const std::size_t rss_after = resident_bytes();

    const std::size_t slot_bytes = MAX_GRID_POINTS * sizeof(float);
    EXPECT_LT(one_grid, slot_bytes / 4) << "one 90 x 180 grid made " << one_grid << " bytes resident";
    EXPECT_LT(all_grids, 2 * slot_bytes) << "the grids made " << all_grids << " bytes resident";
#if defined(__SANITIZE_ADDRESS__)
    (void)before;
    (void)after;
    (void)rss_after;
#else
    EXPECT_LT(rss_after, rss_before + 512 * 1024)
        << "resident before " << rss_before << ", after free " << rss_after;
    EXPECT_LE(after, before + 4096) << "before " << before << ", after " << after;
#endif
}

}  // namespace
