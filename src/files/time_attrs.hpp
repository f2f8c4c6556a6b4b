// The six time attributes of an ancillary file and their read, which the
// time table's lookups call (in this process, or in the reader process when
// isolation is on).
#pragma once

#include <cstdint>

#include "files/file_identity.hpp"

namespace getanc::files {

// The six time attributes, each in a field of its expected width.
struct TimeAttrs {
    int16_t start_year = 0;
    int16_t start_day = 0;
    int32_t start_msec = 0;
    int16_t end_year = 0;
    int16_t end_day = 0;
    int32_t end_msec = 0;
    // The file they were read from (all zero when not known).
    FileIdentity file;
};

enum class TimesRead : int32_t {
    kRead = 0,        // all six read (warnings for unexpected number types printed)
    kNotOpened = 1,   // openHDF failed; ERR_MSG holds its message
    kNotRead = 2,     // opened, an attribute failed; ERR_MSG holds its message
};

// Opens the file, reads the six attributes in order and closes it, in this
// process. The caller holds the I/O lock (reads_here() takes it; the reader
// process reads on one thread).
TimesRead read_file_times_here(const char *path, TimeAttrs &t);

}  // namespace getanc::files
