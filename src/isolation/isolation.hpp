// The isolation room: the reader process that reads HDF4 and netCDF files
// apart from the caller's process, and the library's side of it. It owns the
// switch (isolation_on), the reader's table of reads (reads_through_reader)
// and the choice between it and the files room's (chosen_reads), the
// shared-memory protocol (protocol.hpp), the client that starts, talks to and
// restarts the reader (client.cpp) and the reader's service loop
// (service.cpp). The reads themselves are the files room's: the reader runs
// them as they run in this process.
//
// Isolation of HDF4 and netCDF reads in a reader process. When it is on, every
// read of a file (its time attributes, one near-real-time file, a climatology
// month, with the ozone correction inside the near-real-time read) runs in a
// separate executable, getanc-reader, started with posix_spawn and kept
// running between reads. It runs this library's own read code; results come
// back through shared memory and are copied to the caller's buffers only after
// a complete, successful reply; a near-real-time grid or quality grid that
// lies in one contiguous, uncompressed block comes back as its place and its
// file's identity instead, with a duplicate of the descriptor the reader read
// the file through (passed over the socket pair), and the library reads it
// through that descriptor into the caller's buffer (refusing a file that is
// no longer the one the reader described, by device, inode, size and
// modification time). A crash, a hang or a resource limit of the
// reader fails the read with "file X is damaged: reading it failed (...)"; after
// that, and after any read that failed (HDF4 may keep broken state of a file it
// gave up on), the next read starts a new reader. Includes no HDF4 or netCDF
// header.
#pragma once

#include <cstdint>

#include "common/thread_call.hpp"
#include "files/read_ops.hpp"

namespace getanc::files {

// True when reads go through the reader process: getanc_set_isolation, else
// the environment variable GETANC_ISOLATE=1 (read once). Always false inside
// the reader process itself.
bool isolation_on();
void set_isolation(bool on);

// The calling thread's reads follow `on` (1, 0; -1: the process's setting)
// while alive: a context's own setting for its calls.
class ScopedIsolation {
public:
    explicit ScopedIsolation(int on) : saved_(t_call.isolation) { t_call.isolation = on; }
    ~ScopedIsolation() { t_call.isolation = saved_; }
    ScopedIsolation(const ScopedIsolation &) = delete;
    ScopedIsolation &operator=(const ScopedIsolation &) = delete;

private:
    int saved_;
};

// The reads through the reader process: the same results, outputs and
// messages as reads_here() gives. No lock of this process is held across a
// round trip (a direct read in another thread does not wait for it).
const ReadOps &reads_through_reader();

// The table of reads of a request or a classic call, picked once at its start
// from the calling thread's setting (isolation_on).
const ReadOps &chosen_reads();

namespace reader {
struct Shared;
}

// Points at which a test build's reader acts (crashes, hangs, changes a file,
// answers falsely): `reading` when a read comes to a file, `replying` when
// the reply is complete, before the library is told. The installed reader
// has none.
struct ReaderHooks {
    void (*reading)(const reader::Shared &s, const char *path);
    void (*replying)(reader::Shared &s);
};

// The reader process side: limits itself, then serves requests on the channel
// fd with the shared memory shm_fd until the channel closes, each read within
// the CPU time the request allows (cpu_seconds when it names none). Returns
// the process's exit status.
int serve_reader(int channel_fd, int shm_fd, int cpu_seconds, const ReaderHooks *hooks);

// For tests: the reader's process id (0 when none runs).
int reader_pid();

}  // namespace getanc::files
