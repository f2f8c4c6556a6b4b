// The message path and the error categories seen from a caller: a handler gets
// every message of a request, one call each, with its severity and its text on
// one line (without the location prefix the default handler prints);
// quiet and null handlers; and the category of each kind of failed request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"
#include "time_ranges.hpp"
#include "writer.hpp"

// The replacement below pairs malloc with free on purpose; GCC sees only the
// new-expressions of this file and would call that a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocation failure on demand: while g_fail_new is set, operator new throws
// std::bad_alloc (the library's out-of-memory path); the first allocation after
// g_throw_other is set throws another exception (a failure the library does not
// foresee: internal); it passes through otherwise.
namespace {
// Both flags act on the whole program, the test's own strings and GoogleTest included, so a test
// raises one just before the library call and lowers it right after.
std::atomic<bool> g_fail_new{false};
std::atomic<bool> g_throw_other{false};
}  // namespace

// Replaces the global allocator for the whole test program. A real failure of malloc ends in the
// same std::bad_alloc as an injected one, so callers cannot tell the two apart.
void *operator new(std::size_t n) {
    if (g_fail_new.load()) throw std::bad_alloc();
    // Once: building the exception takes memory too.
    if (g_throw_other.exchange(false)) throw std::runtime_error("injected failure");
    // malloc(0) may return null, which would look like exhaustion here, so a request for zero
    // bytes asks for one.
    if (void *p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The array and nothrow forms all end in the plain operator new above, so the two flags reach them
// too.
void *operator new[](std::size_t n) { return operator new(n); }
// An injected exception must not leave a noexcept function, as that would terminate the program.
// Either kind becomes the null pointer that nothrow callers test for, and a pending g_throw_other
// is used up on the way.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
// Blocks come from malloc, so each form of delete has to hand them to free. The sized forms ignore
// the size, which free does not need.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using testsupport::capture_stderr;
using testsupport::capture_stdout;

constexpr int16_t kYear = 2004;
constexpr int16_t kDay = 100;
constexpr int kOzone = GETANC_OZONE;
constexpr int kPress = GETANC_PRESS;

// Messages recorded without allocating (the out-of-memory test fails every
// allocation while the library runs).
struct Recorded {
    int severity;
    char text[2048];
};
// Fixed storage lets record() run while operator new is failing. list() builds strings and a
// vector, so it may be called only once the failure flag is down again.
struct Recorder {
    Recorded msgs[16];
    int count = 0;
    // Resetting the count is enough: old entries stay in the array but are not read, and record()
    // overwrites them from index 0.
    void clear() { count = 0; }
    std::vector<std::pair<int, std::string>> list() const {
        std::vector<std::pair<int, std::string>> out;
        for (int i = 0; i < count; ++i) out.emplace_back(msgs[i].severity, msgs[i].text);
        return out;
    }
};

// The user pointer must be the Recorder given at registration, and it has to stay alive as long as
// this handler is installed.
void record(int severity, const char *text, void *user) {
    auto *r = static_cast<Recorder *>(user);
    // From the seventeenth message on, messages are dropped silently, so a count of 16 means "16
    // or more".
    if (r->count >= 16) return;
    Recorded &m = r->msgs[r->count++];
    m.severity = severity;
    // strncpy writes no terminator when the text fills the space it is given, hence the explicit
    // one below. A text longer than 2047 characters is cut to 2047.
    std::strncpy(m.text, text, sizeof m.text - 1);
    m.text[sizeof m.text - 1] = '\0';
}

// Installs the recorder for a test and restores the default afterwards.
class MessageHandler : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so rec starts out empty and its
    // address is valid until after TearDown.
    void SetUp() override { getanc_set_message_handler(record, &rec); }
    // Runs before rec is destroyed, so the library is not left holding a pointer to a dead
    // recorder when the next test starts.
    void TearDown() override { getanc_set_message_handler(nullptr, nullptr); }
    Recorder rec;
    testsupport::TempDir dir;
};

writer::TimeRange snapshot(int hour) { return testsupport::snapshot(kYear, kDay, hour); }

// Four rows of 45 degrees have their centres at -67.5, -22.5, 22.5 and 67.5. With 6 columns the
// step is 60 and the first centre -150; with 8 columns they are 45 and -157.5.
writer::Geometry geometry(int32_t cols) {
    writer::Geometry g;
    g.rows = 4;
    g.cols = cols;
    g.lat_step = 45.0f;
    g.lon_step = 360.0f / static_cast<float>(cols);
    g.sw_lat = -67.5f;
    g.sw_lon = -180.0f + g.lon_step / 2;
    return g;
}

// Three near-real-time files of parameter parm at 0 h, 6 h and 12 h; for ozone
// from instrument EPTOMS, the first on 6 columns and the others on 8 (the first
// is resampled). "Start Year" of the third is stored as uint16 (a warning).
struct Files {
    std::string f[3];
};
// The paths are built from the stem and the index, for example oz0.hdf to oz2.hdf. The files live
// only as long as dir, so dir must outlive the returned paths.
Files write_files(const testsupport::TempDir &dir, const std::string &stem, int parm) {
    Files out;
    for (int k = 0; k < 3; ++k) {
        const writer::Geometry g = geometry(parm == kOzone && k == 0 ? 6 : 8);
        const std::size_t n = static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols);
        std::vector<float> v(n);
        // Each cell and each file gets its own value: cell 5 of the second ozone file holds 300 +
        // 5 + 1 = 306, and the same cell for pressure 1006.
        for (std::size_t i = 0; i < n; ++i) v[i] = (parm == kOzone ? 300.0f : 1000.0f) + i + k;
        out.f[k] = dir.file(stem + std::to_string(k) + ".hdf");
        auto desc = writer::nrt_file(parm, g, snapshot(6 * k), v, std::vector<uint8_t>(n, 0),
                                     parm == kOzone ? "EPTOMS" : "");
        // The attribute has to be swapped between building the description and writing it, since
        // the file on disk is what the library reads.
        if (k == 2) desc.set_attr("Start Year", writer::u16(kYear));
        writer::write_hdf(out.f[k], desc);
    }
    return out;
}

