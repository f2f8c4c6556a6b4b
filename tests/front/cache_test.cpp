// The grid cache's file-change detection: read_flag, the slot exchange and the
// stored names over sequences of requests, through ck_files_in_buf on the
// process-wide cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/cache.hpp"
#include "getanc.h"

namespace {

using namespace getanc::front;

constexpr int16_t kNrt = 0;
constexpr int16_t kClim = 1;

struct Step {
    const char *file1;
    const char *file2;
    int16_t read_flag;   // expected
    bool exchanged;      // file1 served by slot B afterwards
    const char *s1;      // stored names afterwards
    const char *s2;
};

Cache &cache() { return default_cache(); }
const DefaultStorage::Stores &stores() { return default_storage().stores(); }
void *slot_grid(int16_t parm, int s) { return cache().slot(parm, s).grid; }
uint8_t *slot_qc(int16_t parm, int s) { return cache().slot(parm, s).quality; }
const char *stored_name(int16_t parm, int s) { return cache().stored_name(parm, s); }

// Runs one request's check for parm as the entry point does (selection first).
void run(int16_t parm, const Step &st, int16_t *error_flag) {
    SCOPED_TRACE(std::string(st.file1) + " / " + st.file2);
    cache().select(parm, false);
    int16_t read_flag = -7;
    ASSERT_EQ(ck_files_in_buf(kNrt, parm, st.file1, st.file2, 0, error_flag, &read_flag), 0);
    EXPECT_EQ(read_flag, st.read_flag);
    const int a = st.exchanged ? 1 : 0;
    EXPECT_EQ(cache().file1_slot().grid, slot_grid(parm, a));
    EXPECT_EQ(cache().file1_slot().quality, slot_qc(parm, a));
    EXPECT_EQ(cache().file2_slot().grid, slot_grid(parm, 1 - a));
    EXPECT_EQ(cache().file2_slot().quality, slot_qc(parm, 1 - a));
    EXPECT_STREQ(stored_name(parm, 0), st.s1);
    EXPECT_STREQ(stored_name(parm, 1), st.s2);
}

class GridCache : public ::testing::Test {
protected:
    void SetUp() override { cache().start_request(); }
    int16_t error_flag = -1;
};

TEST_F(GridCache, NearRealTimeSequencesReadOnlyWhatIsMissingAndExchangeSlots) {
    const std::vector<Step> steps = {
        {"f1", "f2", 3, false, "f1", "f2"},  // first request reads both
        {"f1", "f2", 0, false, "f1", "f2"},  // same again: nothing
        {"f2", "f3", 2, true, "f3", "f2"},   // forward by one: f2 kept in slot B
        {"f2", "f3", 0, true, "f3", "f2"},   // same pair again: both held crosswise, nothing read
        {"f1", "f2", 1, false, "f1", "f2"},  // file2 held in slot B: read f1 into A
        {"f0", "f1", 1, true, "f1", "f0"},   // backward by one: f1 kept in slot A
        {"f0", "g9", 2, true, "g9", "f0"},   // f0 held in slot B: read g9 into A
        {"e1", "g8", 3, false, "e1", "g8"},  // S1 = g9, S2 = f0: no match at all
        {"e1", "g7", 2, false, "e1", "g7"},  // same file1, new file2: file2 only
        {"h1", "g7", 1, false, "h1", "g7"},  // new file1, same file2: file1 only
        {"g7", "g6", 2, true, "g6", "g7"},   // forward by one: g7 kept in slot B, g6 read into A
        {"g6", "g5", 2, false, "g6", "g5"},  // and again: g6 kept in slot A, g5 read into B
    };
    for (const auto &st : steps) run(GETANC_PRESS, st, &error_flag);
}

TEST_F(GridCache, OzoneSlotsNeverExchange) {
    run(GETANC_OZONE, {"f1", "f2", 3, false, "f1", "f2"}, &error_flag);
    run(GETANC_OZONE, {"f1", "f2", 0, false, "f1", "f2"}, &error_flag);
    run(GETANC_OZONE, {"f2", "f3", 3, false, "f2", "f3"}, &error_flag);
    run(GETANC_OZONE, {"f1", "f2", 3, false, "f1", "f2"}, &error_flag);
}

TEST_F(GridCache, SlotsOfEveryParameterAreDistinctAndFollowTheLayout) {
    const DefaultStorage::Stores &s = stores();
    struct Case { int16_t parm; int a, b; };
    const Case cases[] = {{0, 0, 5}, {1, 1, 6}, {2, 2, 7}, {3, 3, 8}, {5, 4, 9}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.parm);
        EXPECT_EQ(slot_grid(c.parm, 0), s.uvpph_buf + static_cast<size_t>(c.a) * MAX_GRID_POINTS);
        EXPECT_EQ(slot_grid(c.parm, 1), s.uvpph_buf + static_cast<size_t>(c.b) * MAX_GRID_POINTS);
        EXPECT_EQ(slot_qc(c.parm, 0), s.qc_buf + static_cast<size_t>(c.parm) * MAX_GRID_POINTS);
        EXPECT_EQ(slot_qc(c.parm, 1), s.qc_buf + static_cast<size_t>(c.parm + 6) * MAX_GRID_POINTS);
    }
    EXPECT_EQ(slot_grid(GETANC_OZONE, 0), s.oz_buf);
    EXPECT_EQ(slot_grid(GETANC_OZONE, 1), s.oz_buf + MAX_GRID_POINTS);
    EXPECT_EQ(slot_qc(GETANC_OZONE, 1), s.qc_buf + 10u * MAX_GRID_POINTS);

