// The shared memory between the library and its reader process: one request
// and one reply at a time, with room for the largest grid and its quality grid.
// The channel (a socket pair) carries one byte per request and per reply (1),
// the reply preceded, when it leaves grids in their files, by one (2) that
// passes the descriptors they were found through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sched.h>

#include "common/messages.hpp"
#include "files/direct_read.hpp"
#include "files/file_identity.hpp"
#include "files/hdf_session.hpp"
#include "files/readers.hpp"
#include "getanc.h"
#include "files/time_attrs.hpp"

namespace getanc::files::reader {

inline constexpr int kChannelFd = 3;   // in the reader process
inline constexpr int kShmFd = 4;
inline constexpr std::size_t kPathSize = 8192;
inline constexpr std::size_t kTextSize = 64 * 1024;
inline constexpr std::size_t kMessagesSize = 256 * 1024;

// One message of the read, as emit() received it, in `messages`: this header,
// then the location's and the body's bytes, then its clear text's (what a
// caller's handler gets).
struct MessageRecord {
    int32_t severity;
    uint32_t location_len;
    uint32_t body_len;
    uint32_t clear_len;
};

enum class Op : int32_t { kTimes = 1, kNrt = 2, kClimatology = 3, kEndRequest = 4 };

inline constexpr int kMaxTimes = 3;

// One file's time-range read of a kTimes request: its result, the error state
// after it, and where its messages and printed texts end in the reply's.
struct TimesReply {
    int32_t rc;
    TimeAttrs times;
    char err_msg[GETANC_ERR_MSG_SIZE];
    int32_t category;
    char last_message[kLastMessageSize];
    uint32_t messages_end;
    uint32_t out_end;
    uint32_t err_end;
};

inline constexpr std::size_t kEndMessagesSize = 16 * 1024;

// How long each side watches the shared memory for the other's next step
// before it sleeps on the channel: a wake-up through the channel costs more
// than a round trip's work when the other process's core was idle (hundreds
// of microseconds on a virtual machine whose idle cores halt). The library
// watches through the reader's read, which it waits for anyway; the reader
// watches after each reply for the next read, of the same request or of the
// next one, as a run over many files sends them back to back. A watch costs
// at most this much CPU time per read and nothing once it sleeps, and it
// stops when another task wants the core (see watch_count). The channel's
// byte is sent before the count moves, so that the receive after seeing it
// returns at once; the time limits and the reader's death are still the
// channel's.
inline constexpr long kReplyWatchNs = 5 * 1000 * 1000;  // the library, for a reply
inline constexpr long kNextWatchNs = 5 * 1000 * 1000;   // the reader, for the next read

struct Shared {
    // Counts of the requests sent and the replies given, moved after the
    // channel's byte.
    alignas(64) uint32_t requests_sent;
    alignas(64) uint32_t replies_sent;
    // Request. `exchange` numbers it (never 0, never reused by this channel);
    // cpu_seconds is the CPU time each file of it may take.
    alignas(64) uint64_t exchange;
    Op op;
    int32_t cpu_seconds;
    int16_t parm_flag;
    int16_t month;
    int16_t read_flag;                    // near-real-time: 1 file1, 2 file2, 3 both
    int8_t null1, null2;                  // near-real-time: file1, file2 passed as null
    // The library's request (RequestFiles) the read belongs to: the files it
    // opens stay open in the reader for the request's later reads; 0 keeps
    // nothing. With end_request set, the reader ends the request's files
    // after the read.
    uint64_t request;
    int32_t end_request;
    char path[kPathSize];                 // the file (near-real-time: file1)
    char path2[kPathSize];                // near-real-time: file2; times: the second file
    char path3[kPathSize];                // times: the third file
    int32_t times_count;                  // times: files to read in turn (1..3), up to one that fails
    char oz_corr_file[kPathSize];
    // The caller's error state: ERR_MSG, category and last message.
    char err_msg_in[GETANC_ERR_MSG_SIZE];
    int32_t category_in;
    char last_message_in[kLastMessageSize];

