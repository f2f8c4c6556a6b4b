// The entry point's argument checks: the fixed messages on standard output, the
// result and what is written to the outputs.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

namespace {

using testsupport::capture_stdout;

// Stored exactly in a float (123 + 1/4), so the tests can compare it with ==. It also differs from
// the 0 that a failed read writes, which keeps "not written" and "zeroed" apart.
constexpr float kUntouched = 123.25f;
// Neither 0, the flag of a good point, nor -1, the flag of a failed request, so a slot that still
// holds 77 was not written.
constexpr int16_t kUntouchedQc = 77;

// Output arrays for three points, filled with the marker values on construction. A test that
// reuses one object for a second request starts from what the first one left there, not from the
// markers.
struct Outputs {
    std::array<float, 3> values;
    std::array<float, 3> uncert;
    std::array<int16_t, 3> qc;
    Outputs() {
        values.fill(kUntouched);
        uncert.fill(kUntouched);
        qc.fill(kUntouchedQc);
    }
};

// The name arguments and parameter of one request. It holds bare pointers, null included, so the
// strings behind them must outlive the table of cases.
struct Call {
    const char *f1;
    const char *f2;
    const char *f3;
    const char *corr;
    int16_t parm;
};

// One request at three points of a small grid (lat 9..11, lon 0..3), day 100
// at 3 h, with its standard output in *printed.
int32_t call_at(const char *f1, const char *f2, const char *f3, const char *corr, int16_t parm,
                Outputs &out, std::string *printed) {
    // All three points lie inside the grid that NrtSet writes, so a request with good files can
    // flag every point 0. Points outside it would blur the tests that count on a clean first
    // request.
    const float lat[3] = {10.0f, 10.5f, 9.5f};
    const float lon[3] = {1.0f, 2.0f, 2.5f};
    // Neither 0 nor -1, so a result that was never assigned cannot pass for success or failure.
    int32_t rc = -9;
    *printed = testsupport::capture_stdout([&] {
        rc = get_ancillary(lat, lon, 3, 2004, 100, 100, 3 * 3600000, f1, f2, f3, corr, parm,
                           out.values.data(), out.uncert.data(), out.qc.data());
    });
    return rc;
}

// A text as a regular expression that matches it literally.
std::string escape(const std::string &s) {
    // Built once and kept for later calls. In the replacement, $& stands for the matched character
    // and the backslash before it is literal, so "p0.hdf" becomes "p0\.hdf".
    static const std::regex meta(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, meta, R"(\$&)");
}

// Makes the request without capturing its output, so callers wrap it in capture_stdout. The points
// at latitude 20 and 30 lie outside the small test grids, which does not matter here because its
// callers expect failure before sampling.
int32_t call(const Call &c, Outputs &out, bool underscore = false) {
    const float lat[3] = {10.0f, 20.0f, 30.0f};
    const float lon[3] = {1.0f, 2.0f, 3.0f};
    // Both entry points must keep the same signature, or this conditional has no common function
    // pointer type and fails to compile.
    auto fn = underscore ? get_ancillary_ : get_ancillary;
    return fn(lat, lon, 3, 2004, 100, 100, 0, c.f1, c.f2, c.f3, c.corr, c.parm, out.values.data(),
              out.uncert.data(), out.qc.data());
}

TEST(Request, ArgumentErrorsPrintTheirFixedWordsAndFlagEveryPoint) {
    // The shortest length that is refused: 254 characters and the terminating null fill a 255-byte
    // field, and one more no longer fits.
    const std::string long_name(255, 'n');
    const std::string f1_long = "****ERROR: get_ancillary: File name error: filename1 is 255 characters or longer";
    struct Case {
        Call call;
        std::string printed;
    };
    // An empty or null filename2 selects climatology mode, so it has no "equals NULL" row, and
    // filename3 is required only when filename2 is given. The trailing blanks are part of the
    // messages. Argument errors print with no line breaks around them, while a file that cannot be
    // opened is reported between two.
    const Case cases[] = {
        {{nullptr, "b", "c", "", 2}, "****ERROR: get_ancillary: File name error: filename1 equals NULL"},
        {{"", "b", "c", "", 2}, "****ERROR: get_ancillary: File name error: filename1 equals NULL"},
        {{"a", "b", nullptr, "", 2}, "****ERROR: get_ancillary: File name error: filename3 equals NULL "},
        {{"a", "b", "", "", 2}, "****ERROR: get_ancillary: File name error: filename3 equals NULL "},
        {{"a", "b", "c", "", 6}, "****ERROR: get_ancillary: Invalid parm_flag input "},
        {{"a", "b", "c", "", -1}, "****ERROR: get_ancillary: Invalid parm_flag input "},
        {{"a", "", nullptr, "", 6}, "****ERROR: get_ancillary: Invalid parm_flag input "},
        {{"a", nullptr, nullptr, nullptr, -32768}, "****ERROR: get_ancillary: Invalid parm_flag input "},
        // Names that do not fit a 255-byte field are refused, never truncated.
        {{long_name.c_str(), "", "", "", 2}, f1_long},
        {{long_name.c_str(), "b", "c", "", 2}, f1_long},
        {{"a", long_name.c_str(), "c", "", 2},
         "****ERROR: get_ancillary: File name error: filename2 is 255 characters or longer"},
        {{"a", "b", long_name.c_str(), "", 2},
         "****ERROR: get_ancillary: File name error: filename3 is 255 characters or longer"},
        // The correction file is not held in a name field: any length goes on to
        // the file choice, which cannot open "a".
        {{"a", "b", "c", long_name.c_str(), 4},
         "\n****ERROR: get_ancillary: openHDF: Cannot open file -- SDstart failed on a\n"},
        {{"a", "b", "c", long_name.c_str(), 2},
         "\n****ERROR: get_ancillary: openHDF: Cannot open file -- SDstart failed on a\n"},
    };
    // Runs the whole table through both entry points, which must agree in result, text and
    // outputs.
    for (bool underscore : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.printed + (underscore ? " (get_ancillary_)" : ""));
            Outputs out;
            // Starts as success, so the -1 expected below has to come from the call.
            int32_t rc = 0;
            const std::string printed = capture_stdout([&] { rc = call(c.call, out, underscore); });
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(printed, c.printed);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(out.qc[i], -1);  // every failed request flags all points
                EXPECT_EQ(out.values[i], kUntouched);
                EXPECT_EQ(out.uncert[i], kUntouched);
            }
        }
    }
}

