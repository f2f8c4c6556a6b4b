// The entry point's argument checks: the fixed messages on standard output, the
// result and what is written to the outputs.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "getanc.h"
#include "test_support.hpp"

namespace {

using testsupport::capture_stdout;

constexpr float kUntouched = 123.25f;
constexpr int16_t kUntouchedQc = 77;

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

struct Call {
    const char *f1;
    const char *f2;
    const char *f3;
    const char *corr;
    int16_t parm;
};

int32_t call(const Call &c, Outputs &out, bool underscore = false) {
    const float lat[3] = {10.0f, 20.0f, 30.0f};
    const float lon[3] = {1.0f, 2.0f, 3.0f};
    auto fn = underscore ? get_ancillary_ : get_ancillary;
    return fn(lat, lon, 3, 2004, 100, 100, 0, c.f1, c.f2, c.f3, c.corr, c.parm, out.values.data(),
              out.uncert.data(), out.qc.data());
}

TEST(Request, ArgumentErrorsPrintTheirFixedWordsAndFlagEveryPoint) {
    const std::string long_name(255, 'n');
    const std::string f1_long = "****ERROR: get_ancillary: File name error: filename1 is 255 characters or longer";
    struct Case {
        Call call;
        std::string printed;
    };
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
    for (bool underscore : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.printed + (underscore ? " (get_ancillary_)" : ""));
            Outputs out;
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
    struct Case { Call call; std::string err; };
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
        rc = call({missing.c_str(), missing.c_str(), missing.c_str(), "", 2}, out);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(printed, "\n****ERROR: get_ancillary: openHDF: Cannot open file -- SDstart failed on " +
                           missing + "\n");
    EXPECT_EQ(out.qc[0], -1);
    EXPECT_EQ(out.values[0], kUntouched);  // only a failed read zeroes the values
}

}  // namespace
