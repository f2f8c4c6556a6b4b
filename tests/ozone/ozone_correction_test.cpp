// corr_oz: the group of each instrument, the month pair and its weights, the
// switch to the extrapolated group, the latitude bands, the rounding of the
// corrected values, and the failures, which leave the grid as it was.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GETANC_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GETANC_TEST_SANITIZED 1
#endif
#endif
#ifdef GETANC_TEST_SANITIZED
// The sanitizer runtime's count of the bytes allocated and not freed (GCC
// installs no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);
// netCDF and HDF5 keep some memory of every failed open that no call frees
// (see the README; it is bounded by the damaged-file test's count of the heap):
// not reported as leaks of this program.
extern "C" const char *__lsan_default_suppressions() { return "leak:libnetcdf.so\nleak:libhdf5_serial.so\n"; }
#else
#include <malloc.h>
#endif

namespace {

using testsupport::capture_stdout;
using testsupport::TempDir;

// The position in this array is the instrument index handed to corr_oz, and info() uses it to
// build the expected text, so the order must not change. Index 3 can be asked for directly, and
// the same group is what index 2 falls back on past its record.
const char *const kGroups[4] = {"N7TOMS", "EPTOMS", "AURAOMI", "Extrap_AURAOMI"};

// An unknown name gives -1, which must not be used as an index into kGroups; field() only
// multiplies it.
int group_index(const std::string &g) {
    for (int k = 0; k < 4; ++k)
        if (g == kGroups[k]) return k;
    return -1;
}

// A correction that tells group, month position and band apart.
float field(const std::string &g, int32_t band, int32_t month) {
    // The 36 bands span 350, less than the month step of 400, so within a group no two (band,
    // month) pairs share a value. N7TOMS, band 17, month 13 gives 0 + 5200 + 170 + 0.25 = 5370.25.
    // The largest sums compared stay below 32767, so the clamp to int16 does not hide a wrong
    // pick.
    return 1000.0f * static_cast<float>(group_index(g)) + 400.0f * static_cast<float>(month) +
           10.0f * static_cast<float>(band) + 0.25f;
}

// The record used throughout: January 2003 to December 2005, 36 months.
writer::OzCorrDesc standard_desc(int32_t extrap_extra = 0) {
    // Months are zero-based positions from January 2003, so February 2004 is 12 + 1 = 13 and
    // December 2005 is 35. extrap_extra lengthens only Extrap_AURAOMI beyond its twelve calendar
    // months.
    return writer::ozone_correction(2003, 1, 2005, 12, field, extrap_extra);
}

// Three columns per row: present (0), missing (20), present with another byte (21);
// the missing one holds value + 1.
struct Grid {
    // Rows first, then columns. v and qc run in parallel, row by row, so column k of row i is at i
    // * 3 + k in both.
    int32_t dims[2];
    std::vector<int16_t> v;
    std::vector<uint8_t> qc;
};

// Zero rows is allowed and leaves both vectors empty with dims {0, 3}.
Grid make_grid(int32_t rows, int16_t value = 300) {
    Grid g{{rows, 3}, {}, {}};
    for (int32_t i = 0; i < rows; ++i) {
        g.v.insert(g.v.end(), {value, static_cast<int16_t>(value + 1), value});
        // The byte 21 shows that a cell is skipped for being equal to QC_MISSING, not for having a
        // nonzero byte.
        g.qc.insert(g.qc.end(), {0, QC_MISSING, 21});
    }
    return g;
}

// Corrects g.v in place, so callers keep a copy of the grid made beforehand to compare with.
// Returns the status of corr_oz, 0 or -1 in these tests, and puts all it printed into *out.
int32_t run(const std::string &path, Grid &g, int16_t year, int16_t day, int32_t inst,
            std::string *out) {
    int32_t rc = 0;
    *out = capture_stdout([&] { rc = corr_oz(path.c_str(), g.v.data(), g.qc.data(), g.dims, year, day, inst); });
    return rc;
}

// Replaces the "<source file>, <line> " prefix by "@ ", checking the file part.
std::string unprefixed(const std::string &out) {
    // Any line number matches, so edits to the source do not break the tests. A message with
    // another file path keeps its prefix, and the comparison with "@ " then fails.
    static const std::regex prefix("src/ozone/ozone_correction\\.cpp, [0-9]+ ");
    return std::regex_replace(out, prefix, "@ ");
}

std::string info(const std::string &path, const std::string &group) {
    return "@ I: Correcting ozone using file:\n          " + path + "\n          ozone inst: " + group + "\n";
}

const std::string kExtrapLine = "@ I: Extrapolated ozone correction used, name: Extrap_AURAOMI\n";

// Latitude of row i of a grid of `rows` rows, in float as the rows are laid out.
float row_lat(int32_t rows, int32_t i) {
    // The step is negative because row 0 is the northernmost. With 180 rows it is -1, so row 0
    // lies at 89.5 and row 179 at -89.5.
    const float s = static_cast<float>(-180.0 / rows);
    return static_cast<float>(i) * s + (90.0f + s / 2.0f);
}

// The row's correction from the bands of the early (0) and late (1) month.
float row_correction(int32_t rows, int32_t i, const std::function<float(int, int)> &C, float early_w,
                     float late_w) {
    // Band j is centred at -87.5 + 5 * j degrees, and beta is the latitude in units of bands. At
    // 0.5 degrees beta is 17.6, so band 17 gets weight 0.4 and band 18 gets 0.6.
    const float beta = static_cast<float>((static_cast<double>(row_lat(rows, i)) + 87.5) / 5.0);
    // floor, not a plain cast, is needed south of the first centre: at -88.5 beta is -0.2, which a
    // cast would turn into 0, missing the j < 0 branch and giving weights 1.2 and -0.2.
    int j = static_cast<int>(std::floor(beta));
    float a = static_cast<float>(j + 1) - beta;
    float b = beta - static_cast<float>(j);
    // Beyond the outermost centres the end band counts alone, with no extrapolation. At 89.5 beta
    // is 35.4, so j goes from 35 to 34 with b = 1, which selects band 35 and keeps j + 1 inside
    // the 36 bands.
    if (j < 0) {
        j = 0, a = 1.0f, b = 0.0f;
    } else if (j > 34) {
        j = 34, a = 0.0f, b = 1.0f;
    }
    // Float addition depends on its order, and the results are compared for equality after
    // truncation, so regrouping these terms could shift an expected value by one.
    return (C(j, 1) * a + C(j + 1, 1) * b) * late_w + (C(j + 1, 0) * b + C(j, 0) * a) * early_w;
}

int16_t corrected(int16_t value, float c) {
    // Adds one half and cuts toward zero: 300 with 2.4 gives 302.9, hence 302. There is no clamp
    // here, so the sum must fit int16; the clamped results are written out by hand in the rounding
    // test.
    return static_cast<int16_t>(std::trunc(static_cast<double>(value) + (static_cast<double>(c) + 0.5)));
}

// Expects every present value of `after` to be `before` plus its row's correction
// read from `group` at month positions p and p + 1, and missing values unchanged.
void expect_corrected(const Grid &before, const Grid &after, const std::string &group, int p,
                      float early_w, float late_w, int late_p = -1) {
    const int32_t rows = before.dims[0];
    // The late month at late_p when given, else the position after p.
    const int late = late_p >= 0 ? late_p : p + 1;
    // Turns the month argument of row_correction, 0 for early and 1 for late, into a position in
    // the group's record.
    auto C = [&](int band, int m) { return field(group, band, m == 0 ? p : late); };
    for (int32_t i = 0; i < rows; ++i) {
        const float c = row_correction(rows, i, C, early_w, late_w);
        for (int32_t k = 0; k < 3; ++k) {
            const std::size_t at = static_cast<std::size_t>(i) * 3 + static_cast<std::size_t>(k);
            const int16_t want = before.qc[at] == QC_MISSING ? before.v[at] : corrected(before.v[at], c);
            // A failed ASSERT in a helper ends only this function. The calling test goes on with
            // its next case.
            ASSERT_EQ(after.v[at], want) << "row " << i << " column " << k;
        }
    }
}

// Divides in double and then narrows, so the weight is the float nearest to num / 30.
float w30(int num) { return static_cast<float>(num / 30.0); }

// Since field() differs by 1000 between groups at the same band and month, reading the wrong group
// changes every present value. Index 3 is expected to work like the others here and to print no
// extrapolation line.
TEST(CorrOzGroups, EachInstrumentReadsItsGroupExact) {
    TempDir dir;
    const std::string path = dir.file("corr.nc");
    writer::write_ozone_correction(path, standard_desc());
    // 16 February 2003: February (position 1) 29/30 and March 1/30 in every group.
    for (int32_t inst = 0; inst < 4; ++inst) {
        SCOPED_TRACE(kGroups[inst]);
        const Grid before = make_grid(180);
        Grid g = before;
        std::string out;
        ASSERT_EQ(run(path, g, 2003, 47, inst, &out), 0);
        EXPECT_EQ(unprefixed(out), info(path, kGroups[inst]));
        EXPECT_TRUE(out.starts_with("src/ozone/ozone_correction.cpp, ")) << out;
        expect_corrected(before, g, kGroups[inst], 1, w30(29), w30(1));
    }
}

// Each month's value belongs to its middle. Up to the 15th the pair is the month before and this
// one, with a late weight of (day + 15) / 30; from the 16th it is this month and the next, with
// (day - 15) / 30. So 1 February gives 16/30 and 29 February 14/30.
TEST(CorrOzMonths, MidMonthWeightsAndRecordClampsExact) {
    TempDir dir;
    const std::string path = dir.file("corr.nc");
    writer::write_ozone_correction(path, standard_desc());
    struct Case {
        const char *what;
        int32_t inst;
        int16_t year, day;
        int p;             // position of the early month
        int early, late;   // weights in 30ths
    };
    // At the ends of the record the pair stays inside it and one weight becomes zero: p = 0 with
    // 30 and 0 takes January 2003 alone, p = 34 with 0 and 30 takes December 2005 alone. 16
    // December 2005 would otherwise need position 36, one past the last.
    const Case cases[] = {
        {"1 February: January 14/30, February 16/30", 0, 2004, 32, 12, 14, 16},
        {"15 February: January 0, February 1", 0, 2004, 46, 12, 0, 30},
        {"16 February: February 29/30, March 1/30", 0, 2004, 47, 13, 29, 1},
        {"1 January takes December of the year before", 1, 2004, 1, 11, 14, 16},
        {"15 January takes December of the year before", 1, 2004, 15, 11, 0, 30},
        {"29 February of a leap year", 0, 2004, 60, 13, 16, 14},
        {"15th of the first month: first month alone", 0, 2003, 15, 0, 30, 0},
        {"before the record: first month alone", 1, 2001, 200, 0, 30, 0},
        {"16th of the first month: ordinary weights", 0, 2003, 16, 0, 29, 1},
        {"1 December of the last year: ordinary pair", 0, 2005, 335, 34, 14, 16},
        {"16 December of the last year: last month alone", 0, 2005, 350, 34, 0, 30},
        {"after the record: last month alone", 1, 2008, 100, 34, 0, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Grid before = make_grid(180);
        Grid g = before;
        std::string out;
        ASSERT_EQ(run(path, g, c.year, c.day, c.inst, &out), 0);
        // Instruments 0 and 1 past the record are expected to print nothing more than these lines:
        // they hold the last month and do not change group.
        EXPECT_EQ(unprefixed(out), info(path, kGroups[c.inst]));
        expect_corrected(before, g, kGroups[c.inst], c.p, w30(c.early), w30(c.late));
    }
}

// The switch falls between 15 and 16 December 2005, the first day whose pair needs a month after
// the record. From then on p is the calendar month, whatever the year: 10 April 2006 reads March
// (2) and April (3) with 5/30 and 25/30.
TEST(CorrOzExtrapolation, AuraomiPastItsRecordUsesCalendarMonthsExact) {
    TempDir dir;
    const std::string path = dir.file("corr.nc");
    // One month beyond December, so that the December pair can be read.
    writer::write_ozone_correction(path, standard_desc(1));
    struct Case {
        const char *what;
        int16_t year, day;
        bool extrapolated;
        int p;
        int early, late;
    };
    const Case cases[] = {
        {"15 December of the last year stays in AURAOMI", 2005, 349, false, 34, 0, 30},
        {"16 December of the last year: December pair", 2005, 350, true, 11, 29, 1},
        {"1 January after the record: December pair", 2006, 1, true, 11, 14, 16},
        {"10 April after the record: March and April", 2006, 100, true, 2, 5, 25},
        {"15 February years later: January and February", 2010, 46, true, 0, 0, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Grid before = make_grid(180);
        Grid g = before;
        std::string out;
        ASSERT_EQ(run(path, g, c.year, c.day, 2, &out), 0);
        // The information lines still name AURAOMI, the instrument asked for; the change of group
        // is told only by the line after them.
        EXPECT_EQ(unprefixed(out), info(path, "AURAOMI") + (c.extrapolated ? kExtrapLine : ""));
        expect_corrected(before, g, c.extrapolated ? "Extrap_AURAOMI" : "AURAOMI", c.p, w30(c.early),
                         w30(c.late));
    }
}

TEST(CorrOzExtrapolation, DecemberOfATwelveMonthGroupPairsWithJanuaryExact) {
    // Extrap_AURAOMI of twelve calendar months, as sample sets write it: the
    // pair that begins in December reads December (position 11) and January
    // (position 0). A group of thirteen positions reads 11 and 12, as before.
    struct Case {
        const char *what;
        int32_t extra;  // positions beyond twelve
        int16_t year, day;
        int late_p;
        int early, late;  // weights in 30ths
    };
    const Case cases[] = {
        {"20 December, twelve months", 0, 2006, 354, 0, 25, 5},
        {"5 January, twelve months", 0, 2007, 5, 0, 10, 20},
        {"16 December of the record's last year, twelve months", 0, 2005, 350, 0, 29, 1},
        {"20 December, thirteen positions", 1, 2006, 354, 12, 25, 5},
        {"5 January, thirteen positions", 1, 2007, 5, 12, 10, 20},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("corr" + std::to_string(c.extra) + ".nc");
        writer::write_ozone_correction(path, standard_desc(c.extra));
        const Grid before = make_grid(180);
        Grid g = before;
        std::string out;
        ASSERT_EQ(run(path, g, c.year, c.day, 2, &out), 0) << out;
        EXPECT_EQ(unprefixed(out), info(path, "AURAOMI") + kExtrapLine);
        // The early month is December at position 11 in each case, also for 5 January, whose pair
        // began the year before. Positions 0 and 12 differ by 4800 in field(), so taking the wrong
        // January cannot pass.
        expect_corrected(before, g, "Extrap_AURAOMI", 11, w30(c.early), w30(c.late), c.late_p);
    }
}

// 15 February 2004 gives the late month (February, position 13) alone, so each
// row shows its band weights directly.
TEST(CorrOzBands, RowsOfA180RowGridExact) {
    TempDir dir;
    const std::string path = dir.file("corr.nc");
    writer::write_ozone_correction(path, standard_desc());
    const Grid before = make_grid(180);
    Grid g = before;
    std::string out;
    ASSERT_EQ(run(path, g, 2004, 46, 0, &out), 0);
    // Built straight from field(), so the cases below do not depend on row_correction. Row 3 at
    // 86.5 has beta 34.8: 0.2 of band 34 (5540.25) and 0.8 of band 35 (5550.25) give 5548.25, and
    // 300 becomes 5848.
    auto late = [](int band) { return field("N7TOMS", band, 13); };
    const float beta_mid = static_cast<float>((0.5 + 87.5) / 5.0);  // row 89 lies at 0.5
    struct Case {
        int32_t row;
        float c;
    };
    const Case cases[] = {
        {0, late(35)},   {1, late(35)},   {2, late(35)},  // 89.5, 88.5, 87.5
        {3, late(34) * (35.0f - static_cast<float>((86.5 + 87.5) / 5.0)) +
                late(35) * (static_cast<float>((86.5 + 87.5) / 5.0) - 34.0f)},
        {178, late(0)},  {179, late(0)},                   // -88.5, -89.5
        {89, late(17) * (18.0f - beta_mid) + late(18) * (beta_mid - 17.0f)},  // 0.4 and 0.6
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        const std::size_t at = static_cast<std::size_t>(c.row) * 3;
        EXPECT_EQ(g.v[at], corrected(before.v[at], c.c));
        EXPECT_EQ(g.v[at + 1], before.v[at + 1]);
        EXPECT_EQ(g.v[at + 2], corrected(before.v[at + 2], c.c));
    }
    // The same grid again through the helper, over all rows, which ties row_correction to the
    // cases worked out by hand above.
    expect_corrected(before, g, "N7TOMS", 12, w30(0), w30(30));
}

// A constant correction; row 0 of 180 takes band 35 alone, row 179 band 0 alone,
// so the correction reaches the rounding unchanged.
TEST(CorrOzRounding, ValuePlusHalfTruncatedAndKeptInInt16) {
    TempDir dir;
    struct Case {
        int16_t value;
        float correction;
        int16_t want;
    };
    // The case of -5 tells truncation from floor: -5 - 0.4 + 0.5 is -4.9, which is cut to -4,
    // while floor would give -5.
    const Case cases[] = {
        {300, 2.4f, 302},
        {300, 2.5f, 303},
        {300, -2.6f, 297},
        {-5, -0.4f, -4},                                        // truncation toward zero
        {300, 1.0e6f, 32767},                                   // clamped
        {300, -1.0e6f, -32768},
        {300, 3.0e38f, 32767},
        {300, std::numeric_limits<float>::quiet_NaN(), 300},    // left as it is
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " + " + std::to_string(c.correction));
        const std::string path = dir.file("corr" + std::to_string(n++) + ".nc");
        writer::write_ozone_correction(
            path, writer::ozone_correction(2003, 1, 2005, 12, [&](const std::string &, int32_t, int32_t) {
                // The same value for every group, band and month, so only the rounding and the
                // clamp are left to decide the result.
                return c.correction;
            }));
        Grid g = make_grid(180, c.value);
        std::string out;
        ASSERT_EQ(run(path, g, 2004, 46, 0, &out), 0);  // late month alone
        // In these rows one band has weight 1 and the other 0. In rows between two centres the
        // float weights may not add up to the exact correction, which matters at an edge such as
        // 2.5.
        for (std::size_t row : {std::size_t{0}, std::size_t{179}}) {
            EXPECT_EQ(g.v[row * 3], c.want);
            EXPECT_EQ(g.v[row * 3 + 1], static_cast<int16_t>(c.value + 1));  // missing: untouched
            EXPECT_EQ(g.v[row * 3 + 2], c.want);
        }
    }
}

// The information lines are expected even though there is nothing to correct, so an empty grid
// does not return before the group is chosen. The vectors are empty here, and their data() may be
// null.
TEST(CorrOzGrid, NoRowsSucceedsAfterReadingTheFile) {
    TempDir dir;
    const std::string path = dir.file("corr.nc");
    writer::write_ozone_correction(path, standard_desc());
    Grid g = make_grid(0);
    std::string out;
    ASSERT_EQ(run(path, g, 2004, 46, 1, &out), 0);
    EXPECT_EQ(unprefixed(out), info(path, "EPTOMS"));
}

// The count includes the descriptor that the iterator itself holds on the directory. Both calls
// include it, so only the difference between two counts has a meaning.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(CorrOzFailures, EachMessageAndTheGridUntouched) {
    TempDir dir;
    using Edit = std::function<void(writer::OzCorrDesc &)>;
    // Returns a pointer into the description, so the edits below change the record that is then
    // written.
    auto group = [](writer::OzCorrDesc &s, const char *name) { return s.group(name); };
    struct Case {
        const char *what;
        Edit edit;           // applied to the standard record; null: no file written
        int32_t inst;
        int16_t year, day;
        // Also tells how far the call got: false for failures up to the choice of the group, true
        // for those that come after it.
        bool info_lines;     // the three information lines come first
        const char *extra;   // more lines before the message
        const char *message; // after "@ E: ", with %s the file path
    };
    // Index -1 is tried with no file, and the message about the index is expected, so the index is
    // checked before the file is opened. The number of months is 12 * (end year - start year) +
    // end month - start month + 1: 2003/1 to 2002/12 gives -12 + 11 + 1 = 0.
    const Case cases[] = {
        {"no file", nullptr, 0, 2004, 46, false, "", "Unable to open ozone correction file: %s"},
        {"instrument index -1", nullptr, -1, 2004, 46, false, "",
         "Invalid ozone instrument index -1 for ozone correction file: %s"},
        {"instrument index 4", [](auto &) {}, 4, 2004, 46, false, "",
         "Invalid ozone instrument index 4 for ozone correction file: %s"},
        {"group missing", [](auto &s) { s.drop_group("EPTOMS"); }, 1, 2004, 46, false, "",
         "Unable to set group: EPTOMS for ozone correction file: %s"},
        {"start_time missing", [&](auto &s) { group(s, "N7TOMS")->start_time.reset(); }, 0, 2004, 46,
         true, "", "Unable to read 'start_time' from correction file: %s"},
        {"start_time of three values",
         [&](auto &s) { group(s, "N7TOMS")->start_time = std::vector<int16_t>{2003, 1, 7}; }, 0, 2004, 46,
         true, "", "Unable to read 'start_time' from correction file: %s"},
        {"start_time of one value",
         [&](auto &s) { group(s, "N7TOMS")->start_time = std::vector<int16_t>{2003}; }, 0, 2004, 46, true,
         "", "Unable to read 'start_time' from correction file: %s"},
        {"end_time missing", [&](auto &s) { group(s, "AURAOMI")->end_time.reset(); }, 2, 2004, 46, true,
         "", "Unable to read 'end_time' from correction file: %s"},
        {"end_time of five values",
         [&](auto &s) { group(s, "AURAOMI")->end_time = std::vector<int16_t>{2005, 12, 1, 2, 3}; }, 2,
         2004, 46, true, "", "Unable to read 'end_time' from correction file: %s"},
        {"record of one month",
         [&](auto &s) { group(s, "EPTOMS")->end_time = std::vector<int16_t>{2003, 1}; }, 1, 2004, 46,
         true, "", "Ozone correction record of 1 month(s) in %s needs at least two"},
        {"record ending before it starts",
         [&](auto &s) { group(s, "EPTOMS")->end_time = std::vector<int16_t>{2002, 12}; }, 1, 2004, 46,
         true, "", "Ozone correction record of 0 month(s) in %s needs at least two"},
        {"correction_array missing", [&](auto &s) { group(s, "N7TOMS")->correction.reset(); }, 0, 2004,
         46, true, "", "Unable to read 'correction_array' from correction file: %s"},
        {"35 bands",
         [&](auto &s) {
             auto *g = group(s, "N7TOMS");
             // The dimension and the number of values must change together: 35 bands by 36 months.
             g->nbands = 35;
             g->correction->resize(35 * 36);
         },
         0, 2004, 46, true, "", "Unable to read 'correction_array' from correction file: %s"},
        {"month dimension shorter than the record",
         [&](auto &s) {
             auto *g = group(s, "N7TOMS");
             g->nmonths = 13;  // positions 0..12; 16 February 2004 needs 13 and 14
             g->correction->resize(36 * 13);
         },
         0, 2004, 47, true, "", "Unable to read 'correction_array' from correction file: %s"},
        {"Extrap_AURAOMI missing when needed", [](auto &s) { s.drop_group("Extrap_AURAOMI"); }, 2, 2006,
         100, true, "", "Unable to set group: Extrap_AURAOMI for ozone correction file: %s"},
        {"Extrap_AURAOMI of eleven months, December pair",
         [&](auto &s) {
             auto *g = group(s, "Extrap_AURAOMI");
             // Leaves positions 0 to 10, so December at 11 cannot be read. The extrapolation line
             // is expected first because the group itself was found; when the group is missing,
             // that line does not appear.
             g->nmonths = 11;
             g->correction->resize(36 * 11);
         },
         2, 2005, 350, true, kExtrapLine.c_str(),
         "Unable to read 'correction_array' from correction file: %s"},
    };
    // Taken before the first call, so that a file left open on any of the failure paths shows up
    // in the count at the end.
    const std::size_t fds = open_descriptors();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("corr" + std::to_string(n++) + ".nc");
        if (c.edit) {
            // A fresh record for each case, so that edits do not add up from one case to the next.
            writer::OzCorrDesc desc = standard_desc();
            c.edit(desc);
            writer::write_ozone_correction(path, desc);
        }
        const Grid before = make_grid(180);
        Grid g = before;
        std::string out;
        EXPECT_EQ(run(path, g, c.year, c.day, c.inst, &out), -1);
        std::string msg = c.message;
        msg.replace(msg.find("%s"), 2, path);
        // kGroups is indexed only when info_lines is true. The cases with index -1 and 4 have it
        // false, which keeps the lookup inside the array.
        const std::string head = c.info_lines ? info(path, kGroups[c.inst]) : "";
        EXPECT_EQ(unprefixed(out), head + c.extra + "@ E: " + msg + "\n");
        EXPECT_EQ(g.v, before.v);
    }
    // Not netCDF at all.
    const std::string text = dir.file("corr.txt");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // corr_oz opens it.
    std::ofstream(text) << "not a netCDF file\n";
    Grid g = make_grid(4);
    const Grid before = g;
    std::string out;
    EXPECT_EQ(run(text, g, 2004, 46, 0, &out), -1);
    EXPECT_EQ(unprefixed(out), "@ E: Unable to open ozone correction file: " + text + "\n");
    EXPECT_EQ(g.v, before.v);
    // Every file opened above was closed again.
    EXPECT_EQ(open_descriptors(), fds);
}

