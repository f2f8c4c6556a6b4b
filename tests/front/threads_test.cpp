// Threads: requests made from several threads at once give the values of the
// same requests made one by one. Also built with ThreadSanitizer (build-tsan),
// which must report nothing.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "context_fixture.hpp"
#include "getanc.h"
#include "test_support.hpp"

namespace {

using namespace ctxfix;

// Two threads on the classic calls, each with its own files for the same
// parameter: the calls are serialised on the default context, so each gets the
// values of its own files, as it would alone.
TEST(ClassicFromTwoThreads, SerialisedAndEachGetsItsOwnFilesValues) {
    testsupport::TempDir dir;
    getanc_set_message_handler(getanc_quiet_handler, nullptr);
    const FileSet sets[2] = {write_set(dir, 1), write_set(dir, 2)};
    const int32_t times[2] = {3 * 3600000, 9 * 3600000};
    Sample want[2][2];
    for (int t = 0; t < 2; ++t)
        for (int m = 0; m < 2; ++m) {
            want[t][m] = classic(sets[t], t, times[m]);
            ASSERT_EQ(want[t][m].rc, 0);
        }
    ASSERT_FALSE(want[0][0] == want[1][0]);

    int mismatches[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (!(classic(sets[t], t, times[i % 2]) == want[t][i % 2])) ++mismatches[t];
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
    getanc_set_message_handler(nullptr, nullptr);
}

// 8 threads, each with its own context and its own files, 1,000 requests each
// (near-real-time pairs that move, the climatology, cached repeats): every result
// equals, bit for bit, the same request made alone.
TEST(Contexts, EightThreadsOfAThousandRequestsEqualTheSameRequestsOneByOne) {
    constexpr int kThreads = 8;
    constexpr int kRequests = 1000;
    testsupport::TempDir dir;
    std::vector<FileSet> sets;
    std::vector<std::string> clims;
    for (int t = 0; t < kThreads; ++t) {
        sets.push_back(write_set(dir, t + 1));
        clims.push_back(write_clim(dir, t + 1));
    }
    auto ask = [&](int t, int i) {
        const int32_t msec[3] = {3 * 3600000, 9 * 3600000, 6 * 3600000};
        const int k = (i / 7) % 4;  // runs of seven requests of one kind
        if (k == 3) return Ask{nullptr, &clims[t], t + i % 3, 0};
        return Ask{&sets[t], nullptr, t + i % 3, msec[k]};
    };
    // The distinct requests of each thread, made one by one on a context of their own.
    std::vector<std::vector<Sample>> want(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        Context c;
        for (int i = 0; i < 28 * 3; ++i) {
            want[t].push_back(run(c.ctx, ask(t, i)));
            ASSERT_EQ(want[t].back().rc, 0);
        }
    }
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Context c;
            for (int i = 0; i < kRequests; ++i)
                if (!(run(c.ctx, ask(t, i)) == want[t][i % (28 * 3)])) ++mismatches[t];
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// Three threads that make cached classic calls without a pause keep the lock
// of the classic calls taken nearly all the time, each coming straight back for
// it: a fourth thread still gets each of its 100 calls in, every call of every
// thread has the values of the request made alone, and a child forked
// meanwhile (the lock taken around the fork, waiters left behind in the
// parent) finds the lock free and makes a classic call of its own (within a
// minute, else it counts as hung).
TEST(ClassicFromManyThreads, AWaiterGetsItsTurnsWhileOthersKeepTheLockBusy) {
    testsupport::TempDir dir;
    getanc_set_message_handler(getanc_quiet_handler, nullptr);
    const FileSet set = write_set(dir, 1);
    const Sample want = classic(set, 0, 3 * 3600000);
    ASSERT_EQ(want.rc, 0);

    // The points and outputs made once, so that a thread is back for the lock
    // a few tens of nanoseconds after its call.
    const std::vector<float> lat = points(0, true), lon = points(0, false);
    auto tight = [&](Sample &out) {
        out.rc = get_ancillary(lat.data(), lon.data(), static_cast<int16_t>(lat.size()), kYear,
                               kDay, kDay, 3 * 3600000, set.f[0].c_str(), set.f[1].c_str(),
                               set.f[2].c_str(), "", kPress, out.values.data(),
                               out.uncert.data(), out.qc.data());
        return out == want;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> busy_calls{0};
    int mismatches[3] = {0, 0, 0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&, t] {
            Sample out = want;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!tight(out)) ++mismatches[t];
                busy_calls.fetch_add(1, std::memory_order_relaxed);
            }
        });
    // The other threads are under way before the calls below start.
    while (busy_calls.load() < 100) std::this_thread::yield();

    int mine_wrong = 0;
    Sample mine = want;
    for (int i = 0; i < 100; ++i)
        if (!tight(mine)) ++mine_wrong;

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const char ok = classic(set, 0, 3 * 3600000) == want ? 'y' : 'n';
        _exit(write(fds[1], &ok, 1) == 1 ? 0 : 2);
    }
    close(fds[1]);
    char got = '?';
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 60 * 1000) != 1 || read(fds[0], &got, 1) != 1) got = 'h';
    if (got == 'h') kill(pid, SIGKILL);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    stop.store(true);
    for (auto &th : busy) th.join();
    EXPECT_EQ(mine_wrong, 0);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_EQ(got, 'y') << "the forked child's call (h: it hung)";
    getanc_set_message_handler(nullptr, nullptr);
}

}  // namespace
