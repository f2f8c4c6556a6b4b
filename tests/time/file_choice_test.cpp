// set_files and check_on_TOMS: the bracketing files of an observation, its
// dating across noon and the year's end, the time offsets (constant, or
// longitude-dependent for TOMS and OMI ozone files) and the time messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

namespace {

using testsupport::TempDir;

// Writes an HDF file to which only time attributes are added. Days count from the start of the
// year, so day 100 of 2004 is 9 April, and times are milliseconds of the day. Equal start and end
// values make a snapshot; different ones make a file that covers a span.
void write_times(const std::string &path, int16_t start_year, int16_t start_day,
                 int32_t start_msec, int16_t end_year, int16_t end_day, int32_t end_msec) {
    writer::HdfDesc desc;
    writer::add_time_attrs(desc, {start_year, start_day, start_msec, end_year, end_day, end_msec});
    writer::write_hdf(path, desc);
}

// Expected Julian date for a yyyymmdd number and the milliseconds of the day. julian_ takes its
// time as hhmmss.fff, so the milliseconds are repacked: 34560000 gives h = 9 and mi = 36, hence
// 93600.0. Going through julian_ rather than a formula lets the tests compare with EXPECT_EQ,
// rounding included.
double jd(double packed_date, int32_t msec) {
    const int32_t h = msec / 3600000;
    const int32_t mi = (msec % 3600000) / 60000;
    // Hours and minutes are packed in integers, while the division by 1000.0 keeps the fraction of
    // a second: 43199999 becomes 115959.999.
    const double dt[2] = {packed_date, (h * 100 + mi) * 100 + (msec % 60000) / 1000.0};
    double out = 0;
    julian_(dt, &out);
    return out;
}

constexpr int32_t kHour = 3600000;

// Outputs of one call, preset to values set_files never writes.
struct Choice {
    int32_t rc = 99;
    char file1[GETANC_NAME_FIELD] = "unset";
    char file2[GETANC_NAME_FIELD] = "unset";
    // Longitude-dependent offsets are signed and reach about -1.1 in these tests, so -9 still
    // stands out as a record that was not written.
    time_offset off1{-9, -9};
    time_offset off2{-9, -9};
    // Successful calls are expected to give 0 or -1 here, so a remaining 99 shows that the call
    // failed before setting the flag.
    int32_t toms = 99;
};

// Runs set_files on a fresh Choice, so nothing left from an earlier call can satisfy a check. The
// error text is not part of the result: it stays in ERR_MSG, and a test has to read it before
// calling choose again.
Choice choose(int16_t parm, int16_t year, int16_t day, int16_t end_day, int32_t msec,
              const std::string &f1, const std::string &f2, const std::string &f3) {
    Choice c;
    c.rc = set_files(parm, year, day, end_day, msec, f1.c_str(), f2.c_str(), f3.c_str(), c.file1,
                     c.file2, &c.off1, &c.off2, &c.toms);
    return c;
}

// Prints six decimals, the form Julian dates take in the expected messages: 2453105.25 becomes
// 2453105.250000.
std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// Builds an expected message from kLess or kGreater. Both take a double, a string and a double in
// that order, and a new format must do the same, because the arguments are passed through whatever
// fmt says.
std::string format(const char *fmt, double t, const std::string &name, double v) {
    char buf[GETANC_ERR_MSG_SIZE];
    std::snprintf(buf, sizeof buf, fmt, t, name.c_str(), v);
    return buf;
}

// The line breaks differ between the two texts: here one stands before the file name, in kGreater
// one stands after it. The comparisons are on the whole string, so each has to stay where it is.
const char *const kLess =
    "set_files: Input time error: \nthe given time %f (in jdays) is less than \n%s start time of %f";
const char *const kGreater =
    "set_files: Input time error: \nthe given time %f (in jdays) is greater than %s \nend time of %f";

// Snapshot press files at 0 h, 6 h and 12 h of day 100 of 2004 (9 April).
class Snapshots : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test gets its own folder and its own
    // three files.
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            names[i] = dir.file("press_" + std::to_string(6 * i) + "h.hdf");
            write_times(names[i], 2004, 100, i * 6 * kHour, 2004, 100, i * 6 * kHour);
        }
    }
    TempDir dir;
    std::string names[3];
    // In the leap year 2004 the first three months have 31 + 29 + 31 = 91 days, so day 100 is 9
    // April.
    const double day100 = 20040409.0;
};

