#include "common/locks.hpp"

#include <pthread.h>

#include <new>

#include "getanc.h"

namespace getanc {

namespace {

std::recursive_mutex g_io;
std::recursive_mutex g_classic;
thread_local bool t_in_context = false;

// The handlers of at_fork_after_locks (constant-initialised, so that they may
// be set before this file's own initialisation).
void (*g_after_lock)() = nullptr;
void (*g_after_unlock)() = nullptr;
void (*g_after_reset)() = nullptr;

// fork() takes both locks first (the classic one, then the I/O lock, as every
// call does), so that a thread that holds one at that moment is waited for:
// the child gets them free, with the state they guard whole. A thread's
// recursive mutex can't be unlocked in the child (its thread has another id
// there): it is made anew.
void prepare_fork() {
    g_classic.lock();
    g_io.lock();
    if (g_after_lock != nullptr) g_after_lock();
}

void parent_after_fork() {
    if (g_after_unlock != nullptr) g_after_unlock();
    g_io.unlock();
    g_classic.unlock();
}

void child_after_fork() {
    if (g_after_reset != nullptr) g_after_reset();
    new (&g_io) std::recursive_mutex;
    new (&g_classic) std::recursive_mutex;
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

ContextCall::ContextCall() : saved_(t_in_context) { t_in_context = true; }

ContextCall::~ContextCall() { t_in_context = saved_; }

ClassicLock::ClassicLock() : held_(!t_in_context) {
    if (held_) g_classic.lock();
}

ClassicLock::~ClassicLock() {
    if (held_) g_classic.unlock();
}

}  // namespace getanc

// The same lock for code outside the library (the archive's scanner, a host's own
// HDF4 calls). pthread's calls report a failure by their result, where the
// std::mutex calls would throw across the C boundary.
extern "C" int getanc_io_lock(void) { return pthread_mutex_lock(getanc::g_io.native_handle()) == 0 ? 0 : -1; }

extern "C" void getanc_io_unlock(void) { pthread_mutex_unlock(getanc::g_io.native_handle()); }
