// The per-file memo of near-real-time reads: for a file read whole and sound
// through HDF4, where its time attributes are and what they hold, and where
// each parameter's grid and quality grid lie (contiguous, uncompressed
// blocks), with the grid record its axes follow from and, for ozone, the
// attributes its correction needs. A later read of the
// same, unchanged file takes them from here: open, fstat of that descriptor,
// pread, no SDstart. Includes no HDF4 header.
#pragma once

#include <cstdint>

#include "files/file_identity.hpp"
#include "files/readers.hpp"
#include "files/time_attrs.hpp"

namespace getanc::files {

// What fstat says of a descriptor, as the memo compares it: the file identity
// and the status-change time. A file rewritten in place with its size and
// modification time put back keeps device, inode, size and mtime; its
// status-change time moves (no call sets it back).
struct MemoStamp {
    FileIdentity id;
    int64_t ctime_ns = 0;
    bool operator==(const MemoStamp &) const = default;
};

// The stamp of the regular file open on fd; false otherwise.
bool stamp_of(int fd, MemoStamp *s);

// True when neither the file's modification nor its status change lies within
// the last two seconds: file times are coarse (a clock tick, seconds on some
// file systems), and a file rewritten within the tick of its last change would
// keep its stamp. What is learnt of a newer file is not kept.
bool settled(const MemoStamp &s);

// A block of a data set in its file: sizes[0] x sizes[1] big-endian values
// of HDF number type `type` at `offset`.
struct MemoBlock {
    int64_t offset = 0;
    int32_t sizes[2] = {0, 0};
    int32_t type = 0;
};

// What an ozone file's attributes decided: the instrument of its "Data
// Source" among those with a correction (-1: none of them) and, when they
// were read (a correction was asked for), its "Start Year" and "Start Day".
struct OzoneAttrs {
    int32_t inst = -1;
    bool dated = false;
    int16_t year = 0;
    int16_t day = 0;
};

// A parameter's grid, its quality grid and the grid's record; for ozone, what
// its attributes decided.
struct NrtLayout {
    MemoBlock grid;
    MemoBlock qc;
    GridRecord rec;
    OzoneAttrs oz;
};

// The lookups and the records; the caller holds the I/O lock. A lookup finds
// only what was kept under this path and this stamp; keeping anything under
// another stamp first forgets what the path had. The table holds a few
// files, the oldest given up for a new one.
bool memo_times(const char *path, const MemoStamp &s, TimeAttrs *t);
bool memo_layout(const char *path, const MemoStamp &s, int16_t parm, NrtLayout *l);
void memo_keep_times(const char *path, const MemoStamp &s, const TimeAttrs &t);
void memo_keep_layout(const char *path, const MemoStamp &s, int16_t parm, const NrtLayout &l);
void memo_forget(const char *path);

// How many time ranges and grids were read through the memo (the counts of
// this process, for tests).
uint64_t memo_time_reads();
uint64_t memo_grid_reads();
void count_memo_time_read();
void count_memo_grid_read();

}  // namespace getanc::files