// For an observation between two snapshots, the pair around it is chosen and each offset is its
// distance in days. At 3 h, files 0 and 1 are both 3 / 24 = 0.125 away. The cases one millisecond
// either side of 6 h fix the point where the pair moves on.
TEST_F(Snapshots, BracketingFilesAndOffsetsExact) {
    struct Case {
        int32_t msec;
        int file1;
        int file2;
        double off1;
        double off2;
    };
    const Case cases[] = {
        {3 * kHour, 0, 1, 0.125, 0.125},
        {9 * kHour, 1, 2, 0.125, 0.125},
        // At the very instant of the second snapshot the pair stays: its own
        // grid, at distance 0.
        {6 * kHour, 0, 1, 0.25, 0.0},
        {6 * kHour - 1, 0, 1, 0.25 - 1.0 / 86400000.0, 1.0 / 86400000.0},
        {6 * kHour + 1, 1, 2, 1.0 / 86400000.0, 0.25 - 1.0 / 86400000.0},
        {0, 0, 1, 0.0, 0.25},
        {12 * kHour, 1, 2, 0.25, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "msec " << c.msec);
        const Choice r = choose(GETANC_PRESS, 2004, 100, 100, c.msec, names[0], names[1], names[2]);
        ASSERT_EQ(r.rc, 0) << ERR_MSG;
        EXPECT_EQ(std::string(r.file1), names[c.file1]);
        EXPECT_EQ(std::string(r.file2), names[c.file2]);
        // Exact where the distances are whole quarters of a day; within the
        // rounding of Julian dates a millisecond off.
        EXPECT_NEAR(r.off1.offset, c.off1, 1e-9);
        // One millisecond is about 1.16e-8 day, more than ten times this tolerance, so a slip of a
        // millisecond would still fail. Doubles near 2453104 are about 4.7e-10 apart, which rules
        // out a much tighter bound.
        EXPECT_NEAR(r.off2.offset, c.off2, 1e-9);
        // The whole-hour cases are all multiples of 3 h, thus eighths of a day, which a double
        // holds exactly. Only these can be compared bit for bit.
        if (c.msec % kHour == 0) {
            EXPECT_EQ(r.off1.offset, c.off1);
            EXPECT_EQ(r.off2.offset, c.off2);
        }
        EXPECT_EQ(r.off1.rate, 0.0);
        EXPECT_EQ(r.off2.rate, 0.0);
        EXPECT_EQ(r.toms, -1);
    }
}

// Past the third file's end the message names that file and its end; before the first file's start
// it names the first file and its start. The case at 12 h plus 1 ms shows that even the smallest
// step past the end is refused.
TEST_F(Snapshots, ObservationOutsideTheFilesFailsWithTimeMessage) {
    struct Case {
        int16_t day;
        int32_t msec;
        const char *fmt;
        int file;
        double file_time;
    };
    const double s1 = jd(day100, 0);
    const double e3 = jd(day100, 12 * kHour);
    const Case cases[] = {
        {100, 13 * kHour, kGreater, 2, e3},
        {100, 12 * kHour + 1, kGreater, 2, e3},
        {99, 23 * kHour, kLess, 0, s1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "day " << c.day << " msec " << c.msec);
        // Day and end day are equal, so the noon rule cannot move the date and the expected time
        // follows from c.day alone.
        const Choice r = choose(GETANC_PRESS, 2004, c.day, c.day, c.msec, names[0], names[1], names[2]);
        EXPECT_EQ(r.rc, -1);
        const double t = jd(c.day == 100 ? day100 : 20040408.0, c.msec);
        EXPECT_EQ(std::string(ERR_MSG), format(c.fmt, t, names[c.file], c.file_time));
        // Flag and records untouched.
        EXPECT_EQ(r.toms, 99);
        EXPECT_EQ(r.off1.offset, -9);
        EXPECT_EQ(r.off2.offset, -9);
    }
    // The exact text, once spelled out.
    choose(GETANC_PRESS, 2004, 100, 100, 13 * kHour, names[0], names[1], names[2]);
    // Written out in full so that a mistake shared by kGreater and the message would still show. 9
    // April begins at 2453104.5, and 13 / 24 of a day later is 2453105.041667.
    EXPECT_EQ(std::string(ERR_MSG),
              "set_files: Input time error: \nthe given time 2453105.041667 (in jdays) is greater "
              "than " + names[2] + " \nend time of 2453105.000000");
    choose(GETANC_PRESS, 2004, 99, 99, 23 * kHour, names[0], names[1], names[2]);
    EXPECT_EQ(std::string(ERR_MSG),
              "set_files: Input time error: \nthe given time 2453104.458333 (in jdays) is less "
              "than \n" + names[0] + " start time of 2453104.500000");
}

