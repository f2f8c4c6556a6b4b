// What the calling thread's library call works for, in one thread-local block:
// the context's message state and time table (null: the default context's),
// whether it works for a context, how deeply it holds the classic lock, and
// whether its reads go through the reader process.
// One block, constant-initialised and known as such to every user, so that a
// call reaches all of it with a single look-up of the thread's storage, and
// the scopes that set it (ContextCall, ScopedMessages, ScopedTimeTable,
// ClassicLock, ScopedIsolation) are inline.
#pragma once

namespace getanc {

struct MessageState;
namespace time {
struct TimeTable;
}

struct ThreadCall {
    MessageState *messages = nullptr;
    time::TimeTable *times = nullptr;
    int classic_depth = 0;
    bool in_context = false;
    int isolation = -1;  // 1 on, 0 off, -1: as the process is set
};

// Defined in locks.cpp.
extern constinit thread_local ThreadCall t_call;

}  // namespace getanc
