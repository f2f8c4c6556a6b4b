// Threads with isolated reads: contexts in several threads read through one
// reader process at once, each getting the values of the same requests read
// in this process one by one. Also built with ThreadSanitizer (build-tsan),
// whose reader process must start under the reader's limits and report
// nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "front/context_fixture.hpp"
#include "getanc.h"
#include "test_support.hpp"

namespace {

using namespace ctxfix;

TEST(IsolatedContexts, FourThreadsReadThroughTheReaderAsTheyReadDirectly) {
    // This program links the library's objects: the reader is the build's.
    const char *build = std::getenv("GETANC_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    setenv("GETANC_READER", (std::string(build) + "/getanc-reader").c_str(), 1);
    constexpr int kThreads = 4;
    constexpr int kRequests = 60;
    testsupport::TempDir dir;
    std::vector<FileSet> sets;
    std::vector<std::string> clims;
    for (int t = 0; t < kThreads; ++t) {
        sets.push_back(write_set(dir, t + 1));
        clims.push_back(write_clim(dir, t + 1));
    }
    // Each read: the near-real-time pair at one of two times, then the
    // climatology, which forgets it.
    auto ask = [&](int t, int i) {
        return i % 2 == 1 ? Ask{nullptr, &clims[t], t, 0} : Ask{&sets[t], nullptr, t, (i % 4 == 0 ? 3 : 9) * 3600000};
    };
    std::vector<std::vector<Sample>> want(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        Context c;
        getanc_context_set_isolation(c.ctx, 0);
        for (int i = 0; i < 4; ++i) {
            want[t].push_back(run(c.ctx, ask(t, i)));
            ASSERT_EQ(want[t].back().rc, 0);
        }
    }
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Context c;
            getanc_context_set_isolation(c.ctx, 1);
            for (int i = 0; i < kRequests; ++i)
                if (!(run(c.ctx, ask(t, i)) == want[t][i % 4])) ++mismatches[t];
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    unsetenv("GETANC_READER");
}

}  // namespace