// The snapshot lies at 6 h of day 100, yet days 1 and 300 are accepted too: with one name in all
// three places there is nothing to interpolate in time, so the offsets are zero wherever the
// observation falls.
TEST_F(Snapshots, OneNameThreeTimesGivesZeroOffsetsWithoutTimeTest) {
    for (int32_t msec : {0, 3 * kHour, 23 * kHour}) {
        for (int16_t day : {int16_t{1}, int16_t{100}, int16_t{300}}) {
            SCOPED_TRACE(testing::Message() << "day " << day << " msec " << msec);
            const Choice r = choose(GETANC_OZONE, 2004, day, day, msec, names[1], names[1], names[1]);
            ASSERT_EQ(r.rc, 0) << ERR_MSG;
            EXPECT_EQ(std::string(r.file1), names[1]);
            EXPECT_EQ(std::string(r.file2), names[1]);
            EXPECT_EQ(r.off1.offset, 0.0);
            EXPECT_EQ(r.off1.rate, 0.0);
            EXPECT_EQ(r.off2.offset, 0.0);
            EXPECT_EQ(r.off2.rate, 0.0);
            EXPECT_EQ(r.toms, -1);
        }
    }
}

// The second file does not exist, so its time range cannot be read. The message must arrive as the
// lower routine wrote it, with the openHDF prefix and the missing path, not replaced by a
// set_files text.
TEST_F(Snapshots, RangeLookupFailurePassesItsMessageOn) {
    const std::string missing = dir.file("missing.hdf");
    const Choice r = choose(GETANC_PRESS, 2004, 100, 100, 3 * kHour, names[0], missing, names[2]);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(std::string(ERR_MSG), "openHDF: Cannot open file -- SDstart failed on " + missing);
    EXPECT_EQ(r.toms, 99);
}

// Daily files spanning [J, J + 1], [J + 1, J + 2], [J + 2, J + 3] from 0 h of day
// 100 of 2004; the observation at J + 1.4 (day 101, 09:36).
class DailyFiles : public testing::Test {
protected:
    // Writes the three files and fills names, s and e, so it has to run before observe. Each call
    // replaces the values of the previous one, which lets one test go through several name
    // patterns. It returns void because the ASSERT macros inside it need that.
    void make(const std::string &dir_part, const char *stem) {
        // The instrument must come from the names below, not from the folder.
        ASSERT_EQ(dir.path().string().find("OMI"), std::string::npos);
        ASSERT_EQ(dir.path().string().find("TOMS"), std::string::npos);
        // Also succeeds when the folder is already there, as happens when two cases share "plain".
        std::filesystem::create_directories(dir.path() / dir_part);
        for (int i = 0; i < 3; ++i) {
            names[i] = (dir.path() / dir_part / (stem + std::to_string(i) + ".hdf")).string();
            // Each file ends at 0 h of the day on which the next one starts, so e[i] equals s[i +
            // 1] and the three spans join without a gap.
            write_times(names[i], 2004, static_cast<int16_t>(100 + i), 0, 2004,
                        static_cast<int16_t>(101 + i), 0);
            s[i] = jd(20040409.0 + i, 0);
            e[i] = jd(20040410.0 + i, 0);
        }
    }
    // The observation falls inside the second file's span. The tests below expect the outer two
    // files, names[0] and names[2], for it.
    Choice observe(int16_t parm) {
        return choose(parm, 2004, 101, 101, kMsec, names[0], names[1], names[2]);
    }
    static constexpr int32_t kMsec = 34560000;  // 0.4 day
    TempDir dir;
    std::string names[3];
    double s[3]{}, e[3]{};
};

