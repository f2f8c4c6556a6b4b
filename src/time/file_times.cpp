// anc_get_time: the time range of an ancillary file as two Julian dates, from a
// table of twelve names (a context's own, or the process-wide one of the classic
// calls). A name is read from its file the first
// time it is seen; once the table is full, entries are replaced first in, first
// out (by the count of successful opens).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/messages.hpp"
#include "common/locks.hpp"
#include "files/time_attrs.hpp"
#include "files/read_ops.hpp"
#include "isolation/isolation.hpp"
#include "getanc.h"
#include "time/calendar.hpp"
#include "time/file_choice.hpp"
#include "time/file_times.hpp"

namespace getanc::time {
namespace {

TimeTable g_table;                      // the classic calls' table
// A context's table, during its calls: t_call.times.
TimeTable &current() { return t_call.times != nullptr ? *t_call.times : g_table; }

}  // namespace

void release(TimeTable &table) {
    if (table.entries == nullptr) return;
    for (int i = 0; i < kTimeEntries; ++i) {
        std::free(table.entries[i].name);
        table.entries[i].name = nullptr;
    }
    if (table.from_heap) {
        std::free(table.entries);
        table.entries = nullptr;
    }
}

bool time_known(const char *name) {
    const TimeTable &t = current();
    if (t.entries == nullptr || name == nullptr) return false;
    for (int i = 0; i < kTimeEntries; ++i)
        if (t.entries[i].name != nullptr && std::strcmp(t.entries[i].name, name) == 0) return true;
    return false;
}

namespace {

// The entry holding `name` in the calling thread's table, or -1.
int entry_of(const TimeTable &t, const char *name) {
    if (t.entries == nullptr || name == nullptr) return -1;
    for (int i = 0; i < kTimeEntries; ++i)
        if (t.entries[i].name != nullptr && std::strcmp(t.entries[i].name, name) == 0) return i;
    return -1;
}

}  // namespace

bool time_identity(const char *name, files::FileIdentity *id) {
    const TimeTable &t = current();
    const int i = entry_of(t, name);
    if (i < 0 || t.ids[i] == files::FileIdentity{}) return false;
    *id = t.ids[i];
    return true;
}

void forget_time(const char *name) {
    TimeTable &t = current();
    const int i = entry_of(t, name);
    if (i < 0) return;
    std::free(t.entries[i].name);
    t.entries[i].name = nullptr;
    t.ids[i] = {};
    ++t.changes;
}

TableMark table_mark() {
    const TimeTable &t = current();
    return {&t, t.changes};
}

}  // namespace getanc::time

namespace {

using getanc::time::FileTime;
using getanc::time::kTimeEntries;

constexpr const char *kOp = "anc_get_time";

// The calling thread's table, its entries obtained on first use: from
// allocateMemory for the classic table, from the heap for a context's.
getanc::time::TimeTable &table() {
    using namespace getanc::time;
    TimeTable &t = current();
    if (t.entries == nullptr) {
        if (&t == &g_table) {
            t.entries = static_cast<FileTime *>(allocateMemory(kTimeEntries * sizeof(FileTime), "ftime"));
        } else {
            t.entries = static_cast<FileTime *>(std::calloc(kTimeEntries, sizeof(FileTime)));
            t.from_heap = true;
        }
    }
    return t;
}

void free_entry(FileTime &e) {
    std::free(e.name);
    e.name = nullptr;
}

char *copy_of(const char *name) {
    const std::size_t n = std::strlen(name) + 1;
    auto *p = static_cast<char *>(std::malloc(n));
    if (p != nullptr) std::memcpy(p, name, n);
    return p;
}

}  // namespace

namespace getanc::time {

int32_t look_up_time(const files::ReadOps &reads, const char *name, double *start, double *end,
                     const char *const *later, int later_count) {
    const getanc::ClassicLock classic;
    getanc::time::TimeTable &tab = table();
    if (tab.entries == nullptr) {
        getanc::set_err(getanc::Category::Memory, kOp, "out of memory for the table of file times");
        return -1;
    }
    FileTime *entries = tab.entries;

    // Every entry is searched: a free entry left by a failed replacement may
    // sit before names stored later, which must still be found (a name is
    // never stored twice). The first free entry becomes the target.
    FileTime *target = nullptr;
    for (int i = 0; i < kTimeEntries; ++i) {
        FileTime &e = entries[i];
        if (e.name == nullptr) {
            if (target == nullptr) target = &e;
            continue;
        }
        if (std::strcmp(e.name, name) == 0) {
            *start = e.start_jd;
            *end = e.end_jd;
            return 0;
        }
    }
    ++tab.changes;
    if (target == nullptr) {
        target = &entries[tab.file_num % kTimeEntries];
        free_entry(*target);
    }

    target->name = copy_of(name);
    if (target->name == nullptr) {
        getanc::set_err(getanc::Category::Memory, kOp, "out of memory for the name of %s", name);
        return -1;
    }

    // Read through the caller's table of reads, with the later names this
    // table does not hold (now that `name` has its entry) for the same read.
    getanc::files::TimeAttrs t;
    const char *unknown[2] = {nullptr, nullptr};
    int unknown_count = 0;
    for (int k = 0; k < later_count && unknown_count < 2; ++k)
        if (later[k] != nullptr && !time_known(later[k])) unknown[unknown_count++] = later[k];
    const getanc::files::TimesRead got =
        reads.time_range({.file = name, .later = unknown, .later_count = unknown_count, .times = &t});
    if (got == getanc::files::TimesRead::kNotOpened) {
        free_entry(*target);  // ERR_MSG holds openHDF's message
        return -1;
    }
    ++tab.file_num;
    if (got != getanc::files::TimesRead::kRead) {
        free_entry(*target);  // ERR_MSG holds the attribute's message
        return -1;
    }

    *start = getanc::time::julian_of(t.start_year, t.start_day, t.start_msec);
    *end = getanc::time::julian_of(t.end_year, t.end_day, t.end_msec);
    target->start_jd = *start;
    target->end_jd = *end;
    tab.ids[target - entries] = t.file;
    return 0;
}

}  // namespace getanc::time

extern "C" int32_t anc_get_time(const char *name, double *start, double *end) {
    return getanc::time::look_up_time(getanc::files::chosen_reads(), name, start, end);
}
