// The table of file time ranges that anc_get_time consults: one per context.
// The classic calls use the process-wide table obtained from allocateMemory; a
// context makes its own table current for the duration of its calls.
#pragma once

#include <cstdint>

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
    int32_t file_num = 0;
    bool from_heap = false;  // a context's table: entries and names freed by release()
};

// Releases the names and, for a context's table, the entries.
void release(TimeTable &table);

// Makes `table` the calling thread's table while alive.
class ScopedTimeTable {
public:
    explicit ScopedTimeTable(TimeTable &table);
    ~ScopedTimeTable();
    ScopedTimeTable(const ScopedTimeTable &) = delete;
    ScopedTimeTable &operator=(const ScopedTimeTable &) = delete;

private:
    TimeTable *saved_;
};

}  // namespace getanc::time
