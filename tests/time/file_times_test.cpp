// anc_get_time: Julian dates from the six time attributes, the table of twelve
// names (answered without opening, replaced first in first out, failures leave
// the entry free) and the warnings for mistyped attributes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

namespace {

// The table as the library lays it out in its "ftime" storage.
struct FileTime {
    char *name;
    double start_jd;
    double end_jd;
};
FileTime *g_table = nullptr;

}  // namespace

// Takes the place of the library's weak allocateMemory so that the test sees the
// time-range table.
extern "C" void *allocateMemory(size_t size, const char *name) {
    void *p = std::calloc(size == 0 ? 1 : size, 1);
    if (p == nullptr) std::abort();
    if (std::strcmp(name, "ftime") == 0) {
        EXPECT_EQ(size, 12 * sizeof(FileTime));
        g_table = static_cast<FileTime *>(p);
    }
    return p;
}

namespace {

using testsupport::TempDir;

void write_times(const std::string &path, const writer::TimeRange &t) {
    writer::HdfDesc desc;
    writer::add_time_attrs(desc, t);
    writer::write_hdf(path, desc);
}

writer::TimeRange day_range(int16_t year, int16_t day, int32_t start_msec, int32_t end_msec) {
    writer::TimeRange t;
    t.start_year = t.end_year = year;
    t.start_day = t.end_day = day;
    t.start_msec = start_msec;
    t.end_msec = end_msec;
    return t;
}

// Julian date of 2004, day 1, msec, from the stated operations: the packed
// time (hours * 100 + minutes) * 100 + seconds, then the Julian-date sum.
double expected_2004_day1(int32_t msec) {
    const int32_t h = msec / 3600000;
    const int32_t mi = (msec % 3600000) / 60000;
    const double packed_time = (h * 100 + mi) * 100 + (msec % 60000) / 1000.0;
    const double s = (packed_time - 10000.0 * h) - 100.0 * mi;
    const int32_t days = 365 * 104 + 103 / 4;  // 1 January 2004 since 1900
    return (((days + 2415020.5) + h / 24.0) + mi / 1440.0) + s / 86400.0;
}

struct Times {
    int32_t rc;
    double start;
    double end;
};

Times get(const std::string &path) {
    Times t{0, -1.0, -1.0};
    t.rc = anc_get_time(path.c_str(), &t.start, &t.end);
    return t;
}

TEST(AncGetTime, ExactJulianDatesFromTheTimeAttributes) {
    TempDir dir;
    struct Case {
        int32_t start_msec;
        int32_t end_msec;
    };
    const Case cases[] = {
        {0, 86399999},         // the whole day: 2453005.5 .. 2453006.4999999884
        {45296789, 43200000},  // 12:34:56.789 and 12:00:00.000
        {3600000, 60000},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start_msec << " .. " << c.end_msec);
        const std::string path = dir.file("t" + std::to_string(n++) + ".hdf");
        write_times(path, day_range(2004, 1, c.start_msec, c.end_msec));
        const Times t = get(path);
        ASSERT_EQ(t.rc, 0) << ERR_MSG;
        EXPECT_EQ(t.start, expected_2004_day1(c.start_msec));
        EXPECT_EQ(t.end, expected_2004_day1(c.end_msec));
    }
    const Times whole = get(dir.file("t0.hdf"));
    EXPECT_EQ(whole.start, 2453005.5);
    EXPECT_NEAR(whole.end, 2453006.4999999884, 1e-9);

    // Other days and years go through gregor: day 60 of 2001 is 1 March.
    const std::string path = dir.file("march.hdf");
    writer::TimeRange r = day_range(2001, 60, 0, 0);
    r.end_year = 2001;
    r.end_day = 366;  // one past the year's end: 1 January 2002
    write_times(path, r);
    const Times t = get(path);
    ASSERT_EQ(t.rc, 0) << ERR_MSG;
    EXPECT_EQ(t.start, 2451969.5);
    EXPECT_EQ(t.end, 2452275.5);
}

TEST(AncGetTime, KnownNameIsAnsweredFromTheTableWithoutOpening) {
    TempDir dir;
    const std::string path = dir.file("a.hdf");
    write_times(path, day_range(2004, 1, 0, 86399999));
    const Times first = get(path);
    ASSERT_EQ(first.rc, 0) << ERR_MSG;

    // New times on disk: the table keeps the times read first.
    write_times(path, day_range(2004, 50, 0, 0));
    Times again = get(path);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.start, first.start);
    EXPECT_EQ(again.end, first.end);

    // The file gone: still answered, so nothing was opened.
    std::filesystem::remove(path);
    again = get(path);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.start, first.start);
    EXPECT_EQ(again.end, first.end);
}