    // Reply. `answered` is the exchange the reader took up, written before
    // any other field of its reply: the library reads nothing of a reply whose
    // exchange is not the one it sent (a reader lost before taking it).
    uint64_t answered;
    int32_t rc;                           // the read's result (TimesRead for times)
    char reading[kPathSize];              // the file being read, kept while reading
    char err_msg_out[GETANC_ERR_MSG_SIZE];  // the error state after the read
    int32_t category_out;
    char last_message_out[kLastMessageSize];
    uint32_t messages_len;                // the messages of the read, in order
    char messages[kMessagesSize];
    int32_t files_kept;                   // files the reader keeps open for the request
    uint32_t end_messages_len;            // the messages of ending them (end_request)
    char end_messages[kEndMessagesSize];
    uint32_t out_len;                     // what else was printed on standard output
    uint32_t err_len;                     // and on standard error (netCDF, HDF5)
    char out_text[kTextSize];
    char err_text[kTextSize];
    TimeAttrs times;
    int32_t times_done;                   // times: reads completed (written after each)
    TimesReply time_reads[kMaxTimes];
    GridRecord rec;                       // of the grid in `grid` (file1's)
    GridRecord rec2;                      // of the grid in `grid2` (file2's)
    int32_t grid_order;                   // 2 or 4: grid values still big-endian of that size
    int32_t grid_order2;
    // Near-real-time: grid, grid2, qc, qc2 left in their files (found), for the
    // library to read from there: their buffers here are not written.
    BlockRef refs[4];
    FileIdentity grid_files[2];           // near-real-time: the files the grids came from
    int32_t lon1_count;                   // near-real-time ozone: file1's longitudes
    float lon1[MAX_GRID_COLS];
    int32_t dims[2];
    float lat[MAX_GRID_ROWS];
    float lon[MAX_GRID_COLS];
    alignas(64) unsigned char grid[MAX_GRID_POINTS * sizeof(float)];
    alignas(64) unsigned char grid2[MAX_GRID_POINTS * sizeof(float)];
    alignas(64) uint8_t qc[MAX_GRID_POINTS];
    alignas(64) uint8_t qc2[MAX_GRID_POINTS];
};

inline int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A watch pays only where the cores are idle. A yield that kept the watching
// thread off its core for longer than kSharedCoreNs (the other task's turn:
// a millisecond or more) means another task wants that core; watching on
// would cost a turn at every yield, where a thread asleep on the channel is
// run as soon as it is woken. Watches are then skipped for kSharedCoreHoldNs,
// so that a loaded machine pays one such turn in that time, not one a read.
inline constexpr int64_t kSharedCoreNs = 500 * 1000;
inline constexpr int64_t kSharedCoreHoldNs = 100 * 1000 * 1000;
// Watches are skipped until this time (CLOCK_MONOTONIC, ns); one per process.
inline std::atomic<int64_t> g_watch_after{0};

// Watches *count until it differs from `seen` (true) or ns have passed
// (false), giving the core to any other ready thread in between; false at
// once while watches are skipped, and as soon as a yield shows the core
// shared.
inline bool watch_count(const uint32_t *count, uint32_t seen, long ns) {
    const int64_t start = monotonic_ns();
    if (start < g_watch_after.load(std::memory_order_relaxed)) return false;
    while (true) {
        for (int k = 0; k < 64; ++k) {
            if (__atomic_load_n(count, __ATOMIC_ACQUIRE) != seen) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        const int64_t now = monotonic_ns();
        if (now - start >= ns) return false;
        sched_yield();
        const int64_t back = monotonic_ns();
        if (back - now > kSharedCoreNs) {
            g_watch_after.store(back + kSharedCoreHoldNs, std::memory_order_relaxed);
            return __atomic_load_n(count, __ATOMIC_ACQUIRE) != seen;
        }
    }
}

// Bytes of one grid value of a parameter: int16 for ozone, float32 otherwise.
inline std::size_t value_size(int16_t parm_flag) {
    return parm_flag == GETANC_OZONE ? sizeof(int16_t) : sizeof(float);
}

}  // namespace getanc::files::reader