// Offsets are signed and measured from the middle of each file's span, and the rate spreads the
// span over 360 degrees of longitude. With t at J + 1.4 and the first middle at J + 0.5, offset1
// is 0.9; the third middle at J + 2.5 gives -1.1.
TEST_F(DailyFiles, TomsAndOmiOzoneOffsetsVaryWithLongitudeExact) {
    struct Case {
        const char *dir_part;
        const char *stem;
    };
    const Case cases[] = {
        {"plain", "N7TOMS_"},
        {"plain", "oz_AURAOMI_"},
        {"OMI/daily", "ozone_"},  // only a directory names the instrument
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dir_part) + "/" + c.stem);
        make(c.dir_part, c.stem);
        const double t = jd(20040410.0, kMsec);
        const Choice r = observe(GETANC_OZONE);
        ASSERT_EQ(r.rc, 0) << ERR_MSG;
        EXPECT_EQ(std::string(r.file1), names[0]);
        EXPECT_EQ(std::string(r.file2), names[2]);
        EXPECT_EQ(r.toms, 0);
        EXPECT_EQ(r.off1.offset, t - (s[0] + e[0]) * 0.5);
        EXPECT_EQ(r.off1.rate, (e[0] - s[0]) / 360);
        EXPECT_EQ(r.off2.offset, t - (s[2] + e[2]) * 0.5);
        EXPECT_EQ(r.off2.rate, (e[2] - s[2]) / 360);
        EXPECT_NEAR(r.off1.offset, 0.9, 1e-9);
        EXPECT_NEAR(r.off2.offset, -1.1, 1e-9);
        EXPECT_NEAR(r.off1.rate, 1.0 / 360, 1e-15);
        // At longitude 90 a one-day span adds 90 / 360 = 0.25 day to both offsets, so 0.9 becomes
        // 1.15 and -1.1 becomes -0.85.
        EXPECT_NEAR(r.off1.offset + r.off1.rate * 90, 1.15, 1e-9);
        EXPECT_NEAR(r.off2.offset + r.off2.rate * 90, -0.85, 1e-9);
    }
}

// Same files and time as above, but either the parameter is not ozone or no name contains TOMS or
// OMI in capitals. The offsets are then plain distances from the files' start times, without a
// sign: 1.4 from J and 0.6 from J + 2, with rate 0.
TEST_F(DailyFiles, OtherParametersAndNamesGetConstantOffsetsExact) {
    struct Case {
        int16_t parm;
        const char *dir_part;
        const char *stem;
    };
    const Case cases[] = {
        {GETANC_PRESS, "plain", "N7TOMS_"},
        {GETANC_OZONE, "plain", "ozone_"},
        {GETANC_OZONE, "plain", "oz_omi_"},  // case-sensitive
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.parm << " " << c.stem);
        make(c.dir_part, c.stem);
        const double t = jd(20040410.0, kMsec);
        const Choice r = observe(c.parm);
        ASSERT_EQ(r.rc, 0) << ERR_MSG;
        EXPECT_EQ(std::string(r.file1), names[0]);
        EXPECT_EQ(std::string(r.file2), names[2]);
        EXPECT_EQ(r.toms, -1);
        EXPECT_EQ(r.off1.offset, std::fabs(t - s[0]));
        EXPECT_EQ(r.off2.offset, std::fabs(t - s[2]));
        EXPECT_EQ(r.off1.rate, 0.0);
        EXPECT_EQ(r.off2.rate, 0.0);
        EXPECT_NEAR(r.off1.offset, 1.4, 1e-9);
        EXPECT_NEAR(r.off2.offset, 0.6, 1e-9);
    }
}