std::string write_correction(const testsupport::TempDir &dir) {
    const std::string path = dir.file("corr.nc");
    // The table runs from January 2000 to December 2010, so kYear falls inside it. Each value
    // depends on the band alone, 0.1 times its number.
    writer::write_ozone_correction(
        path, writer::ozone_correction(2000, 1, 2010, 12, [](const std::string &, int32_t band,
                                                             int32_t) { return 0.1f * band; }));
    return path;
}

struct Outcome {
    int32_t rc;
    std::vector<float> values;
};

// By default the observation is at 3 h, halfway between the first file (0 h) and the second (6 h).
// The chosen day goes into both day arguments of the call.
Outcome sample(const Files &files, const std::string &corr, int parm, int32_t msec = 3 * 3600000,
               int16_t day = kDay) {
    std::vector<float> lat = {10.0f, -20.0f, 33.0f}, lon = {5.0f, 100.0f, -120.0f};
    std::vector<float> values(3), uncert(3);
    std::vector<int16_t> qc(3);
    const int32_t rc = get_ancillary(lat.data(), lon.data(), 3, kYear, day, day, msec,
                                     files.f[0].c_str(), files.f[1].c_str(), files.f[2].c_str(),
                                     corr.c_str(), static_cast<int16_t>(parm), values.data(),
                                     uncert.data(), qc.data());
    // Only the return code and the values are handed back; uncertainties and quality flags are
    // there because the call takes buffers for them.
    return {rc, values};
}

