// The six time attributes of an ancillary file, read through SD alone: the
// read behind a lookup of the time table, in this process or in the reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "common/messages.hpp"
#include "files/direct_read.hpp"
#include "files/file_memo.hpp"
#include "files/hdf_session.hpp"
#include "files/time_attrs.hpp"

namespace getanc::files {

namespace {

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
// warns on standard error and keeps the value as read (*expected false).
bool read_times(int32_t sdfid, const char *path, TimeAttrs &t, bool *expected) {
    *expected = true;
    const AttrRead reads[] = {
        {"Start Year", &t.start_year, sizeof t.start_year, kInt16, kWarnStartYear},
        {"Start Day", &t.start_day, sizeof t.start_day, kInt16, kWarnInt16},
        {"Start Millisec", &t.start_msec, sizeof t.start_msec, kInt32, kWarnInt32},
        {"End Year", &t.end_year, sizeof t.end_year, kInt16, kWarnInt16},
        {"End Day", &t.end_day, sizeof t.end_day, kInt16, kWarnInt16},
        {"End Millisec", &t.end_msec, sizeof t.end_msec, kInt32, kWarnInt32},
    };
    for (const auto &r : reads) {
        const int32_t type = read_attr(sdfid, r.name, r.field, r.size);
        if (type < 0) return false;
        if (type != r.expected) {
            *expected = false;
            getanc::emitf(getanc::Severity::Warning, "", r.warning, r.name, path);
        }
    }
    return true;
}

}  // namespace

TimesRead read_file_times_here(const char *path, TimeAttrs &t) {
    const getanc::MessageFile about(path);  // named in the clear text of its messages
    // The descriptor of the file for this read: the request's when it holds
    // one, else opened here. When the memo holds the times of the file open
    // on it, unchanged, they come from there, and the request keeps the
    // descriptor for its grid reads: the same file.
    int fd = request_descriptor(path);
    int probe = -1;
    if (fd < 0 && path != nullptr) fd = probe = ::open(path, O_RDONLY | O_CLOEXEC);
    MemoStamp stamp;
    if (fd >= 0 && stamp_of(fd, &stamp) && memo_times(path, stamp, &t)) {
        if (probe >= 0 && !keep_descriptor(path, probe)) ::close(probe);
        count_memo_time_read();
        return TimesRead::kRead;
    }
    // The time attributes are read through SD alone, from the file probed.
    SdFile file(path, probe);
    if (!file.ok()) return TimesRead::kNotOpened;
    RawFile &raw = file.descriptor();
    MemoStamp before;
    MemoStamp after;
    const bool have = raw.fd() >= 0 && stamp_of(raw.fd(), &before);
    bool expected = false;
    const bool read = read_times(file.sdfid(), path, t, &expected);
    // The identity of the descriptor HDF4 read the attributes through.
    if (raw.fd() >= 0) t.file = raw.identity();
    // Kept for a later read: six values of their expected types, from a file
    // that did not change while HDF4 read it.
    if (read && expected && have && stamp_of(raw.fd(), &after) && after == before &&
        settled(after))
        memo_keep_times(path, after, t);
    file.close();
    return read ? TimesRead::kRead : TimesRead::kNotRead;
}

}  // namespace getanc::files