// Calls the name check directly, with the ranges passed as numbers; the test creates no files for
// these names.
TEST(CheckOnToms, WritesBothRecordsOnlyForTwoDifferentTomsOrOmiOzoneFilesExact) {
    const char *f1 = "a/TOMS1", *f2 = "a/OMI2", *f3 = "a/TOMS3";
    // The last range is only half a day long, so its rate of 0.5 / 360 differs from the other two
    // and a mixed-up range shows. For f1 and f3, offset1 is 11.75 - 10.5 = 1.25 and offset2 is
    // 11.75 - 12.75 = -1.0.
    const double s[3] = {10.0, 11.0, 12.5}, e[3] = {11.0, 12.0, 13.0}, t = 11.75;
    struct Case {
        int16_t parm;
        const char *file1;
        const char *file2;
        int32_t rc;
        int range1;  // range that offset1 is taken from, -1 when untouched
        int range2;
    };
    const Case cases[] = {
        {GETANC_OZONE, f1, f3, 0, 0, 2},
        {GETANC_OZONE, f2, f3, 0, 1, 2},
        {GETANC_OZONE, f1, f2, 0, 0, 1},
        {GETANC_OZONE, f1, f1, -1, -1, -1},       // same file
        {GETANC_P_WATER, f1, f3, -1, -1, -1},     // not ozone
        {GETANC_OZONE, "a/oz1", f3, -1, -1, -1},  // file1 neither TOMS nor OMI
        {GETANC_OZONE, f1, "a/toms", -1, -1, -1}, // case-sensitive
        {GETANC_OZONE, f3, f2, -1, -1, -1},       // file1 neither filename1 nor filename2
        {GETANC_OZONE, f1, "a/TOMS9", -1, 0, -1}, // file2 none of the files: offset1 written
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.parm << " " << c.file1 << " " << c.file2);
        time_offset o1{-9, -9}, o2{-9, -9};
        // The three start times come first and the three end times after them, not start and end
        // in pairs.
        EXPECT_EQ(check_on_TOMS(c.parm, c.file1, c.file2, f1, f2, f3, s[0], s[1], s[2], e[0],
                                e[1], e[2], t, &o1, &o2),
                  c.rc);
        const time_offset untouched{-9, -9};
        const time_offset want1 = c.range1 < 0 ? untouched
                                               : time_offset{t - (s[c.range1] + e[c.range1]) * 0.5,
                                                             (e[c.range1] - s[c.range1]) / 360};
        const time_offset want2 = c.range2 < 0 ? untouched
                                               : time_offset{t - (s[c.range2] + e[c.range2]) * 0.5,
                                                             (e[c.range2] - s[c.range2]) / 360};
        EXPECT_EQ(o1.offset, want1.offset);
        EXPECT_EQ(o1.rate, want1.rate);
        EXPECT_EQ(o2.offset, want2.offset);
        EXPECT_EQ(o2.rate, want2.rate);
    }
}

// An observation span can touch two days. Before 43200000 ms the date is that of end_day, from
// noon on that of day, and an end_day smaller than day belongs to the next year: 2003, 365, 1 at
// one hour is 1 January 2004.
TEST(SetFiles, ObservationDateAcrossNoonAndTheYearsEndExact) {
    TempDir dir;
    // The first file a snapshot at 0 h of 1 January 2003, the second from then to
    // 2006: file1 is the first file and its offset the observation's distance.
    const std::string f1 = dir.file("snap.hdf"), f2 = dir.file("wide.hdf");
    write_times(f1, 2003, 1, 0, 2003, 1, 0);
    write_times(f2, 2003, 1, 0, 2006, 1, 0);
    const double s1 = jd(20030101.0, 0);
    struct Case {
        int16_t year;
        int16_t day;
        int16_t end_day;
        int32_t msec;
        double packed_date;
    };
    const Case cases[] = {
        {2004, 100, 101, 43199999, 20040410.0},  // before noon: the span's last day
        {2004, 100, 101, 43200000, 20040409.0},  // noon: the first day
        {2004, 101, 101, 3600000, 20040410.0},   // one day
        {2003, 365, 1, 3600000, 20040101.0},     // across the year's end
        {2003, 365, 1, 50000000, 20031231.0},
        {2004, 366, 1, 0, 20050101.0},
        {2004, 366, 1, 86399999, 20041231.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << " " << c.day << " " << c.end_day << " "
                                        << c.msec);
        // The wide file stands in second and third place, so f1 and f2 are the pair for each of
        // these dates. Both files start at s1, which makes the two offsets equal.
        const Choice r = choose(GETANC_PRESS, c.year, c.day, c.end_day, c.msec, f1, f2, f2);
        ASSERT_EQ(r.rc, 0) << ERR_MSG;
        EXPECT_EQ(std::string(r.file1), f1);
        EXPECT_EQ(std::string(r.file2), f2);
        EXPECT_EQ(r.off1.offset, std::fabs(jd(c.packed_date, c.msec) - s1));
        EXPECT_EQ(r.off2.offset, r.off1.offset);
    }
    // 1 January 2004, 01:00 from the packed pair 20040101.0, 10000.0.
    const double packed[2] = {20040101.0, 10000.0};
    double t = 0;
    julian_(packed, &t);
    // Ties the offset to a date and time packed by hand, without the helper jd. No fabs is needed,
    // since t is later than s1.
    EXPECT_EQ(choose(GETANC_PRESS, 2003, 365, 1, 3600000, f1, f2, f2).off1.offset, t - s1);
}

