#include "common/locks.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <new>
#include <thread>

#include "getanc.h"

namespace getanc {

namespace {

void futex_wait(std::atomic<uint32_t> &word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> &word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

// Two cache lines: the line of the lock's words and the one a core's
// prefetcher fetches beside it.
constexpr std::size_t kLockLine = 128;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The lock of the classic calls. A call the cache answers is short (about 100
// ns), and what it works on (the default context's state) stays in the cache
// of the core that ran it last. A lock that passes itself to a waiter on every
// release moves that state between cores on every call, and one that puts its
// waiters to sleep at once pays a wake-up system call on every release: either
// way two threads get less done than one. So:
// - the thread that holds the lock takes it again at once when it comes back,
//   and a run of its calls stays on one core;
// - a waiter spins a while (reading the word, with pauses between reads) before
//   it sleeps, so that a release while nobody sleeps is one atomic exchange;
// - a waiter takes a free lock only when it found it free, and of the same
//   generation, at two reads some way apart: when the holder did not come back;
// - a waiter that has waited longer than kFairAfter claims the next turn, once the
//   holder's turn has lasted kTurn: no one else takes the lock until it has had
//   it, so that no thread waits without end. A turn is long beside what moving
//   the calls to another core costs (its caches and branch predictors learn the
//   calls' code and data anew: about 0.1 ms, measured): with turns of 0.6 ms
//   eight threads got 0.8 of one thread's calls done, with turns of 10 ms no
//   thread waits longer than about 10 ms for each thread ahead of it;
// - the lock's words have a cache line of their own, so that nothing else a
//   call writes moves with them between cores.
//
// word_: generation << 2 | state, state 0 free, 1 held, 2 held and threads may
// sleep on the word (its release wakes one). Each acquisition moves the
// generation on. A thread that has slept takes the lock as 2, since others may
// sleep too. handoff_: 1 while a waiter claims the next turn, 2 while that
// claimant sleeps (on handoff_). turn_start_: when the present turn began (a
// waiter's acquisition; the holder's own ones at once after a release do not
// begin one).
class alignas(kLockLine) ClassicMutex {
public:
    void lock() {
        uint32_t w = word_.load(std::memory_order_relaxed);
        if ((w & kState) == 0 && handoff_.load(std::memory_order_relaxed) == 0 &&
            word_.compare_exchange_strong(w, next(w, 1), std::memory_order_acquire,
                                          std::memory_order_relaxed))
            return;
        lock_slow();
    }

    void unlock() {
        // The generation does not move while the lock is held. Sequentially
        // consistent, with the load of handoff_ after it: a claimant that goes
        // to sleep stores handoff_ and then reads the word, so one of the two
        // sees the other's store.
        const uint32_t held = word_.load(std::memory_order_relaxed);
        const uint32_t was = word_.exchange(held & ~kState);
        uint32_t turn = handoff_.load();
        if (turn != 0) {
            // A claimant takes the lock next (as 2, so that its release wakes a
            // sleeper): it is woken when it sleeps, and no one else is.
            if (turn == 2 && handoff_.compare_exchange_strong(turn, 1)) futex_wake(handoff_, 1);
            return;
        }
        if ((was & kState) == 2) futex_wake(word_, 1);
    }

    // In the child of fork(): no other thread is left; held (by the thread
    // that forked) when `held`, else free.
    void reset(bool held) {
        word_.store(held ? 1 : 0, std::memory_order_relaxed);
        handoff_.store(0, std::memory_order_relaxed);
        turn_start_.store(0, std::memory_order_relaxed);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t kState = 3;
    static constexpr uint32_t kNotFree = 1;  // no free word has this value
    static constexpr auto kSpin = std::chrono::microseconds(20);
    static constexpr auto kLook = std::chrono::microseconds(2);
    static constexpr auto kNap = std::chrono::microseconds(50);
    static constexpr auto kNapMax = std::chrono::microseconds(800);
    static constexpr auto kFairAfter = std::chrono::microseconds(4000);
    static constexpr auto kTurn = std::chrono::microseconds(10000);
    static constexpr int kMaxPause = 128;  // pauses between two reads of a held lock
    static constexpr int kTurnPause = 4;   // the same for the claimant of the next turn
    static constexpr int kGrace = 64;      // pauses between the two reads of a free one

    static uint32_t next(uint32_t w, uint32_t state) { return ((w & ~kState) + 4) | state; }

    static void relax(int pauses) {
        for (int k = 0; k < pauses; ++k) cpu_relax();
    }

    void lock_slow() {
        const Clock::time_point start = Clock::now();
        uint32_t state = 1;
        std::chrono::microseconds nap = kNap;
        for (;;) {
            bool busy = false;
            // After a nap a short look: the holder that kept coming back likely still does.
            if (spin(state, busy, nap == kNap ? kSpin : kLook)) {
                begin_turn();
                return;
            }
            const Clock::time_point now = Clock::now();
            if (now - start >= kFairAfter && now - turn_start() >= kTurn) {
                uint32_t none = 0;
                if (handoff_.compare_exchange_strong(none, 1)) {
                    take_turn();
                    begin_turn();
                    return;
                }
            }
            uint32_t w = word_.load(std::memory_order_relaxed);
            if ((w & kState) == 0) continue;
            if (busy) {
                // Taken again and again by its holder: a nap, which costs the
                // holder nothing (no wake-up to pay for on its releases).
                std::this_thread::sleep_for(nap);
                nap = std::min(2 * nap, kNapMax);
                continue;
            }
            // Held all this while (a read): sleep until its release, the lock
            // marked for it.
            if ((w & kState) == 1 && !word_.compare_exchange_strong(w, (w & ~kState) | 2)) continue;
            futex_wait(word_, (w & ~kState) | 2);
            state = 2;
            nap = kNap;
        }
    }

    // Polls the word for how_long; true once this thread has taken the lock (as
    // `state`). `busy`: the lock was taken anew meanwhile (another generation).
    bool spin(uint32_t state, bool &busy, std::chrono::microseconds how_long) {
        const Clock::time_point end = Clock::now() + how_long;
        uint32_t free_seen = kNotFree;
        const uint32_t first = word_.load(std::memory_order_relaxed) >> 2;
        for (int pause = 1;; pause = pause < kMaxPause ? 2 * pause : pause) {
            uint32_t w = word_.load(std::memory_order_relaxed);
            if ((w >> 2) != first) busy = true;
            if ((w & kState) != 0 || handoff_.load(std::memory_order_relaxed) != 0) {
                free_seen = kNotFree;
            } else if (w != free_seen) {
                free_seen = w;
            } else if (word_.compare_exchange_strong(w, next(w, state), std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
                return true;
            } else {
                free_seen = kNotFree;
            }
            if (Clock::now() >= end) return false;
            relax(free_seen != kNotFree ? kGrace : pause);
        }
    }

    // The claimant of the next turn: no one else takes the lock now, so it is
    // taken (as 2: others may sleep) at the first read that finds it free; the
    // others then compete again.
    void take_turn() {
        for (;;) {
            const Clock::time_point end = Clock::now() + kSpin;
            for (int pause = 1;; pause = pause < kTurnPause ? 2 * pause : pause) {
                uint32_t w = word_.load(std::memory_order_relaxed);
                if ((w & kState) == 0 &&
                    word_.compare_exchange_strong(w, next(w, 2), std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                    handoff_.store(0);
                    return;
                }
                if (Clock::now() >= end) break;
                relax(pause);
            }
            // Held all this while (a read): sleep until its release, which sees
            // handoff_ at 2 and wakes this thread (or, released before, the
            // lock is found free here).
            handoff_.store(2);
            if ((word_.load() & kState) != 0) futex_wait(handoff_, 2);
            handoff_.store(1);
        }
    }

    void begin_turn() {
        turn_start_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    Clock::time_point turn_start() const {
        return Clock::time_point(Clock::duration(turn_start_.load(std::memory_order_relaxed)));
    }

    std::atomic<uint32_t> word_{0};
    std::atomic<uint32_t> handoff_{0};
    std::atomic<Clock::rep> turn_start_{0};
};
static_assert(sizeof(ClassicMutex) == kLockLine);

std::recursive_mutex g_io;
ClassicMutex g_classic;
// t_call.classic_depth: how many times this thread holds g_classic (classic
// calls call each other).
void classic_lock() {
    if (t_call.classic_depth++ == 0) g_classic.lock();
}

void classic_unlock() {
    if (--t_call.classic_depth == 0) g_classic.unlock();
}

// The handlers of at_fork_after_locks (constant-initialised, so that they may
// be set before this file's own initialisation).
void (*g_after_lock)() = nullptr;
void (*g_after_unlock)() = nullptr;
void (*g_after_reset)() = nullptr;

// fork() takes both locks first (the classic one, then the I/O lock, as every
// call does), so that a thread that holds one at that moment is waited for:
// the child gets them free, with the state they guard whole. A thread's
// recursive mutex can't be unlocked in the child (its thread has another id
// there): the I/O lock is made anew. The classic lock stays held in the child
// only when the thread that forked held it before (a fork from inside a call).
void prepare_fork() {
    classic_lock();
    g_io.lock();
    if (g_after_lock != nullptr) g_after_lock();
}

void parent_after_fork() {
    if (g_after_unlock != nullptr) g_after_unlock();
    g_io.unlock();
    classic_unlock();
}

void child_after_fork() {
    if (g_after_reset != nullptr) g_after_reset();
    new (&g_io) std::recursive_mutex;
    --t_call.classic_depth;
    g_classic.reset(t_call.classic_depth > 0);
}

bool register_fork_handlers() {
    static const bool done = pthread_atfork(prepare_fork, parent_after_fork, child_after_fork) == 0;
    return done;
}

const bool g_registered = register_fork_handlers();

}  // namespace

void at_fork_after_locks(void (*lock)(), void (*unlock)(), void (*reset)()) {
    (void)g_registered;
    register_fork_handlers();
    g_after_lock = lock;
    g_after_unlock = unlock;
    g_after_reset = reset;
}

IoLock::IoLock() { g_io.lock(); }

IoLock::~IoLock() { g_io.unlock(); }

constinit thread_local ThreadCall t_call;

void classic_acquire() { g_classic.lock(); }

void classic_release() { g_classic.unlock(); }

}  // namespace getanc

// The same lock for code outside the library (the archive's scanner, a host's own
// HDF4 calls). pthread's calls report a failure by their result, where the
// std::mutex calls would throw across the C boundary.
extern "C" int getanc_io_lock(void) { return pthread_mutex_lock(getanc::g_io.native_handle()) == 0 ? 0 : -1; }

extern "C" void getanc_io_unlock(void) { pthread_mutex_unlock(getanc::g_io.native_handle()); }