std::string warning_text(const std::string &file) {
    return "WARNING: Datatype of Start Year read from " + file +
           " is not int16. Processing from this point is unpredictable";
}
std::string correcting_text(const std::string &corr) {
    return "I: Correcting ozone using file:\n          " + corr + "\n          ozone inst: EPTOMS";
}
// The same as a caller's handler gets it: on one line.
std::string correcting_clear(const std::string &corr) {
    return "I: Correcting ozone using file " + corr + ", ozone instrument EPTOMS";
}

using Msgs = std::vector<std::pair<int, std::string>>;

// In this process and in the reader process (whose messages come back with
// their texts for a handler).
TEST_F(MessageHandler, EveryMessageOfASucceedingRequestWithItsSeverityAndNothingPrinted) {
  for (const int isolated : {0, 1}) {
    SCOPED_TRACE(isolated ? "isolated" : "in process");
    rec.clear();
    const Files files = write_files(dir, isolated ? "ozi" : "oz", kOzone);
    const std::string corr = write_correction(dir);
    Outcome out{};
    getanc_set_isolation(isolated);
    const std::string err = capture_stderr([&] {
        EXPECT_EQ(capture_stdout([&] { out = sample(files, corr, kOzone); }), "");
    });
    getanc_set_isolation(0);
    EXPECT_EQ(err, "");
    ASSERT_EQ(out.rc, 0);
    const Msgs want = {
        {GETANC_WARNING, warning_text(files.f[2])},
        {GETANC_INFORMATION, correcting_clear(corr)},
        {GETANC_INFORMATION, correcting_clear(corr)},
        {GETANC_INFORMATION, "I: Detect different longitude size in ancillary data: adapting file1 " +
                                 files.f[0] + " to file2 " + files.f[1]},
    };
    EXPECT_EQ(rec.list(), want);
    EXPECT_EQ(getanc_last_error(), GETANC_OK);
    EXPECT_STREQ(getanc_last_message(), "");
  }
}

// The default handler prints, for the same request, the texts it always printed:
// with the location prefix, the surrounding newlines and the lines of each.
TEST(DefaultHandler, PrintsTheHandlersTextsWithTheirPrefixesAndNewlines) {
    testsupport::TempDir dir;
    const Files files = write_files(dir, "oz", kOzone);
    const std::string corr = write_correction(dir);
    Outcome out{};
    std::string printed;
    const std::string err = capture_stderr([&] {
        printed = capture_stdout([&] { out = sample(files, corr, kOzone); });
    });
    ASSERT_EQ(out.rc, 0);
    // The default handler splits its output by severity: the warning goes to standard error, with
    // a newline before it and none after, while the information messages go to standard output.
    EXPECT_EQ(err, "\n" + warning_text(files.f[2]));
    // The location prefix holds a source path and a line number that shift with edits to the
    // library. Each one becomes "@", so "src/a/b.cpp, 12 - I: x" turns into "@I: x" and the text
    // after it is still compared exactly.
    const std::string unprefixed =
        std::regex_replace(printed, std::regex("src/[a-z_/]+\\.cpp, [0-9]+ (- )?"), "@");
    EXPECT_EQ(unprefixed, "@" + correcting_text(corr) + "\n@" + correcting_text(corr) +
                              "\n@I: Detect different longitude size in ancilary data\n"
                              "   adapting file1\n     file1: " + files.f[0] +
                              "\n     file2: " + files.f[1] + "\n");
}