    // Axis stores per kind: ozone shares one in both modes.
    struct Store { int16_t parm; bool clim; const float *lat, *lon; };
    const Store kinds[] = {{GETANC_OZONE, true, s.oz_lat, s.oz_lon},
                           {GETANC_OZONE, false, s.oz_lat, s.oz_lon},
                           {GETANC_PRESS, true, s.c_uvpph_lat, s.c_uvpph_lon},
                           {GETANC_PRESS, false, s.nrt_uvpph_lat, s.nrt_uvpph_lon}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(std::to_string(k.parm) + (k.clim ? " climatology" : " near-real-time"));
        cache().select(k.parm, k.clim);
        const View v = cache().view();
        EXPECT_EQ(v.lat, k.lat);
        EXPECT_EQ(v.lon, k.lon);
        EXPECT_NE(v.dims, nullptr);
    }
}

TEST_F(GridCache, ClimatologyComparesFileAndMonthAndLeavesSlotB) {
    struct Case { const char *file; int16_t month; int16_t read_flag; };
    const Case cases[] = {
        {"clim", 3, 1},   // first: read
        {"clim", 3, 0},   // same file and month
        {"clim", 4, 1},   // next month
        {"other", 4, 1},  // another file, same month
        {"other", 4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.month));
        cache().select(GETANC_PRESS, true);
        int16_t read_flag = -7;
        ASSERT_EQ(ck_files_in_buf(kClim, GETANC_PRESS, c.file, nullptr, c.month, &error_flag,
                                  &read_flag), 0);
        EXPECT_EQ(read_flag, c.read_flag);
        EXPECT_STREQ(stored_name(GETANC_PRESS, 0), c.file);
        EXPECT_STREQ(stored_name(GETANC_PRESS, 1), "");
        EXPECT_EQ(cache().stored_month(GETANC_PRESS), c.month);
        EXPECT_EQ(cache().file1_slot().grid, slot_grid(GETANC_PRESS, 0));
    }
}

