#include "common/locks.hpp"

#include <pthread.h>

#include "getanc.h"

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