TEST(Request, FailedReadReportsErrMsgZeroesValuesAndKeepsUncertainties) {
    testsupport::TempDir dir;
    const std::string missing = dir.file("missing.hdf");
    // Here err is the bare text without the "****ERROR: " prefix and the line breaks, which the
    // comparison below adds.
    struct Case { Call call; std::string err; };
    // The two rows select climatology mode in its two forms, an empty and a null filename2, and
    // with a different parameter each.
    const Case cases[] = {
        // Climatology mode: filename3 and the correction file are ignored.
        {{missing.c_str(), "", nullptr, nullptr, 2},
         "get_ancillary: openHDF: Cannot open file -- SDstart failed on " + missing},
        {{missing.c_str(), nullptr, "ignored", "ignored", 4},
         "get_ancillary: openHDF: Cannot open file -- SDstart failed on " + missing},
    };
    for (const auto &c : cases) {
        Outputs out;
        int32_t rc = 0;
        const std::string printed = capture_stdout([&] { rc = call(c.call, out); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(printed, "\n****ERROR: " + c.err + "\n");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(out.qc[i], -1);
            // Unlike an argument error, a failed read has already cleared the values, so the
            // marker is gone here while the uncertainties still hold it.
            EXPECT_EQ(out.values[i], 0.0f);
            EXPECT_EQ(out.uncert[i], kUntouched);
        }
    }
}

TEST(Request, NearRealTimeFailureOfTheFileChoiceIsReported) {
    testsupport::TempDir dir;
    const std::string missing = dir.file("nrt.hdf");
    Outputs out;
    int32_t rc = 0;
    const std::string printed = capture_stdout([&] {
        // With all three names given this is a near-real-time request. The time ranges of the
        // files are needed to choose between them, so it fails before any grid is read.
        rc = call({missing.c_str(), missing.c_str(), missing.c_str(), "", 2}, out);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(printed, "\n****ERROR: get_ancillary: openHDF: Cannot open file -- SDstart failed on " +
                           missing + "\n");
    EXPECT_EQ(out.qc[0], -1);
    EXPECT_EQ(out.values[0], kUntouched);  // only a failed read zeroes the values
}

}  // namespace

namespace {

// Three small near-real-time files of parameter parm in a folder, at 0, 6 and
// 12 h of day 100, each one value throughout.
struct NrtSet {
    // Owns the paths. Calls built from their c_str() are valid only while this set lives.
    std::string f[3];
    NrtSet(const testsupport::TempDir &dir, const std::string &tag, int parm,
           const std::string &source = "") {
        writer::Geometry g;
        // Three rows from latitude 9 and four columns from longitude 0 make 12 cells, the length
        // of the value and flag vectors below; change them together.
        g.rows = 3, g.cols = 4, g.lat_step = 1, g.lon_step = 1, g.sw_lat = 9, g.sw_lon = 0;
        for (int k = 0; k < 3; ++k) {
            f[k] = dir.file(tag + std::to_string(k) + ".hdf");
            writer::TimeRange t;
            t.start_day = t.end_day = 100;
            // Start and end are equal, so each file stands for one instant: 0, 21600000 and
            // 43200000 ms. A request at 3 h falls halfway between the first two.
            t.start_msec = t.end_msec = 6 * 3600000 * k;
            // Parameter 4 gets 300, 310 and 320, any other 1000, 1010 and 1020, so each file of a
            // set has its own value.
            const float v = parm == 4 ? 300.0f + 10 * k : 1000.0f + 10 * k;
            writer::write_hdf(f[k], writer::nrt_file(parm, g, t, std::vector<float>(12, v),
                                                     std::vector<uint8_t>(12, 0), source));
        }
    }
};

int32_t call_nrt(const NrtSet &s, const std::string &corr, int16_t parm, Outputs &out,
                 std::string *printed) {
    return call_at(s.f[0].c_str(), s.f[1].c_str(), s.f[2].c_str(), corr.c_str(), parm, out, printed);
}

TEST(Request, TheErrorLineNamesThisRequestsOwnFailure) {
    testsupport::TempDir dir;
    // Only the ozone set names a source; the press set leaves it empty.
    const NrtSet ozone(dir, "oz", 4, "EPTOMS");
    const NrtSet press(dir, "p", 2);
    const std::string nope = dir.file("nope.hdf"), corr = dir.file("no_such_correction.nc");
    Outputs out;
    std::string printed;
    // A failed open first, so that its text is in ERR_MSG.
    ASSERT_EQ(call_at(nope.c_str(), "", "", "", 2, out, &printed), -1);
    EXPECT_EQ(printed, "\n****ERROR: get_ancillary: openHDF: Cannot open file -- SDstart failed on " +
                           nope + "\n");
    // A correction file that does not exist: its own E: line, then the error
    // line with the same text.
    EXPECT_EQ(call_nrt(ozone, corr, 4, out, &printed), -1);
    const std::string cause = "Unable to open ozone correction file: " + corr;
    // regex_match must cover the whole output, so extra text before or after fails the test. The
    // number in the E: line is left open because it moves whenever that source is edited, and the
    // path is escaped because its dots would match any character.
    EXPECT_TRUE(std::regex_match(
        printed, std::regex(R"(src/ozone/ozone_correction\.cpp, [0-9]+ E: )" + escape(cause) +
                            "\n\n\\*\\*\\*\\*ERROR: get_ancillary: corr_oz: " + escape(cause) + "\n")))
        << printed;
    // A request that succeeds, then an argument error: nothing of the earlier
    // failures is left in ERR_MSG.
    ASSERT_EQ(call_nrt(press, "", 2, out, &printed), 0) << printed;
    // parm_flag 9 is refused before the names are used. The argument error is printed but not
    // stored, so ERR_MSG has to be empty rather than hold this message.
    EXPECT_EQ(call_at("a", "b", "c", "", 9, out, &printed), -1);
    EXPECT_STREQ(ERR_MSG, "");
}

TEST(Request, EveryFailedRequestFlagsAllItsPoints) {
    testsupport::TempDir dir;
    const NrtSet press(dir, "p", 2);
    const std::string missing = dir.file("missing.hdf");
    struct Case {
        const char *what;
        Call call;
    };
    // The row with a missing third file fails although 3 h lies between the first two: all three
    // files must open before the choice is made.
    const Case cases[] = {
        {"filename1 empty", {"", press.f[1].c_str(), press.f[2].c_str(), "", 2}},
        {"filename3 empty", {press.f[0].c_str(), press.f[1].c_str(), "", "", 2}},
        {"filename3 null", {press.f[0].c_str(), press.f[1].c_str(), nullptr, "", 2}},
        {"parm_flag 6", {press.f[0].c_str(), press.f[1].c_str(), press.f[2].c_str(), "", 6}},
        {"a file that does not open", {press.f[0].c_str(), press.f[1].c_str(), missing.c_str(), "", 2}},
        {"climatology file that does not open", {missing.c_str(), "", "", "", 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A good request first: every flag 0.
        Outputs out;
        std::string printed;
        ASSERT_EQ(call_nrt(press, "", 2, out, &printed), 0) << printed;
        // Asserted, not just expected: only flags known to be 0 here prove that the -1 below was
        // written by the failing request.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(out.qc[i], 0);
        // The failing one, on the same outputs.
        EXPECT_EQ(call_at(c.call.f1, c.call.f2, c.call.f3, c.call.corr, c.call.parm, out, &printed), -1);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out.qc[i], -1);
    }
}

TEST(Request, NegativeNptsIsRefusedAndZeroWritesNothing) {
    testsupport::TempDir dir;
    const NrtSet press(dir, "p", 2);
    // One point is enough because no case has a positive count; adding one would need longer
    // arrays.
    const float lat[1] = {10.0f}, lon[1] = {1.0f};
    struct Case {
        int16_t npts;
        int32_t rc;
        std::string printed;
    };
    // -25536 is what a count of 40000 becomes in 16 bits (40000 - 65536), so an oversized request
    // arrives as a negative one. Zero points is a success that prints nothing.
    const Case cases[] = {
        {-5, -1, "****ERROR: get_ancillary: Invalid npts input "},
        {-32768, -1, "****ERROR: get_ancillary: Invalid npts input "},
        {static_cast<int16_t>(-25536), -1, "****ERROR: get_ancillary: Invalid npts input "},
        {0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.npts);
        Outputs out;
        int32_t rc = -9;
        const std::string printed = capture_stdout([&] {
            rc = get_ancillary(lat, lon, c.npts, 2004, 100, 100, 3 * 3600000, press.f[0].c_str(),
                               press.f[1].c_str(), press.f[2].c_str(), "", 2, out.values.data(),
                               out.uncert.data(), out.qc.data());
        });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(printed, c.printed);
        for (int i = 0; i < 3; ++i) {
            // The exception to flagging every point of a failed request: a negative count gives no
            // number of points to flag, so even the flags keep their marker.
            EXPECT_EQ(out.qc[i], kUntouchedQc);
            EXPECT_EQ(out.values[i], kUntouched);
            EXPECT_EQ(out.uncert[i], kUntouched);
        }
    }
}

}  // namespace
