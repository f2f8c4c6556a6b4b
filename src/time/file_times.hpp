// The read behind anc_get_time: a file's six time attributes. Shared with the
// reader process, which runs this same read when isolation is on.
#pragma once

#include <cstdint>

namespace getanc::time {

// The six time attributes, each in a field of its expected width.
struct TimeAttrs {
    int16_t start_year = 0;
    int16_t start_day = 0;
    int32_t start_msec = 0;
    int16_t end_year = 0;
    int16_t end_day = 0;
    int32_t end_msec = 0;
};

enum class TimesRead : int32_t {
    kRead = 0,        // all six read (warnings for unexpected number types printed)
    kNotOpened = 1,   // openHDF failed; ERR_MSG holds its message
    kNotRead = 2,     // opened, an attribute failed; ERR_MSG holds its message
};

// Opens the file, reads the six attributes in order and closes it, in this
// process.
TimesRead read_file_times_here(const char *path, TimeAttrs &t);

}  // namespace getanc::time
