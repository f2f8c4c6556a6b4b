// The table of file time ranges that anc_get_time consults: one per context.
// The classic calls use the process-wide table obtained from allocateMemory; a
// context makes its own table current for the duration of its calls. The read
// behind a lookup, a file's six time attributes, is the files room's
// (files/time_attrs.hpp).
#pragma once

#include <cstdint>

#include "common/thread_call.hpp"
#include "files/file_identity.hpp"

namespace getanc::time {

inline constexpr int kTimeEntries = 12;

// One entry; a null name marks a free entry.
struct FileTime {
    char *name;  // heap copy (std::malloc), released with std::free
    double start_jd;
    double end_jd;
};
static_assert(sizeof(FileTime) == 24, "the table is obtained as 12 entries of 24 bytes");

// Twelve entries (obtained on first use) and the count of successful opens,
// which picks the entry to replace.
struct TimeTable {
    FileTime *entries = nullptr;
    // Beside each entry: the identity of the file its range was read from
    // (all zero when not known).
    files::FileIdentity ids[kTimeEntries] = {};
    int32_t file_num = 0;
    bool from_heap = false;  // a context's table: entries and names freed by release()
    uint64_t changes = 0;    // lookups that did not find their name (each may change it)
};

// The calling thread's table and its count of changes. While the mark stays the
// same, every name found in the table before is still found, with the same times.
struct TableMark {
    const TimeTable *table = nullptr;
    uint64_t changes = 0;
    bool operator==(const TableMark &) const = default;
};
TableMark table_mark();

// True when the calling thread's table holds `name` (a lookup of it reads no
// file).
bool time_known(const char *name);

// The identity of the file the calling thread's table read `name`'s range
// from; false when the name is not held or the identity is not known.
bool time_identity(const char *name, files::FileIdentity *id);

// Drops `name` from the calling thread's table (a change of the table): the
// next lookup reads its range again.
void forget_time(const char *name);

// Releases the names and, for a context's table, the entries.
void release(TimeTable &table);

// Makes `table` the calling thread's table while alive.
class ScopedTimeTable {
public:
    explicit ScopedTimeTable(TimeTable &table) : saved_(t_call.times) { t_call.times = &table; }
    ~ScopedTimeTable() { t_call.times = saved_; }
    ScopedTimeTable(const ScopedTimeTable &) = delete;
    ScopedTimeTable &operator=(const ScopedTimeTable &) = delete;

private:
    TimeTable *saved_;
};

}  // namespace getanc::time
