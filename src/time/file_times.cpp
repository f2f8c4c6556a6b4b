// anc_get_time: the time range of an ancillary file as two Julian dates, from a
// process-wide table of twelve names. A name is read from its file the first
// time it is seen; once the table is full, entries are replaced first in, first
// out (by the count of successful opens).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/messages.hpp"
#include "files/hdf_access.hpp"
#include "getanc.h"
#include "time/calendar.hpp"

namespace {

constexpr const char *kOp = "anc_get_time";
constexpr int kEntries = 12;

// One entry of the table; a null name marks a free entry.
struct FileTime {
    char *name;  // heap copy (std::malloc), released with std::free
    double start_jd;
    double end_jd;
};
static_assert(sizeof(FileTime) == 24, "the table is obtained as 12 entries of 24 bytes");

FileTime *g_ftime = nullptr;
int32_t g_file_num = 0;  // successful opens; picks the entry to replace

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

// The six time attributes, each in a field of its expected width.
struct TimeAttrs {
    int16_t start_year = 0;
    int16_t start_day = 0;
    int32_t start_msec = 0;
    int16_t end_year = 0;
    int16_t end_day = 0;
    int32_t end_msec = 0;
};

// Warning texts: the first has one blank after "int16.", the others two.
constexpr const char *kWarnStartYear =
    "\nWARNING: Datatype of %s read from %s is not int16. Processing from this point is "
    "unpredictable";
constexpr const char *kWarnInt16 =
    "\nWARNING: Datatype of %s read from %s is not int16.  Processing from this point is "
    "unpredictable";
constexpr const char *kWarnInt32 =
    "\nWARNING: Datatype of %s read from %s is not int32.  Processing from this point is "
    "unpredictable";

struct AttrRead {
    const char *name;
    void *field;
    std::size_t size;
    int32_t expected;
    const char *warning;
};

// Reads the six attributes in order; false at the first that can't be read
// (read_attr has written ERR_MSG). A number type other than the expected one
// warns on standard error and keeps the value as read.
bool read_times(int32_t sdfid, const char *path, TimeAttrs &t) {
    using getanc::files::kInt16;
    using getanc::files::kInt32;
    const AttrRead reads[] = {
        {"Start Year", &t.start_year, sizeof t.start_year, kInt16, kWarnStartYear},
        {"Start Day", &t.start_day, sizeof t.start_day, kInt16, kWarnInt16},
        {"Start Millisec", &t.start_msec, sizeof t.start_msec, kInt32, kWarnInt32},
        {"End Year", &t.end_year, sizeof t.end_year, kInt16, kWarnInt16},
        {"End Day", &t.end_day, sizeof t.end_day, kInt16, kWarnInt16},
        {"End Millisec", &t.end_msec, sizeof t.end_msec, kInt32, kWarnInt32},
    };
    for (const auto &r : reads) {
        const int32_t type = getanc::files::read_attr(sdfid, r.name, r.field, r.size);
        if (type < 0) return false;
        if (type != r.expected) {
            std::fprintf(stderr, r.warning, r.name, path);
        }
    }
    return true;
}

}  // namespace

extern "C" int32_t anc_get_time(const char *name, double *start, double *end) {
    if (g_ftime == nullptr) {
        g_ftime = static_cast<FileTime *>(allocateMemory(kEntries * sizeof(FileTime), "ftime"));
    }

    // Every entry is searched: a free entry left by a failed replacement may
    // sit before names stored later, which must still be found (a name is
    // never stored twice). The first free entry becomes the target.
    FileTime *target = nullptr;
    for (int i = 0; i < kEntries; ++i) {
        FileTime &e = g_ftime[i];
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
    if (target == nullptr) {
        target = &g_ftime[g_file_num % kEntries];
        free_entry(*target);
    }

    target->name = copy_of(name);
    if (target->name == nullptr) {
        getanc::set_err(kOp, "out of memory for the name of %s", name);
        return -1;
    }

    getanc::files::HdfFile file(name);
    if (!file.ok()) {
        free_entry(*target);  // ERR_MSG holds openHDF's message
        return -1;
    }
    ++g_file_num;

    TimeAttrs t;
    if (!read_times(file.sdfid(), name, t)) {
        file.close();
        free_entry(*target);  // ERR_MSG holds the attribute's message
        return -1;
    }

    *start = getanc::time::julian_of(t.start_year, t.start_day, t.start_msec);
    *end = getanc::time::julian_of(t.end_year, t.end_day, t.end_msec);
    target->start_jd = *start;
    target->end_jd = *end;
    file.close();
    return 0;
}