TEST_F(MessageHandler, EveryMessageOfAFailingRequestAndItsCategory) {
    const Files files = write_files(dir, "oz", kOzone);
    // Only the path is made up here and nothing is written to it, so the three data files are good
    // and the correction file is the sole cause of the failure.
    const std::string missing = dir.file("no_such_correction.nc");
    Outcome out{};
    EXPECT_EQ(capture_stdout([&] { out = sample(files, missing, kOzone); }), "");
    ASSERT_EQ(out.rc, -1);
    const Msgs got = rec.list();
    // ASSERT rather than EXPECT, because the checks below index got[0] to got[2] and must not run
    // on a shorter list.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::pair<int, std::string>{GETANC_WARNING, warning_text(files.f[2])}));
    EXPECT_EQ(got[1], (std::pair<int, std::string>{
                          GETANC_ERROR, "E: Unable to open ozone correction file: " + missing}));
    EXPECT_EQ(got[2].first, GETANC_ERROR);
    EXPECT_TRUE(got[2].second.starts_with("****ERROR: get_ancillary:")) << got[2].second;
    // Two errors are reported, the specific one and then the closing line of get_ancillary. The
    // stored message is the closing one.
    EXPECT_EQ(got[2].second, getanc_last_message());
    EXPECT_EQ(getanc_last_error(), GETANC_ERR_OZONE);
}

TEST_F(MessageHandler, ArgumentErrorsAreOneErrorMessageEach) {
    // The files really exist, so each case below fails because of its own bad argument and not
    // because a file cannot be opened.
    const Files files = write_files(dir, "p", kPress);
    const char *f1 = files.f[0].c_str();
    const char *f2 = files.f[1].c_str();
    struct Case {
        const char *name;
        const char *file1, *file2, *file3;
        int16_t parm;
        std::string text;
    };
    const Case cases[] = {
        {"no filename1", nullptr, f2, f2, kPress,
         "****ERROR: get_ancillary: File name error: filename1 equals NULL"},
        {"no filename3", f1, f2, "", kPress,
         "****ERROR: get_ancillary: File name error: filename3 equals NULL"},
        {"parm_flag 6", f1, "", nullptr, 6, "****ERROR: get_ancillary: Invalid parm_flag input"},
        {"parm_flag -1", f1, f2, f2, -1, "****ERROR: get_ancillary: Invalid parm_flag input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's recorder; without this the list would still hold the
        // messages of the cases before.
        rec.clear();
        float lat = 0, lon = 0, v = 0, u = 0;
        int16_t q = 0;
        const std::string printed = capture_stdout([&] {
            EXPECT_EQ(get_ancillary(&lat, &lon, 1, kYear, kDay, kDay, 0, c.file1, c.file2, c.file3,
                                    "", c.parm, &v, &u, &q),
                      -1);
        });
        EXPECT_EQ(printed, "");
        // Comparing the whole list also proves that nothing else was reported, neither a second
        // error nor a warning.
        EXPECT_EQ(rec.list(), (Msgs{{GETANC_ERROR, c.text}}));
        EXPECT_EQ(getanc_last_error(), GETANC_ERR_ARGUMENT);
        EXPECT_EQ(getanc_last_message(), c.text);
    }
}

// Quiet drops everything; a null handler brings today's bytes back.
TEST(HandlerChoice, QuietDropsMessagesAndNullRestoresTheDefault) {
    float lat = 0, lon = 0, v = 0, u = 0;
    int16_t q = 0;
    // Parameter flag 9 is rejected before a file is opened: "a.hdf" does not exist, yet the result
    // is an argument error and not an open error.
    auto bad = [&] {
        return get_ancillary(&lat, &lon, 1, kYear, kDay, kDay, 0, "a.hdf", "", nullptr, "", 9,
                             &v, &u, &q);
    };
    getanc_set_message_handler(getanc_quiet_handler, nullptr);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(bad(), -1); }), "");
    // Dropping the text does not drop the status: the category is still recorded under the quiet
    // handler.
    EXPECT_EQ(getanc_last_error(), GETANC_ERR_ARGUMENT);
    getanc_set_message_handler(nullptr, nullptr);
    // The default handler ends this error with a space and no newline, so the trailing blank in
    // the expected text matters.
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(bad(), -1); }),
              "****ERROR: get_ancillary: Invalid parm_flag input ");
}

