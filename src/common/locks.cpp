/*
 * Two process-wide recursive mutexes and one per-thread flag back the lock classes.
 */
#include "common/locks.hpp"

namespace getanc {

namespace {

std::recursive_mutex g_io;
std::recursive_mutex g_classic;
thread_local bool t_in_context = false;

}  // namespace

IoLock::IoLock() { g_io.lock(); }

IoLock::~IoLock() { g_io.unlock(); }

ContextCall::ContextCall() : saved_(t_in_context) { t_in_context = true; }

ContextCall::~ContextCall() { t_in_context = saved_; }

// The choice is stored so the destructor unlocks exactly when the constructor locked.
ClassicLock::ClassicLock() : held_(!t_in_context) {
    if (held_) g_classic.lock();
}

ClassicLock::~ClassicLock() {
    if (held_) g_classic.unlock();
}

}  // namespace getanc
