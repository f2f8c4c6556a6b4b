// gregor and julian_: leap rule without century exception, month boundaries,
// days past the year's end, and the order of the Julian-date sum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "getanc.h"

namespace {

struct GregorCase {
    int16_t year;
    int16_t doy;
    int16_t month;
    int16_t dom;
};

TEST(Gregor, MonthBoundariesLeapRuleAndDaysPastYearEnd) {
    const GregorCase cases[] = {
        {2001, 1, 1, 1},     {2001, 31, 1, 31},   {2001, 32, 2, 1},
        {2001, 59, 2, 28},   {2001, 60, 3, 1},    {2001, 61, 3, 2},
        {2000, 59, 2, 28},   {2000, 60, 2, 29},   {2000, 61, 3, 1},
        {2004, 60, 2, 29},   {2100, 60, 2, 29},   // 2100 counts as leap
        {2001, 334, 11, 30}, {2001, 335, 12, 1},  {2000, 335, 11, 30},
        {2000, 336, 12, 1},  {2001, 365, 12, 31}, {2000, 366, 12, 31},
        {2001, 366, 12, 32}, {2001, 400, 12, 66}, {2000, 367, 12, 32},
        {2001, 90, 3, 31},   {2001, 91, 4, 1},    {2001, 304, 10, 31},
        {2001, 305, 11, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "year " << c.year << " day " << c.doy);
        int16_t month = -7, dom = -7;
        gregor(c.doy, c.year, &month, &dom);
        EXPECT_EQ(month, c.month);
        EXPECT_EQ(dom, c.dom);
    }
}

double jd(double date, double time) {
    const double dt[2] = {date, time};
    double out = -1.0;
    julian_(dt, &out);
    return out;
}

TEST(Julian, ExactMidnightsAndNoon) {
    struct Case {
        double date;
        double time;
        double expected;
    };
    const Case cases[] = {
        {19000101.0, 0.0, 2415020.5},
        {19010101.0, 0.0, 2415385.5},
        {20000101.0, 0.0, 2451544.5},
        {20000301.0, 0.0, 2451604.5},  // leap day of 2000 counted
        {20010301.0, 0.0, 2451969.5},
        {20040301.0, 0.0, 2453065.5},
        {20020101.0, 0.0, 2452275.5},
        {20011232.0, 0.0, 2452275.5},  // 32 December is 1 January of the next year
        {21000301.0, 0.0, 2488128.5 + 1.0},  // 2100 counted leap: one day after the true date
        {20011231.0, 120000.0, 2452275.0},
        {20040101.0, 60000.0, 2453005.75},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::fixed << c.date << " " << c.time);
        EXPECT_EQ(jd(c.date, c.time), c.expected);
    }
}

TEST(Julian, ExactSumOrderWithFractionalHoursMinutesSeconds) {
    // Days since 1900 for 29 February 2004: 365 * 104 + 103 / 4 + 31 + 29 - 1.
    const int32_t days_0229 = 365 * 104 + 103 / 4 + 31 + 29 - 1;
    // Days for 1 January 2004.
    const int32_t days_0101 = 365 * 104 + 103 / 4 + 1 - 1;
    struct Case {
        double date;
        double time;
        int32_t days;
        int32_t h;
        int32_t mi;
        double s;
    };
    const double s_789 = (123456.789 - 10000.0 * 12) - 100.0 * 34;
    const double s_999 = (235959.999 - 10000.0 * 23) - 100.0 * 59;
    const Case cases[] = {
        {20040229.0, 183000.0, days_0229, 18, 30, 0.0},
        {20040101.0, 123456.789, days_0101, 12, 34, s_789},
        {20040101.0, 235959.999, days_0101, 23, 59, s_999},
        {20040101.0, 10000.0, days_0101, 1, 0, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::fixed << c.date << " " << c.time);
        // Hours and minutes divided in double (an integer division would drop them).
        const double expected =
            (((c.days + 2415020.5) + static_cast<double>(c.h) / 24) +
             static_cast<double>(c.mi) / 1440) +
            c.s / 86400;
        EXPECT_EQ(jd(c.date, c.time), expected);
    }
    EXPECT_NEAR(jd(20040229.0, 183000.0), 2453065.2708333333, 1e-9);
    EXPECT_NEAR(jd(20040101.0, 235959.999), 2453006.4999999884, 1e-9);
}

TEST(Calendar, GregorThenJulianMapsDayPastYearEndToNextJanuary) {
    int16_t month = 0, dom = 0;
    gregor(366, 2001, &month, &dom);
    const double packed = 2001 * 10000.0 + month * 100 + dom;
    EXPECT_EQ(packed, 20011232.0);
    EXPECT_EQ(jd(packed, 0.0), jd(20020101.0, 0.0));

    gregor(367, 2004, &month, &dom);
    EXPECT_EQ(jd(2004 * 10000.0 + month * 100 + dom, 0.0), jd(20050101.0, 0.0));
}

TEST(Julian, InputsThatAreNoDateGiveNaN) {
    // Converting these to int32 would be undefined; the result says "no date".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double date;
        double time;
    };
    const Case cases[] = {
        {nan, 0.0},   {20040101.0, nan}, {inf, 0.0},     {-inf, 0.0},   {20040101.0, inf},
        {1e300, 0.0}, {-1e300, 0.0},     {20040101.0, 1e300}, {3e9, 0.0}, {20040101.0, -3e9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.date << " " << c.time);
        EXPECT_TRUE(std::isnan(jd(c.date, c.time)));
    }
    // Far dates that still convert keep their arithmetic: 1 January of year
    // 91900 (y = 90000) is 365 * 90000 + 89999 / 4 days after 1900.
    EXPECT_EQ(jd(919000101.0, 0.0), (365.0 * 90000 + 89999 / 4) + 2415020.5);
}

}  // namespace