// The starts run 0 h, 18 h, 24 h and the ends 0 h, 6 h, 24 h, so both sequences are in order. What
// remains wrong is that the middle file ends before it starts, and the message must name that file
// and both its times.
TEST(SetFiles, FileStartingAfterItsEndIsRefused) {
    TempDir dir;
    const std::string a = dir.file("a.hdf"), b = dir.file("inverted.hdf"), c = dir.file("c.hdf");
    write_times(a, 2004, 100, 0, 2004, 100, 0);
    write_times(b, 2004, 100, 18 * kHour, 2004, 100, 6 * kHour);
    write_times(c, 2004, 101, 0, 2004, 101, 0);
    const double sb = jd(20040409.0, 18 * kHour), eb = jd(20040409.0, 6 * kHour);
    const std::string text = "set_files: Input time error: \n" + b + " start time of " +
                             fixed6(sb) + " is after its end time of " + fixed6(eb);
    // At 12 h (between the inverted file's end and start) and at 3 h.
    for (int32_t msec : {12 * kHour, 3 * kHour}) {
        SCOPED_TRACE(msec);
        const Choice r = choose(GETANC_PRESS, 2004, 100, 100, msec, a, b, c);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(std::string(ERR_MSG), text);
        EXPECT_EQ(r.toms, 99);
        EXPECT_EQ(r.off1.offset, -9);
    }
}

