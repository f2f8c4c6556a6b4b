// The watch on the shared memory between the library and its reader process:
// it sees a count that moved, and it gives way on a core that another task
// wants, skipping the watches after it, instead of waiting out its window.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "isolation/protocol.hpp"

namespace {

namespace reader = getanc::files::reader;

// This thread's affinity, restored at the end of the scope.
class PinnedToOneCpu {
public:
    PinnedToOneCpu() {
        pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &saved_)) {
                cpu_ = c;
                break;
            }
        CPU_ZERO(&one_);
        CPU_SET(cpu_, &one_);
        ok_ = pthread_setaffinity_np(pthread_self(), sizeof one_, &one_) == 0;
    }
    ~PinnedToOneCpu() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
    bool ok() const { return ok_; }
    const cpu_set_t &set() const { return one_; }

private:
    cpu_set_t saved_{};
    cpu_set_t one_{};
    int cpu_ = 0;
    bool ok_ = false;
};

TEST(ReaderWatch, SeesACountThatMoved) {
    reader::g_watch_after = 0;
    uint32_t count = 3;
    EXPECT_TRUE(reader::watch_count(&count, 2, 1000));
    std::atomic<bool> go{false};
    std::thread mover([&] {
        while (!go.load()) {
        }
        __atomic_store_n(&count, 4, __ATOMIC_RELEASE);
    });
    go = true;
    // The window is 10 s: only the moved count ends it, or a yield that
    // found the core shared (a loaded machine), which then skips watches.
    const bool seen = reader::watch_count(&count, 3, 10L * 1000 * 1000 * 1000);
    mover.join();
    EXPECT_TRUE(seen || reader::g_watch_after.load() != 0);
}

// A thread that spins on the watching thread's core: the first yield gives it
// a turn, the watch stops there and the next ones are skipped. With a window
// of 10 s, a watch that did not give way would return false at its end
// without skipping the next ones.
TEST(ReaderWatch, GivesWayOnACoreThatAnotherTaskWantsAndSkipsTheNextWatches) {
    reader::g_watch_after = 0;
    PinnedToOneCpu pin;
    ASSERT_TRUE(pin.ok());
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &pin.set());
        running = true;
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    while (!running.load()) sched_yield();

    const uint32_t count = 7;
    const long window = 10L * 1000 * 1000 * 1000;
    EXPECT_FALSE(reader::watch_count(&count, 7, window));
    const int64_t after = reader::g_watch_after.load();
    EXPECT_GT(after, reader::monotonic_ns());
    // Skipped: false at once, the skip's end unchanged.
    EXPECT_FALSE(reader::watch_count(&count, 7, window));
    EXPECT_EQ(reader::g_watch_after.load(), after);
    stop = true;
    spinner.join();
    reader::g_watch_after = 0;
}

}  // namespace
