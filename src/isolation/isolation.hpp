// The isolation room: the reader process that reads HDF4 and netCDF files
// apart from the caller's process, and the library's side of it. It owns the
// switch (isolation_on), the shared-memory protocol (protocol.hpp), the client
// that starts, talks to and restarts the reader (client.cpp) and the reader's
// service loop (service.cpp). The reads themselves are the files room's: the
// reader runs them as they run in this process.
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

#include "files/readers.hpp"
#include "files/time_attrs.hpp"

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
    explicit ScopedIsolation(int on);
    ~ScopedIsolation();
    ScopedIsolation(const ScopedIsolation &) = delete;
    ScopedIsolation &operator=(const ScopedIsolation &) = delete;

private:
    int saved_;
};

// The reads, done by the reader process. Same results, outputs and messages
// as the reads done here; nothing is written to the outputs unless the read
// succeeded (for the times: unless it answered).
TimesRead isolated_read_times(const char *path, TimeAttrs &t);
// read_nrt_grids, both files in one read, with the longitudes of an ozone
// file1 into file1_lon (MAX_GRID_COLS) as the read remembers them, their
// count in *file1_count (0: none). No file of the request is read after it:
// the reader process then ends the files it kept open for the request.
int32_t isolated_read_nrt(const char *file1, const char *file2, const char *oz_corr_file,
                          int16_t parm_flag, int16_t read_flag, GridRecord *rec1,
                          GridRecord *rec2, int32_t *dims, float *lat, float *lon, void *data1,
                          void *data2, uint8_t *qc1, uint8_t *qc2, float *file1_lon,
                          int32_t *file1_count, FileIdentity *ids);
// read_climatology_grid.
int32_t isolated_read_climatology(const char *path, int16_t parm_flag, int16_t month,
                                  GridRecord *rec, int32_t *dims, float *lat, float *lon,
                                  void *data);

// While alive, set_files looks up the time ranges of these names, in this
// order, each unless it repeats the one before, and stopping at the first that
// fails: the first isolated read of them reads all that the table does not
// know yet (those for which `known` is false; the time room's table answers)
// in one round trip, and the later lookups take their answers (during the
// same request, and only while the error state is what it was read with).
class TimeLookups {
public:
    TimeLookups(const char *f1, const char *f2, const char *f3, bool (*known)(const char *name));
    ~TimeLookups();
    TimeLookups(const TimeLookups &) = delete;
    TimeLookups &operator=(const TimeLookups &) = delete;
};

// The end of the request numbered `serial` (RequestFiles): the reader
// process ends the files it still keeps open for it, and what ending them
// printed is emitted here, as ending them in this process would have.
void end_reader_request(uint64_t serial);

// Names the file being read while it lives (each file of a near-real-time
// read, the correction file inside it), so that a reader that dies there names
// it; the file has the CPU time of a read of its own (the wall clock is the
// whole exchange's). Nothing outside the reader process.
class ReadingFile {
public:
    explicit ReadingFile(const char *path);
    ~ReadingFile();
    ReadingFile(const ReadingFile &) = delete;
    ReadingFile &operator=(const ReadingFile &) = delete;

private:
    const char *previous_;
};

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