TEST(AncGetTime, ThirteenFilesReplaceTheFirstEntryFirstInFirstOut) {
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<Times> old_times;
    for (int i = 0; i < 13; ++i) {
        paths.push_back(dir.file("f" + std::to_string(i) + ".hdf"));
        write_times(paths.back(), day_range(2004, static_cast<int16_t>(i + 1), 0, 0));
        old_times.push_back(get(paths.back()));
        ASSERT_EQ(old_times.back().rc, 0) << ERR_MSG;
    }
    ASSERT_NE(g_table, nullptr);
    EXPECT_EQ(std::string(g_table[0].name), paths[12]);
    EXPECT_EQ(std::string(g_table[1].name), paths[1]);
    EXPECT_EQ(std::string(g_table[11].name), paths[11]);

    // Every file gets new times on disk; names still in the table keep the old.
    for (int i = 0; i < 13; ++i)
        write_times(paths[i], day_range(2004, static_cast<int16_t>(i + 101), 0, 0));
    for (int i : {12, 11, 2, 1}) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(get(paths[i]).start, old_times[i].start);
    }

    // The first file was replaced: read from disk again, into entry 1.
    const Times reread = get(paths[0]);
    ASSERT_EQ(reread.rc, 0) << ERR_MSG;
    EXPECT_EQ(reread.start, old_times[0].start + 100);
    EXPECT_EQ(std::string(g_table[1].name), paths[0]);
    EXPECT_EQ(g_table[1].start_jd, reread.start);
    // Which pushed out the second file.
    EXPECT_EQ(get(paths[1]).start, old_times[1].start + 100);
    EXPECT_EQ(std::string(g_table[2].name), paths[1]);
}

TEST(AncGetTime, FailedReplacementLeavesAHoleAndItsOpenStillCounts) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        paths.push_back(dir.file("f" + std::to_string(i) + ".hdf"));
        write_times(paths.back(), day_range(2004, static_cast<int16_t>(i + 1), 0, 0));
        ASSERT_EQ(get(paths.back()).rc, 0) << ERR_MSG;
    }
    // Opens, but has no "End Day": replaces entry 0 and leaves it free.
    const std::string bad = dir.file("bad.hdf");
    writer::HdfDesc desc;
    writer::add_time_attrs(desc, day_range(2004, 200, 0, 0));
    desc.drop_attr("End Day");
    writer::write_hdf(bad, desc);
    EXPECT_EQ(get(bad).rc, -1);
    ASSERT_NE(g_table, nullptr);
    EXPECT_EQ(g_table[0].name, nullptr);

    // The search goes past the free entry: a name stored after it is answered
    // from the table (its first times, although the file changed on disk) and
    // is never stored twice.
    write_times(paths[5], day_range(2004, 150, 0, 0));
    EXPECT_EQ(get(paths[5]).start, 2453005.5 + 5);
    EXPECT_EQ(g_table[0].name, nullptr);
    EXPECT_EQ(std::string(g_table[5].name), paths[5]);
    for (int i = 1; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(g_table[i].name), paths[i]);
    }

    // The next new name fills the free entry. Fourteen opens then, the failed
    // one included: the new name after it takes entry 2.
    const std::string next = dir.file("next.hdf");
    write_times(next, day_range(2004, 300, 0, 0));
    EXPECT_EQ(get(next).rc, 0) << ERR_MSG;
    EXPECT_EQ(std::string(g_table[0].name), next);
    const std::string after = dir.file("after.hdf");
    write_times(after, day_range(2004, 301, 0, 0));
    EXPECT_EQ(get(after).rc, 0) << ERR_MSG;
    EXPECT_EQ(std::string(g_table[2].name), after);
    EXPECT_EQ(std::string(g_table[1].name), paths[1]);
}

TEST(AncGetTime, FailedLookupLeavesTheEntryFreeAndIsTriedAgain) {
    TempDir dir;
    const std::string good = dir.file("good.hdf");
    write_times(good, day_range(2004, 1, 0, 0));
    ASSERT_EQ(get(good).rc, 0);

    // A file that isn't there: openHDF's message, outputs untouched.
    const std::string missing = dir.file("missing.hdf");
    Times t = get(missing);
    EXPECT_EQ(t.rc, -1);
    EXPECT_EQ(t.start, -1.0);
    EXPECT_EQ(t.end, -1.0);
    EXPECT_STREQ(ERR_MSG, ("openHDF: Cannot open file -- SDstart failed on " + missing).c_str());
    ASSERT_NE(g_table, nullptr);
    EXPECT_EQ(g_table[1].name, nullptr);
    // Once written, the same name is read.
    write_times(missing, day_range(2004, 2, 0, 0));
    t = get(missing);
    EXPECT_EQ(t.rc, 0) << ERR_MSG;
    EXPECT_EQ(t.start, 2453006.5);

    // A file without "End Millisec": rdancattr's message, entry free.
    const std::string partial = dir.file("partial.hdf");
    writer::HdfDesc desc;
    writer::add_time_attrs(desc, day_range(2004, 3, 0, 0));
    desc.drop_attr("End Millisec");
    writer::write_hdf(partial, desc);
    t = get(partial);
    EXPECT_EQ(t.rc, -1);
    EXPECT_EQ(t.start, -1.0);
    EXPECT_STREQ(ERR_MSG, "rdancattr: SDfindattr failed for End Millisec");
    EXPECT_EQ(g_table[2].name, nullptr);
    write_times(partial, day_range(2004, 3, 0, 0));
    t = get(partial);
    EXPECT_EQ(t.rc, 0) << ERR_MSG;
    EXPECT_EQ(t.start, 2453007.5);
    EXPECT_EQ(std::string(g_table[2].name), partial);
}

