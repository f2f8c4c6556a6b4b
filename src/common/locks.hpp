// Threads: HDF4 and netCDF-C are not thread-safe, so every call into them is
// made under one process-wide lock (IoLock). The classic calls, which share the
// default context, are serialised by a second lock (ClassicLock), which a call
// made on behalf of a context does not take. Nothing else is shared between
// contexts: sampling from grids already held takes no lock.
#pragma once

#include <mutex>

#include "common/thread_call.hpp"

namespace getanc {

// The classic calls' lock itself (locks.cpp), taken and released by the
// outermost ClassicLock of a thread.
void classic_acquire();
void classic_release();

// Held for a whole file session (open to close) or a single exported HDF or
// netCDF operation. Recursive: the sessions nest the operations.
class IoLock {
public:
    IoLock();
    ~IoLock();
    IoLock(const IoLock &) = delete;
    IoLock &operator=(const IoLock &) = delete;
};

// Marks the calling thread as working for a context while alive.
class ContextCall {
public:
    ContextCall() : saved_(t_call.in_context) { t_call.in_context = true; }
    ~ContextCall() { t_call.in_context = saved_; }
    ContextCall(const ContextCall &) = delete;
    ContextCall &operator=(const ContextCall &) = delete;

private:
    bool saved_;
};

// Serialises the classic calls on the default context; takes nothing inside a
// ContextCall. Recursive: classic operations call each other.
class ClassicLock {
public:
    ClassicLock() : held_(!t_call.in_context) {
        if (held_ && t_call.classic_depth++ == 0) classic_acquire();
    }
    ~ClassicLock() {
        if (held_ && --t_call.classic_depth == 0) classic_release();
    }
    ClassicLock(const ClassicLock &) = delete;
    ClassicLock &operator=(const ClassicLock &) = delete;

private:
    bool held_;
};

// What an exported operation that reaches HDF4 or netCDF holds: the classic
// lock (it writes the default context's ERR_MSG and messages; nothing inside a
// context call), then the I/O lock. Always in this order.
class FileCall {
public:
    FileCall() = default;
    FileCall(const FileCall &) = delete;
    FileCall &operator=(const FileCall &) = delete;

private:
    ClassicLock classic_;
    IoLock io_;
};

// One more lock of the process taken around fork(), after the I/O lock:
// `lock` before the fork, `unlock` in the parent after it, `reset` in the
// child (which must leave it free and the state it guards usable). One such
// set (the reader process's).
void at_fork_after_locks(void (*lock)(), void (*unlock)(), void (*reset)());

}  // namespace getanc
