// The ISO 8601 times of the matchup's time column: the ways UTC is written
// (Z, z, an offset of zero, nothing) give one time, worked out by hand as year,
// day of the year and milliseconds of the day; any other offset, or text that
// is no offset, is refused with a reason that names it.
#include <gtest/gtest.h>

#include <string>

#include "archive_util.hpp"

namespace {

using archive_cli::parse_iso;

TEST(IsoTime, EveryWayOfWritingUtcGivesTheSameTime) {
    struct Case {
        const char *text;
        int32_t year, day, msec;
    };
    // 1 March 2005 is day 31 + 28 + 1 = 60; 03:00 is 10,800,000 ms.
    const Case cases[] = {
        {"2005-03-01T03:00:00Z", 2005, 60, 10800000},
        {"2005-03-01T03:00:00z", 2005, 60, 10800000},
        {"2005-03-01T03:00:00+00:00", 2005, 60, 10800000},
        {"2005-03-01T03:00:00+0000", 2005, 60, 10800000},
        {"2005-03-01T03:00:00+00", 2005, 60, 10800000},
        {"2005-03-01T03:00:00-00:00", 2005, 60, 10800000},
        {"2005-03-01T03:00:00", 2005, 60, 10800000},
        {"2005-03-01T03:00z", 2005, 60, 10800000},
        {"2005-03-01 03:00:00.250z", 2005, 60, 10800250},
        {"2004-12-31T23:59:59.9999z", 2004, 366, 86399999},  // a leap year; cut to ms
        {"2005-03-01", 2005, 60, 0},
        {"2005-03-01z", 2005, 60, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto t = parse_iso(c.text, &why);
        ASSERT_TRUE(t.has_value()) << why;
        EXPECT_EQ(t->year, c.year);
        EXPECT_EQ(t->day, c.day);
        EXPECT_EQ(t->msec, c.msec);
    }
}

TEST(IsoTime, OtherOffsetsAndSuffixesAreRefusedByName) {
    const std::string not_utc = " is not UTC; only UTC times are taken (Z, z, +00:00, +0000 or none)";
    const std::string no_offset = "' is not a UTC offset (Z, z, +00:00, +0000 or none)";
    struct Case {
        const char *text;
        std::string why;
    };
    const Case cases[] = {
        {"2005-03-01T03:00:00+02:00", "the offset +02:00" + not_utc},
        {"2005-03-01T03:00:00-0530", "the offset -0530" + not_utc},
        {"2005-03-01T03:00+01", "the offset +01" + not_utc},
        {"2005-03-01T03:00:00+00:30", "the offset +00:30" + not_utc},
        {"2005-03-01T03:00:00 Z", "' Z" + no_offset},
        {"2005-03-01T03:00:00UTC", "'UTC" + no_offset},
        {"2005-03-01T03:00:00+2:00", "'+2:00" + no_offset},
        {"2005-03-01T03:00:00+02:0", "'+02:0" + no_offset},
        {"2005-03-01T03:00:00Zz", "'Zz" + no_offset},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        EXPECT_FALSE(parse_iso(c.text, &why).has_value());
        EXPECT_EQ(why, "time '" + std::string(c.text) + "': " + c.why);
    }
}

}  // namespace
