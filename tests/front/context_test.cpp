// Contexts: the same bits as the classic call, each context with its own files,
// error state and handler, storage taken only for the grids read and all of it
// given back.
#include <gtest/gtest.h>

#include <malloc.h>

#include <filesystem>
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


// Heap in use: small blocks and mapped ones (the grids).
std::size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A context that samples one parameter in climatology mode holds one grid and
// its axes (not the 60 MB of the classic stores), and a freed context gives back
// everything it took, after near-real-time, climatology and failed requests.
// Under AddressSanitizer, whose allocator the counts do not see, the leak check
// at the end of the process stands in for them.
TEST(Contexts, StorageOnlyForTheGridsReadAndAllOfItFreed) {
    testsupport::TempDir dir;
    const FileSet set = write_set(dir, 1);
    const std::string clim = write_clim(dir, 1);
    FileSet missing = set;
    missing.f[0] = dir.file("nope.hdf");
    auto work = [&](getanc_context *ctx) {
        EXPECT_EQ(run(ctx, {nullptr, &clim, 0, 0}).rc, 0);
        EXPECT_EQ(run(ctx, {&set, nullptr, 0, 3 * 3600000}).rc, 0);
        EXPECT_EQ(run(ctx, {&set, nullptr, 0, 9 * 3600000}).rc, 0);
        EXPECT_EQ(run(ctx, {&missing, nullptr, 0, 0}).rc, -1);
    };
    {
        // The HDF library's own first-use allocations, which it keeps.
        Context warm;
        work(warm.ctx);
    }
    const std::size_t before = heap_in_use();
    getanc_context *ctx = getanc_context_new();
    ASSERT_NE(ctx, nullptr);
    getanc_context_set_message_handler(ctx, getanc_quiet_handler, nullptr);
    ASSERT_EQ(run(ctx, {nullptr, &clim, 0, 0}).rc, 0);
    const std::size_t one_grid = heap_in_use() - before;
    work(ctx);
    getanc_context_free(ctx);
    const std::size_t after = heap_in_use();
#if defined(__SANITIZE_ADDRESS__)
    (void)one_grid;
    (void)after;
#else
    const std::size_t grid_bytes = MAX_GRID_POINTS * sizeof(float);
    EXPECT_GE(one_grid, grid_bytes);
    EXPECT_LT(one_grid, 2 * grid_bytes);
    EXPECT_LE(after, before + 4096) << "before " << before << ", after " << after;
#endif
}

}  // namespace