int open_fds() {
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(AncGetTime, EveryPathClosesItsFile) {
    TempDir dir;
    const std::string good = dir.file("good.hdf");
    write_times(good, day_range(2004, 1, 0, 0));
    const std::string partial = dir.file("partial.hdf");
    writer::HdfDesc desc;
    writer::add_time_attrs(desc, day_range(2004, 3, 0, 0));
    desc.drop_attr("Start Day");
    writer::write_hdf(partial, desc);
    const std::string wide = dir.file("wide.hdf");
    desc.set_attr("Start Day", writer::i32(3));
    writer::write_hdf(wide, desc);
    const std::string not_hdf = dir.file("text.hdf");
    std::FILE *f = std::fopen(not_hdf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not an HDF file\n", f);
    std::fclose(f);

    struct Case {
        const std::string &path;
        int32_t rc;
    };
    const Case cases[] = {{good, 0}, {partial, -1}, {wide, -1}, {not_hdf, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const int before = open_fds();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(get(c.path).rc, c.rc);
        EXPECT_EQ(open_fds(), before);
    }
}

TEST(AncGetTime, MistypedAttributesWarnAndKeepTheValueAsRead) {
    TempDir dir;
    struct Case {
        const char *attr;
        writer::Value value;
        const char *type;
        const char *blanks;
    };
    // Start Year, Start Day, Start Millisec: the values of day_range(2004, 1, 0, 0).
    const Case cases[] = {
        {"Start Year", writer::u16(2004), "int16", " "},
        {"Start Day", writer::u16(1), "int16", "  "},
        {"Start Millisec", writer::u32(0), "int32", "  "},
        {"End Year", writer::u16(2004), "int16", "  "},
        {"End Day", writer::u16(1), "int16", "  "},
        {"End Millisec", writer::u32(0), "int32", "  "},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attr);
        const std::string path = dir.file("w" + std::to_string(n++) + ".hdf");
        writer::HdfDesc desc;
        writer::add_time_attrs(desc, day_range(2004, 1, 0, 0));
        desc.set_attr(c.attr, c.value);
        writer::write_hdf(path, desc);
        Times t{};
        const std::string err = testsupport::capture_stderr([&] { t = get(path); });
        EXPECT_EQ(err, std::string("\nWARNING: Datatype of ") + c.attr + " read from " + path +
                           " is not " + c.type + "." + c.blanks +
                           "Processing from this point is unpredictable");
        EXPECT_EQ(t.rc, 0) << ERR_MSG;
        EXPECT_EQ(t.start, 2453005.5);
        EXPECT_EQ(t.end, 2453005.5);
    }

    // The field's bit pattern as read: uint32 0xFFFFFFFF is int32 -1, one
    // millisecond before midnight's packed time.
    const std::string path = dir.file("bits.hdf");
    writer::HdfDesc desc;
    writer::add_time_attrs(desc, day_range(2004, 1, 0, 0));
    desc.set_attr("End Millisec", writer::u32(0xFFFFFFFFu));
    writer::write_hdf(path, desc);
    Times t{};
    testsupport::capture_stderr([&] { t = get(path); });
    ASSERT_EQ(t.rc, 0) << ERR_MSG;
    EXPECT_EQ(t.start, 2453005.5);
    EXPECT_EQ(t.end, expected_2004_day1(-1));
    EXPECT_LT(t.end, t.start);
}

TEST(AncGetTime, AttributesWiderThanTheirFieldAreRefused) {
    TempDir dir;
    struct Case {
        const char *attr;
        writer::Value value;
    };
    const Case cases[] = {
        {"Start Year", writer::i32(2004)},
        {"End Day", writer::values<int16_t>(writer::Type::Int16, {1, 2})},
        {"Start Millisec", writer::f64(0.0)},
        {"End Millisec", writer::values<int32_t>(writer::Type::Int32, {0, 0})},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attr);
        const std::string path = dir.file("wide" + std::to_string(n++) + ".hdf");
        writer::HdfDesc desc;
        writer::add_time_attrs(desc, day_range(2004, 1, 0, 0));
        desc.set_attr(c.attr, c.value);
        writer::write_hdf(path, desc);
        std::memset(ERR_MSG, 0, sizeof ERR_MSG);
        const Times t = get(path);
        EXPECT_EQ(t.rc, -1);
        EXPECT_EQ(t.start, -1.0);
        EXPECT_EQ(std::string(ERR_MSG).rfind("rdancattr: ", 0), 0u) << ERR_MSG;
        EXPECT_NE(std::strstr(ERR_MSG, c.attr), nullptr) << ERR_MSG;
        ASSERT_NE(g_table, nullptr);
        EXPECT_EQ(g_table[0].name, nullptr);
    }
}

}  // namespace