TEST_F(GridCache, FailedParameterIsForgottenOnTheNextCheckOfAnyParameter) {
    run(GETANC_P_WATER, {"w1", "w2", 3, false, "w1", "w2"}, &error_flag);
    run(GETANC_OZONE, {"o1", "o2", 3, false, "o1", "o2"}, &error_flag);

    error_flag = GETANC_P_WATER;
    run(GETANC_OZONE, {"o1", "o2", 0, false, "o1", "o2"}, &error_flag);
    EXPECT_EQ(error_flag, -1);
    EXPECT_STREQ(stored_name(GETANC_P_WATER, 0), "");
    EXPECT_STREQ(stored_name(GETANC_P_WATER, 1), "");
    run(GETANC_P_WATER, {"w1", "w2", 3, false, "w1", "w2"}, &error_flag);

    // -1, and values that are not parameter codes, forget nothing.
    for (int16_t flag : {int16_t{-1}, int16_t{6}, int16_t{-32768}}) {
        error_flag = flag;
        run(GETANC_P_WATER, {"w1", "w2", 0, false, "w1", "w2"}, &error_flag);
        EXPECT_EQ(error_flag, flag);
    }
}

TEST_F(GridCache, ClimFlagOtherThanOneIsNearRealTime) {
    cache().select(GETANC_PRESS, false);
    int16_t read_flag = -7;
    ASSERT_EQ(ck_files_in_buf(2, GETANC_PRESS, "f1", "f2", 0, &error_flag, &read_flag), 0);
    EXPECT_EQ(read_flag, 3);
    EXPECT_STREQ(stored_name(GETANC_PRESS, 1), "f2");
}

TEST_F(GridCache, RefusedNamesWriteNothing) {
    const std::string long_name(255, 'x');
    const std::string longest_fit(254, 'y');
    struct Case { int16_t clim; const char *f1; const char *f2; };
    const Case cases[] = {
        {kClim, "", nullptr},
        {kClim, nullptr, nullptr},
        {kNrt, "f1", ""},
        {kNrt, "", "f2"},
        {kNrt, "f1", nullptr},
        {kClim, long_name.c_str(), nullptr},
        {kNrt, "f1", long_name.c_str()},
        {kNrt, long_name.c_str(), "f2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(&c - cases);
        int16_t read_flag = -7;
        EXPECT_EQ(ck_files_in_buf(c.clim, GETANC_PRESS, c.f1, c.f2, 1, &error_flag, &read_flag), -1);
        EXPECT_EQ(read_flag, -7);
        EXPECT_STREQ(stored_name(GETANC_PRESS, 0), "");
    }
    // 254 characters still fit, and are stored whole.
    int16_t read_flag = -7;
    cache().select(GETANC_PRESS, false);
    ASSERT_EQ(ck_files_in_buf(kNrt, GETANC_PRESS, longest_fit.c_str(), "f2", 0, &error_flag,
                              &read_flag), 0);
    EXPECT_EQ(std::string(stored_name(GETANC_PRESS, 0)), longest_fit);
}

TEST_F(GridCache, AnotherOzoneCorrectionFileForgetsTheOzoneNames) {
    run(GETANC_OZONE, {"o1", "o2", 3, false, "o1", "o2"}, &error_flag);
    run(GETANC_PRESS, {"p1", "p2", 3, false, "p1", "p2"}, &error_flag);
    cache().note_ozone_correction("");  // as remembered: nothing forgotten
    run(GETANC_OZONE, {"o1", "o2", 0, false, "o1", "o2"}, &error_flag);
    cache().note_ozone_correction("corr.nc");
    EXPECT_STREQ(stored_name(GETANC_OZONE, 0), "");
    run(GETANC_OZONE, {"o1", "o2", 3, false, "o1", "o2"}, &error_flag);
    cache().note_ozone_correction("corr.nc");
    run(GETANC_OZONE, {"o1", "o2", 0, false, "o1", "o2"}, &error_flag);
    cache().note_ozone_correction("");
    run(GETANC_OZONE, {"o1", "o2", 3, false, "o1", "o2"}, &error_flag);
    // Other parameters are not affected.
    EXPECT_STREQ(stored_name(GETANC_PRESS, 0), "p1");
}

}  // namespace
