// Time ranges of the files the tests write.
#pragma once

#include <cstdint>

#include "writer.hpp"

namespace testsupport {

// A near-real-time snapshot: one instant, `hour` o'clock of `day` of `year`.
inline writer::TimeRange snapshot(int16_t year, int16_t day, int hour) {
    writer::TimeRange t;
    t.start_year = t.end_year = year;
    t.start_day = t.end_day = day;
    t.start_msec = t.end_msec = hour * 3600000;
    return t;
}

}  // namespace testsupport
