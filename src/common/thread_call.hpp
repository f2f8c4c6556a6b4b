// What the calling thread's library call works for, in one thread-local block:
// the context's message state and time table (null: the default context's),
// whether it works for a context, and how deeply it holds the classic lock.
// One block, constant-initialised and known as such to every user, so that a
// call reaches all of it with a single look-up of the thread's storage, and
// the scopes that set it (ContextCall, ScopedMessages, ScopedTimeTable,
// ClassicLock) are inline.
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
};

// Defined in locks.cpp.
extern constinit thread_local ThreadCall t_call;

}  // namespace getanc