// Each category from a request that provokes it; the last message is the error
// line as the handler got it.
TEST_F(MessageHandler, EachCategoryFromARequestThatProvokesIt) {
    const Files press = write_files(dir, "p", kPress);
    Files missing = press;
    missing.f[0] = dir.file("nope.hdf");
    Files no_grid = press;
    {
        no_grid.f[1] = dir.file("no_grid.hdf");
        const writer::Geometry g = geometry(8);
        auto desc = writer::nrt_file(kPress, g, snapshot(6), std::vector<float>(32, 1000.0f),
                                     std::vector<uint8_t>(32, 0));
        desc.drop_dataset("press");
        writer::write_hdf(no_grid.f[1], desc);
    }
    Files no_time = press;
    {
        no_time.f[1] = dir.file("no_time.hdf");
        auto desc = writer::nrt_file(kPress, geometry(8), snapshot(6), std::vector<float>(32, 1.0f),
                                     std::vector<uint8_t>(32, 0));
        desc.drop_attr("End Millisec");
        writer::write_hdf(no_time.f[1], desc);
    }
    const Files ozone = write_files(dir, "oz", kOzone);
    struct Case {
        const char *name;
        const Files &files;
        std::string corr;
        int parm;
        int16_t day;
        int code;
        std::string message;  // the error line's text after "****ERROR: get_ancillary: "
    };
    const Case cases[] = {
        {"file missing", missing, "", kPress, kDay, GETANC_ERR_OPEN,
         "openHDF: Cannot open file " + missing.f[0] + ": no such file"},
        {"grid missing", no_grid, "", kPress, kDay, GETANC_ERR_LAYOUT,
         "get_NRT_data: file " + no_grid.f[1] + " holds no press grid (it holds: press_QC)"},
        {"time attribute missing", no_time, "", kPress, kDay, GETANC_ERR_LAYOUT,
         "rdancattr: file " + no_time.f[1] + " has no attribute End Millisec"},
        {"observation a day after the files", press, "", kPress, kDay + 1, GETANC_ERR_TIME, ""},
        {"correction file missing", ozone, dir.file("none.nc"), kOzone, kDay, GETANC_ERR_OZONE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        const Outcome out = sample(c.files, c.corr, c.parm, 3 * 3600000, c.day);
        EXPECT_EQ(out.rc, -1);
        EXPECT_EQ(getanc_last_error(), c.code) << getanc_error_string(getanc_last_error());
        ASSERT_GT(rec.count, 0);
        const Recorded &last = rec.msgs[rec.count - 1];
        EXPECT_EQ(last.severity, GETANC_ERROR);
        EXPECT_STREQ(getanc_last_message(), last.text);
        if (!c.message.empty()) {
            EXPECT_EQ(std::string(last.text), "****ERROR: get_ancillary: " + c.message);
        }
    }
    // A good request afterwards clears the failure.
    ASSERT_EQ(sample(press, "", kPress).rc, 0);
    EXPECT_EQ(getanc_last_error(), GETANC_OK);
    EXPECT_STREQ(getanc_last_message(), "");
}

TEST_F(MessageHandler, RunningOutOfMemoryIsItsOwnCategory) {
    // The resampling of the first ozone file takes scratch memory.
    const Files ozone = write_files(dir, "oz", kOzone);
    // Plain arrays instead of vectors, so the test itself allocates nothing between raising and
    // lowering the flag.
    float lat[1] = {10.0f}, lon[1] = {5.0f}, v[1], u[1];
    int16_t q[1];
    // Raised only once the files are written and the paths exist, as that work needs memory too.
    g_fail_new = true;
    const int32_t rc = get_ancillary(lat, lon, 1, kYear, kDay, kDay, 3 * 3600000,
                                     ozone.f[0].c_str(), ozone.f[1].c_str(), ozone.f[2].c_str(),
                                     "", kOzone, v, u, q);
    // Has to come before the checks: building the strings they compare allocates and would throw.
    g_fail_new = false;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(getanc_last_error(), GETANC_ERR_MEMORY);
    EXPECT_EQ(std::string(getanc_last_message()),
              "****ERROR: get_ancillary: read_NRT: out of memory resampling " + ozone.f[0]);
}

// A context takes its storage when it first reads: running out of memory there,
// or any other exception, fails the request with its category, never escapes.
TEST(ContextFailures, OutOfMemoryAndUnforeseenExceptionsHaveTheirCategories) {
    testsupport::TempDir dir;
    const Files press = write_files(dir, "p", kPress);
    struct Case {
        const char *name;
        std::atomic<bool> *hook;
        int code;
        std::string message;
    };
    // The two hooks differ in duration: g_fail_new fails each allocation until it is lowered,
    // while g_throw_other is used up by the first one, so later allocations in the same call
    // succeed.
    const Case cases[] = {
        {"bad_alloc", &g_fail_new, GETANC_ERR_MEMORY, "read_NRT: out of memory"},
        {"another exception", &g_throw_other, GETANC_ERR_INTERNAL, "read_NRT: injected failure"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each case, created before the hook is raised, so that the failure hits
        // its first read and not its creation.
        getanc_context *ctx = getanc_context_new();
        ASSERT_NE(ctx, nullptr);
        Recorder rec;
        // The recorder belongs to this context alone. It is declared inside the loop body, so the
        // context is freed at the end of the body, before the recorder goes away.
        getanc_context_set_message_handler(ctx, record, &rec);
        float lat[1] = {10.0f}, lon[1] = {5.0f}, v[1], u[1];
        // Starts at 7 so that the -1 expected below can only have been written by the failing
        // request.
        int16_t q[1] = {7};
        *c.hook = true;
        const int32_t rc = getanc_sample(ctx, lat, lon, 1, kYear, kDay, kDay, 3 * 3600000,
                                         press.f[0].c_str(), press.f[1].c_str(),
                                         press.f[2].c_str(), "", kPress, v, u, q);
        *c.hook = false;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(q[0], -1);
        EXPECT_EQ(getanc_context_last_error(ctx), c.code);
        EXPECT_EQ(std::string(getanc_context_last_message(ctx)),
                  "****ERROR: get_ancillary: " + c.message);
        ASSERT_GT(rec.count, 0);
        EXPECT_STREQ(rec.msgs[rec.count - 1].text, getanc_context_last_message(ctx));
        // The same request with memory to spare succeeds: nothing was left half done.
        EXPECT_EQ(getanc_sample(ctx, lat, lon, 1, kYear, kDay, kDay, 3 * 3600000,
                                press.f[0].c_str(), press.f[1].c_str(), press.f[2].c_str(), "",
                                kPress, v, u, q),
                  0);
        // The success also resets the context's own error state, just as a good get_ancillary call
        // does for the global one.
        EXPECT_EQ(getanc_context_last_error(ctx), GETANC_OK);
        getanc_context_free(ctx);
    }
}

TEST(ErrorStrings, EveryCategoryHasItsOwnDescription) {
    const int codes[] = {GETANC_OK,          GETANC_ERR_ARGUMENT, GETANC_ERR_OPEN,
                         GETANC_ERR_LAYOUT,  GETANC_ERR_TIME,     GETANC_ERR_OZONE,
                         GETANC_ERR_MEMORY,  GETANC_ERR_INTERNAL};
    std::vector<std::string> seen;
    // Each description is compared with those collected before it, so each pair of the eight codes
    // is compared once, 28 comparisons in all.
    for (int code : codes) {
        const std::string s = getanc_error_string(code);
        EXPECT_FALSE(s.empty());
        for (const std::string &other : seen) EXPECT_NE(s, other);
        seen.push_back(s);
    }
    EXPECT_STREQ(getanc_error_string(GETANC_ERR_OPEN), "file cannot be opened");
    // 99 is not one of the codes listed above; an unknown code yields a fixed text and not a null
    // pointer.
    EXPECT_STREQ(getanc_error_string(99), "unknown error code");
}

}  // namespace