// Bytes of the heap in use (the sanitizers' own count in their builds, whose
// freed memory waits in a quarantine).
std::size_t heap_in_use() {
#ifdef GETANC_TEST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// A correction file whose root group's object header is damaged (one byte of
// it changed, so that its checksum fails) makes netCDF fail inside the HDF5
// open. Replaced by rename before every request, as an archive replaces a file,
// so that each open meets a file of its own: every failure has the message of
// any file that can't be opened, and leaves neither the descriptor nor the
// HDF5 file's memory (about 0.5 MB each) behind.
TEST(CorrOzFailures, DamagedHdf5HeaderLeavesNoDescriptor) {
    TempDir dir;
    const std::string good = dir.file("good.nc");
    writer::write_ozone_correction(good, standard_desc());
    std::ifstream in(good, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Superblock of version 2 or 3 with 8-byte addresses: the root group's
    // object header address follows the base, extension and end-of-file ones.
    ASSERT_GT(bytes.size(), 200u);
    ASSERT_EQ(std::string(bytes.data() + 1, 3), "HDF");
    ASSERT_TRUE(bytes[8] == 2 || bytes[8] == 3);
    ASSERT_EQ(bytes[9], 8);
    uint64_t root = 0;
    for (int k = 7; k >= 0; --k) root = (root << 8) | static_cast<unsigned char>(bytes[36 + k]);
    ASSERT_LT(root + 64, bytes.size());
    ASSERT_EQ(std::string(bytes.data() + root, 4), "OHDR");
    bytes[root + 20] = static_cast<char>(bytes[root + 20] ^ 0xff);

    const std::string path = dir.file("damaged.nc");
    const std::string next = dir.file("damaged.nc.new");
    auto replace = [&] {
        std::ofstream(next, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::filesystem::rename(next, path);
    };
    auto request = [&](std::string *out) {
        Grid g = make_grid(4);
        const Grid before = g;
        replace();
        const int32_t rc = run(path, g, 2004, 46, 0, out);
        EXPECT_EQ(g.v, before.v);
        return rc;
    };
    std::string out;
    EXPECT_EQ(request(&out), -1);
    EXPECT_EQ(unprefixed(out), "@ E: Unable to open ozone correction file: " + path + "\n");

    const std::size_t fds = open_descriptors();
    const std::size_t heap = heap_in_use();
    constexpr int kOpens = 1000;
    int failed = 0;
    for (int k = 0; k < kOpens; ++k) failed += request(&out) == -1;
    const long long grown = static_cast<long long>(heap_in_use()) - static_cast<long long>(heap);
    EXPECT_EQ(failed, kOpens);
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_LT(grown, kOpens * 64LL * 1024) << "heap grown over " << kOpens << " failed opens";
}

// A "correction_array" of another rank than (band, month) is refused rather
// than read with a start and count of two entries.
TEST(CorrOzFailures, CorrectionArrayOfAnotherRank) {
    TempDir dir;
    // The ranks on either side of the expected two.
    for (int rank : {1, 3}) {
        SCOPED_TRACE(rank);
        const std::string path = dir.file("rank" + std::to_string(rank) + ".nc");
        int nc = -1, grp = -1, var = -1;
        // Groups need the netCDF-4 format. It also lets definitions and writes alternate below
        // without a call to nc_enddef.
        ASSERT_EQ(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc), NC_NOERR);
        ASSERT_EQ(nc_def_grp(nc, "N7TOMS", &grp), NC_NOERR);
        int date = -1;
        ASSERT_EQ(nc_def_dim(grp, "date", 2, &date), NC_NOERR);
        const short start[2] = {2003, 1}, end[2] = {2005, 12};
        ASSERT_EQ(nc_def_var(grp, "start_time", NC_SHORT, 1, &date, &var), NC_NOERR);
        ASSERT_EQ(nc_put_var_short(grp, var, start), NC_NOERR);
        ASSERT_EQ(nc_def_var(grp, "end_time", NC_SHORT, 1, &date, &var), NC_NOERR);
        ASSERT_EQ(nc_put_var_short(grp, var, end), NC_NOERR);
        // The first two lengths are those of a valid array, 36 bands by 36 months, so for rank 3
        // the extra dimension is the only thing wrong.
        const std::size_t lens[3] = {36, 36, 4};
        int dims[3];
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(nc_def_dim(grp, ("d" + std::to_string(k)).c_str(), lens[k], &dims[k]), NC_NOERR);
        ASSERT_EQ(nc_def_var(grp, "correction_array", NC_FLOAT, rank, dims, &var), NC_NOERR);
        // Enough values for rank 3; with rank 1 the write takes just the first 36. Likewise
        // nc_def_var reads only the first `rank` entries of dims.
        const std::vector<float> values(36 * 36 * 4, 1.0f);
        ASSERT_EQ(nc_put_var_float(grp, var, values.data()), NC_NOERR);
        // The file must be closed before run(), so that its contents are written out and it can be
        // opened anew.
        ASSERT_EQ(nc_close(nc), NC_NOERR);

        Grid g = make_grid(180);
        const Grid before = g;
        std::string out;
        EXPECT_EQ(run(path, g, 2004, 46, 0, &out), -1);
        EXPECT_EQ(unprefixed(out), info(path, "N7TOMS") +
                                       "@ E: Unable to read 'correction_array' from correction file: " +
                                       path + "\n");
        EXPECT_EQ(g.v, before.v);
    }
}

}  // namespace