// Start times are compared first, in the order the names were given; the last case has its starts
// in order and is refused by its ends, 23:59:59.999 before 09:00. The message lists all three
// files with their times.
TEST(SetFiles, FilesOutOfTimeOrderAreRefusedNamingTheirTimes) {
    TempDir dir;
    // Snapshots at 06, 12 and 18 h of 9 April 2004, a daily file of that day, a
    // file from 23:59:59.999 of 8 April, and one inside the daily file's day.
    const std::string h06 = dir.file("h06.hdf"), h12 = dir.file("h12.hdf"),
                      h18 = dir.file("h18.hdf"), day = dir.file("day.hdf"),
                      late = dir.file("late.hdf"), inner = dir.file("inner.hdf");
    write_times(h06, 2004, 100, 6 * kHour, 2004, 100, 6 * kHour);
    write_times(h12, 2004, 100, 12 * kHour, 2004, 100, 12 * kHour);
    write_times(h18, 2004, 100, 18 * kHour, 2004, 100, 18 * kHour);
    write_times(day, 2004, 100, 0, 2004, 100, 86399999);
    write_times(late, 2004, 99, 86399999, 2004, 99, 86399999);
    write_times(inner, 2004, 100, 3 * kHour, 2004, 100, 9 * kHour);
    struct Case {
        const char *what;
        std::string f1, f2, f3;
        const char *times;  // "starts"/"ends" and the three dates, as the message has them
    };
    const std::string t06 = "2004-04-09 06:00:00", t12 = "2004-04-09 12:00:00",
                      t18 = "2004-04-09 18:00:00";
    const Case cases[] = {
        {"06, 18, 12", h06, h18, h12, nullptr},
        {"12, 06, 18", h12, h06, h18, nullptr},
        {"18, 12, 06", h18, h12, h06, nullptr},
        {"a start at 23:59:59.999 stays on its second", h06, late, h12, nullptr},
        {"starts in order, ends not", day, inner, h12, nullptr},
    };
    // Entry k belongs to cases[k], so both arrays must keep the same order and length. Fractions
    // of a second are cut, not rounded: 23:59:59.999 of 8 April must not appear as midnight of 9
    // April.
    const std::string want[] = {
        h06 + " starts at " + t06 + ", " + h18 + " at " + t18 + ", " + h12 + " at " + t12,
        h12 + " starts at " + t12 + ", " + h06 + " at " + t06 + ", " + h18 + " at " + t18,
        h18 + " starts at " + t18 + ", " + h12 + " at " + t12 + ", " + h06 + " at " + t06,
        h06 + " starts at " + t06 + ", " + late + " at 2004-04-08 23:59:59, " + h12 + " at " + t12,
        day + " ends at 2004-04-09 23:59:59, " + inner + " at 2004-04-09 09:00:00, " + h12 +
            " at " + t12,
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case &c = cases[k];
        SCOPED_TRACE(c.what);
        // At 09:00, and at a time before and after all of them.
        for (int32_t msec : {9 * kHour, 1 * kHour, 20 * kHour}) {
            SCOPED_TRACE(msec);
            const Choice r = choose(GETANC_PRESS, 2004, 100, 100, msec, c.f1, c.f2, c.f3);
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(std::string(ERR_MSG),
                      "set_files: Input time error: \nfiles not in time order: " + want[k]);
            EXPECT_EQ(r.toms, 99);
            EXPECT_EQ(r.off1.offset, -9);
            EXPECT_EQ(r.off2.offset, -9);
            EXPECT_STREQ(r.file1, "unset");
        }
    }

    // A name given twice or three times keeps the choice it always had: the
    // repeated name shares its range and is never set against the other.
    struct Kept {
        const char *what;
        std::string f1, f2, f3;
        int32_t msec;
        std::string file1, file2;
    };
    // The first two cases have times that run backwards, and in the last the daily file ends after
    // the 12 h snapshot; all are accepted because a name is repeated.
    const Kept kept[] = {
        {"18, 06, 06 at 20 h", h18, h06, h06, 20 * kHour, h06, h06},
        {"12, 12, 06 at 05 h", h12, h12, h06, 5 * kHour, h12, h12},
        {"18 three times at 01 h", h18, h18, h18, 1 * kHour, h18, h18},
        {"day, day, 12 at 06 h", day, day, h12, 6 * kHour, day, h12},
    };
    for (const auto &c : kept) {
        SCOPED_TRACE(c.what);
        const Choice r = choose(GETANC_PRESS, 2004, 100, 100, c.msec, c.f1, c.f2, c.f3);
        EXPECT_EQ(r.rc, 0) << ERR_MSG;
        EXPECT_EQ(std::string(r.file1), c.file1);
        EXPECT_EQ(std::string(r.file2), c.file2);
    }
}

// A path of exactly n characters inside dir, its folders created.
std::string path_of_length(const TempDir &dir, std::size_t n) {
    // Adds folders of 101 characters, slash included, until at most 200 are left, then fills up
    // with the file name, so no single component gets too long. From a 30-character folder, 254
    // leads to 131 and then a slash and 122 letters. The subtraction is unsigned, so n must be
    // greater than the folder's length.
    std::string p = dir.path().string();
    while (n - p.size() > 200) {
        p += "/" + std::string(100, 'd');
        std::filesystem::create_directories(p);
    }
    return p + "/" + std::string(n - p.size() - 1, 'f');
}

TEST(SetFiles, NamesThatDoNotFitTheFieldAreRefused) {
    TempDir dir;
    struct Case {
        std::size_t length;
        int32_t rc;
    };
    // 254 is the longest name accepted and 255 the shortest refused.
    const Case cases[] = {{254, 0}, {255, -1}, {300, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string name = path_of_length(dir, c.length);
        ASSERT_EQ(name.size(), c.length);
        write_times(name, 2004, 100, 0, 2004, 100, 0);
        // The same existing file is given three times, which skips the time test, so the length is
        // the only thing that differs between the cases.
        const Choice r = choose(GETANC_PRESS, 2004, 100, 100, 0, name, name, name);
        EXPECT_EQ(r.rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(std::string(r.file1), name);
            EXPECT_EQ(std::string(r.file2), name);
        } else {
            // The message quotes just the first 40 characters of the name, followed by dots.
            EXPECT_EQ(std::string(ERR_MSG),
                      "set_files: File name error: name of 255 characters or more: " +
                          name.substr(0, 40) + "...");
            EXPECT_STREQ(r.file1, "unset");
            EXPECT_STREQ(r.file2, "unset");
            EXPECT_EQ(r.toms, 99);
        }
    }
}

}  // namespace
