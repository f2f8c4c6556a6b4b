// The clear text of a failed request's messages, as a caller's handler and the
// last message get them: every message names its file, shows times as dates and
// holds no newline; a near-real-time file given as a climatology, and the
// reverse, says so. The default handler prints, for the same requests, exactly
// the bytes it always printed, and ERR_MSG keeps its text: both are written out
// by hand below. Each case runs with the reads in this process and in the
// reader process.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"
#include "time_ranges.hpp"
#include "writer.hpp"

namespace {

constexpr int16_t kYear = 2004;
constexpr int16_t kDay = 100;  // 9 April 2004, Julian date 2453104.5 at 0 h
constexpr int kPress = GETANC_PRESS;
constexpr int kOzone = GETANC_OZONE;

// Keeps each message with its severity, in order of arrival. The text is copied into a
// std::string, so the checks can read it after the handler has returned.
struct Recorder {
    std::vector<std::pair<int, std::string>> msgs;
};

// The handler's `user` pointer must be a live Recorder: the cast is unchecked, so the Recorder has
// to outlast the time the handler is set.
void record(int severity, const char *text, void *user) {
    static_cast<Recorder *>(user)->msgs.emplace_back(severity, text);
}

// A coarse 4 by 8 grid of 45 degree steps. Rows run from -67.5 to -67.5 + 3 * 45 = 67.5 and
// columns from -157.5 to -157.5 + 7 * 45 = 157.5. The 4 * 8 = 32 cells are the vector lengths
// written out in press_file and for the ozone files; change them together.
writer::Geometry geometry() {
    writer::Geometry g;
    g.rows = 4;
    g.cols = 8;
    g.lat_step = 45.0f;
    g.lon_step = 45.0f;
    g.sw_lat = -67.5f;
    g.sw_lon = -157.5f;
    return g;
}

// A constant field with quality 0 is enough, because the cases look at messages and not at values.
// Only the time range differs between calls; callers then drop a part to make a faulty file.
writer::HdfDesc press_file(const writer::TimeRange &t) {
    return writer::nrt_file(kPress, geometry(), t, std::vector<float>(32, 1000.0f),
                            std::vector<uint8_t>(32, 0));
}

// The files of the cases, in one folder.
struct Fixture {
    testsupport::TempDir dir;
    std::string nrt[3];  // press at 0 h, 6 h, 12 h of kDay
    // Paths of the single-fault files; `missing` is only a name, for which no file is written.
    std::string climatology, clim_timed, no_qc, no_time, backwards, text, missing, folder;
    std::string ozone[3];  // ozone without 'Data Source', at 0 h, 6 h, 12 h

    // Writes the files afresh for each Fixture, so each test has its own folder and the expected
    // texts must be built from these paths.
    Fixture() {
        for (int k = 0; k < 3; ++k) {
            nrt[k] = dir.file("met_" + std::to_string(6 * k) + ".hdf");
            writer::write_hdf(nrt[k], press_file(testsupport::snapshot(kYear, kDay, 6 * k)));
        }
        // The same value for each month and cell.
        const auto field = [](int, int, int32_t, int32_t) { return 1000.0f; };
        climatology = dir.file("clim.hdf");
        writer::write_hdf(climatology, writer::climatology_file(geometry(), {kPress}, field));
        // A climatology with time attributes passes the time lookup and fails in
        // the grid read.
        clim_timed = dir.file("clim_timed.hdf");
        // The same climatology with a snapshot's time attributes added, so that the missing Start
        // Year no longer stops it early.
        auto timed = writer::climatology_file(geometry(), {kPress}, field);
        writer::add_time_attrs(timed, testsupport::snapshot(kYear, kDay, 0));
        writer::write_hdf(clim_timed, timed);
        no_qc = dir.file("no_qc.hdf");
        auto d = press_file(testsupport::snapshot(kYear, kDay, 0));
        // Only the quality grid goes; the press grid stays, which is why the expected clear text
        // still says "it holds: press".
        d.drop_dataset("press_QC");
        writer::write_hdf(no_qc, d);
        no_time = dir.file("no_time.hdf");
        // Builds the description anew, so the press_QC dropped above is back and the time
        // attribute is the only thing wrong with this file.
        d = press_file(testsupport::snapshot(kYear, kDay, 0));
        d.drop_attr("End Millisec");
        writer::write_hdf(no_time, d);
        backwards = dir.file("backwards.hdf");  // starts at 12 h, ends at 6 h
        writer::TimeRange t = testsupport::snapshot(kYear, kDay, 12);
        // Only the end moves: 6 * 3600000 ms is 6 h, so the end is 2453104.5 + 0.25 = 2453104.75,
        // while the start stays at 12 h, 2453105.0. The classic text of that case shows both
        // numbers.
        t.end_msec = 6 * 3600000;
        writer::write_hdf(backwards, press_file(t));
        // A file that exists and can be read but is not HDF4, to tell "not an HDF4 file" from "no
        // such file".
        text = dir.file("notes.txt");
        std::FILE *f = std::fopen(text.c_str(), "w");
        std::fputs("not an ancillary file\n", f);
        std::fclose(f);
        missing = dir.file("nope.hdf");
        for (int k = 0; k < 3; ++k) {
            ozone[k] = dir.file("oz_" + std::to_string(6 * k) + ".hdf");
            writer::write_hdf(ozone[k], writer::nrt_file(kOzone, geometry(), testsupport::snapshot(kYear, kDay, 6 * k),
                                                        std::vector<float>(32, 300.0f), std::vector<uint8_t>(32, 0)));
        }
        // The folder itself serves as a path that exists but is no file.
        folder = dir.path().string();
    }
};

// One failing request and the texts it must give. `clear` holds the whole line with its
// "****ERROR: get_ancillary: " prefix; `classic` is the bare ERR_MSG, to which the test adds that
// prefix and the newlines.
struct Case {
    const char *name;
    std::string f1, f2, f3;
    int parm;
    int16_t day;
    int32_t msec;
    std::string clear;    // the error line a caller's handler gets
    std::string classic;  // ERR_MSG, as it always was
    // When set, the test also requires a date in the clear text and forbids "jdays".
    bool dated;           // the clear text shows times
    // An E: line before the error line: its clear text, and the text the default
    // handler prints after the source location.
    std::string e_clear = "", e_classic = "";
};

// Takes the fixture because the expected texts contain its paths. The rows own copies of them, but
// the files must still exist when a row is requested, so the Fixture has to outlive the loop over
// the rows.
std::vector<Case> cases(const Fixture &x) {
    const std::string e = "****ERROR: get_ancillary: ";
    const std::string to_nrt =
        "near-real-time mode takes three near-real-time files (a climatology goes alone in filename1)";
    const std::string &f0 = x.nrt[0], &f6 = x.nrt[1], &f12 = x.nrt[2];
    // The Julian dates follow from 2453104.5 at 0 h of kDay. The day before at 3 h is 2453103.5 +
    // 3/24 = 2453103.625, and kDay at 15 h is 2453104.5 + 15/24 = 2453105.125. Changing kYear,
    // kDay or a row's msec means working out both texts again.
    return {
        {"ozone grid missing from a near-real-time file", f0, f6, f12, kOzone, kDay, 3 * 3600000,
         e + "get_NRT_data: file " + f0 + " holds no ozone grid (it holds: press)",
         "get_NRT_data: SDnametoindex failed for ozone", false},
        {"quality grid missing", x.no_qc, f6, f12, kPress, kDay, 3 * 3600000,
         e + "get_NRT_data: file " + x.no_qc + " holds no press_QC data set, the quality grid (it holds: press)",
         "get_NRT_data: SDnametoindex failed for press_QC ", false},
        {"near-real-time file given as the climatology", f6, "", "", kPress, kDay, 0,
         e + "get_clim_data: file " + f6 + " is a near-real-time file (it holds: press), not a "
             "climatology; climatology mode takes one climatology file, whose vgroups January "
             "to December hold the month grids",
         "get_clim_data: Vfind failed to find vgroup April", false},
        {"climatology given as near-real-time files", x.climatology, x.climatology, x.climatology,
         kPress, kDay, 0,
         e + "rdancattr: file " + x.climatology + " is a climatology file, not a near-real-time "
             "file (it has no Start Year attribute); " + to_nrt,
         "rdancattr: SDfindattr failed for Start Year", false},
        {"climatology with time attributes given as a near-real-time file", x.clim_timed, f6, f12,
         kPress, kDay, 3 * 3600000,
         e + "get_NRT_data: file " + x.clim_timed + " is a climatology file, not a near-real-time file; " + to_nrt,
         "get_NRT_data: SDnametoindex failed for press", false},
        {"time attribute missing", x.no_time, f6, f12, kPress, kDay, 3 * 3600000,
         e + "rdancattr: file " + x.no_time + " has no attribute End Millisec",
         "rdancattr: SDfindattr failed for End Millisec", false},
        {"observation before the files", f0, f6, f12, kPress, kDay - 1, 3 * 3600000,
         e + "set_files: Input time error: the observation 2004-04-08 03:00:00 lies before file " + f0 +
             ", which starts 2004-04-09 00:00:00",
         "set_files: Input time error: \nthe given time 2453103.625000 (in jdays) is less than \n" + f0 +
             " start time of 2453104.500000",
         true},
        {"observation after the files", f0, f6, f12, kPress, kDay, 15 * 3600000,
         e + "set_files: Input time error: the observation 2004-04-09 15:00:00 lies after file " + f12 +
             ", which ends 2004-04-09 12:00:00",
         "set_files: Input time error: \nthe given time 2453105.125000 (in jdays) is greater than " + f12 +
             " \nend time of 2453105.000000",
         true},
        {"files out of time order", f6, f0, f12, kPress, kDay, 3 * 3600000,
         e + "set_files: Input time error: files not in time order: " + f6 + " starts at 2004-04-09 06:00:00, " +
             f0 + " at 2004-04-09 00:00:00, " + f12 + " at 2004-04-09 12:00:00",
         "set_files: Input time error: \nfiles not in time order: " + f6 + " starts at 2004-04-09 06:00:00, " +
             f0 + " at 2004-04-09 00:00:00, " + f12 + " at 2004-04-09 12:00:00",
         true},
        {"a file that starts after it ends", x.backwards, f6, f12, kPress, kDay, 9 * 3600000,
         e + "set_files: Input time error: file " + x.backwards +
             " starts 2004-04-09 12:00:00, after its end 2004-04-09 06:00:00",
         "set_files: Input time error: \n" + x.backwards +
             " start time of 2453105.000000 is after its end time of 2453104.750000",
         true},
        {"ozone file without its instrument", x.ozone[0], x.ozone[1], x.ozone[2], kOzone, kDay, 3 * 3600000,
         e + "rdancattr: file " + x.ozone[0] + " has no attribute Data Source",
         "rdancattr: SDfindattr failed for Data Source", false,
         "E: file " + x.ozone[0] + ": Could not read 'Data Source' from ozone file",
         "E: Could not read 'Data Source' from ozone file\n"},
        {"missing file", x.missing, f6, f12, kPress, kDay, 3 * 3600000,
         e + "openHDF: Cannot open file " + x.missing + ": no such file",
         "openHDF: Cannot open file -- SDstart failed on " + x.missing, false},
        {"missing climatology", x.missing, "", "", kPress, kDay, 0,
         e + "openHDF: Cannot open file " + x.missing + ": no such file",
         "openHDF: Cannot open file -- SDstart failed on " + x.missing, false},
        {"text file", x.text, f6, f12, kPress, kDay, 3 * 3600000,
         e + "openHDF: Cannot open file " + x.text + ": not an HDF4 file",
         "openHDF: Cannot open file -- SDstart failed on " + x.text, false},
        {"folder", x.folder, "", "", kPress, kDay, 0,
         e + "openHDF: Cannot open file " + x.folder + ": a directory, not a file",
         "openHDF: Cannot open file -- SDstart failed on " + x.folder, false},
    };
}

// Sends one case by either entry point: through the given context, or with a null ctx through
// get_ancillary, which uses the process-wide settings. The outputs are dropped, since each case is
// expected to return -1.
int32_t request(getanc_context *ctx, const Case &c) {
    float lat[2] = {10.0f, -30.0f}, lon[2] = {5.0f, 100.0f}, v[2], u[2];
    int16_t q[2];
    if (ctx != nullptr)
        return getanc_sample(ctx, lat, lon, 2, kYear, c.day, c.day, c.msec, c.f1.c_str(), c.f2.c_str(),
                             c.f3.c_str(), "", static_cast<int16_t>(c.parm), v, u, q);
    return get_ancillary(lat, lon, 2, kYear, c.day, c.day, c.msec, c.f1.c_str(), c.f2.c_str(),
                         c.f3.c_str(), "", static_cast<int16_t>(c.parm), v, u, q);
}

class ClearMessages : public ::testing::TestWithParam<int> {};

TEST_P(ClearMessages, NameTheFileShowDatesAndHoldNoNewline) {
    const int isolated = GetParam();
    // Made once for each parameter value, before the table, whose texts need its paths.
    const Fixture x;
    const std::regex date("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    for (const Case &c : cases(x)) {
        SCOPED_TRACE(c.name);
        // A new context for each case, so the last message and the recorded ones can come from
        // this request alone.
        getanc_context *ctx = getanc_context_new();
        ASSERT_NE(ctx, nullptr);
        getanc_context_set_isolation(ctx, isolated);
        Recorder rec;
        getanc_context_set_message_handler(ctx, record, &rec);
        // With a handler set, nothing may reach standard output, in either read mode.
        std::string printed = testsupport::capture_stdout([&] { EXPECT_EQ(request(ctx, c), -1); });
        EXPECT_EQ(printed, "");
        // Stops here on an empty list, because back() below needs at least one message.
        ASSERT_FALSE(rec.msgs.empty());
        // The error line must come last, after an E: line if there is one.
        EXPECT_EQ(rec.msgs.back(), (std::pair<int, std::string>{GETANC_ERROR, c.clear}));
        EXPECT_EQ(getanc_context_last_message(ctx), c.clear);
        if (!c.e_clear.empty()) {
            ASSERT_EQ(rec.msgs.size(), 2u);
            EXPECT_EQ(rec.msgs[0], (std::pair<int, std::string>{GETANC_ERROR, c.e_clear}));
        }
        for (const auto &[severity, text] : rec.msgs) {
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
            // The empty checks matter: find("") succeeds at position 0 in any text, so an empty f2
            // or f3 would make this pass without a file being named. f1 is filled in each row.
            const bool names = text.find(c.f1) != std::string::npos ||
                               (!c.f2.empty() && text.find(c.f2) != std::string::npos) ||
                               (!c.f3.empty() && text.find(c.f3) != std::string::npos);
            EXPECT_TRUE(names) << text;
        }
        if (c.dated) {
            // This looks at the expected text, which the comparison above has already tied to the
            // message received.
            EXPECT_TRUE(std::regex_search(c.clear, date));
            EXPECT_EQ(c.clear.find("jdays"), std::string::npos);
        }
        // Freed while `rec`, which the context's handler points to, is still alive.
        getanc_context_free(ctx);

        // The default handler and ERR_MSG: the bytes they always had.
        getanc_set_isolation(isolated);
        printed = testsupport::capture_stdout([&] { EXPECT_EQ(request(nullptr, c), -1); });
        getanc_set_isolation(0);
        // Any newlines inside the classic text are expected in the output as they are.
        const std::string line = "\n****ERROR: get_ancillary: " + c.classic + "\n";
        if (c.e_classic.empty()) {
            EXPECT_EQ(printed, line);
        } else {
            // "<source file>, <line> " before the E: text.
            const std::regex before("src/[a-z_/]+\\.cpp, [0-9]+ ");
            EXPECT_EQ(std::regex_replace(printed, before, "@"), "@" + c.e_classic + line);
        }
        EXPECT_EQ(std::string(ERR_MSG), c.classic);
        // The default handler printed the classic text, yet the last message is still the clear
        // one.
        EXPECT_EQ(getanc_last_message(), c.clear);
    }
}

// The value 0 gives the test name InProcess, 1 gives Isolated.
INSTANTIATE_TEST_SUITE_P(Reads, ClearMessages, ::testing::Values(0, 1),
                         [](const auto &info) { return info.param ? "Isolated" : "InProcess"; });

// The lower operations' last message is the clear text of their ERR_MSG.
TEST(ClearMessagesOfOperations, TimeLookupAndOpenNameTheFile) {
    const Fixture x;
    Recorder rec;
    // The handler is process-wide and points to the local `rec`, so it must be taken off before
    // the test returns. The checks below are EXPECT, not ASSERT, so that a failure cannot leave
    // early and skip that.
    getanc_set_message_handler(record, &rec);
    double start = 0, end = 0;
    EXPECT_NE(anc_get_time(x.climatology.c_str(), &start, &end), 0);
    // Called directly, the operation gives the same texts as through get_ancillary, but without
    // the "****ERROR: get_ancillary: " prefix.
    EXPECT_STREQ(ERR_MSG, "rdancattr: SDfindattr failed for Start Year");
    EXPECT_EQ(std::string(getanc_last_message()),
              "rdancattr: file " + x.climatology +
                  " is a climatology file, not a near-real-time file (it has no Start Year "
                  "attribute); near-real-time mode takes three near-real-time files (a "
                  "climatology goes alone in filename1)");
    int32_t sd = 0, fid = 0;
    EXPECT_NE(openHDF(x.missing.c_str(), &sd, &fid), 0);
    EXPECT_EQ(std::string(ERR_MSG), "openHDF: Cannot open file -- SDstart failed on " + x.missing);
    EXPECT_EQ(std::string(getanc_last_message()), "openHDF: Cannot open file " + x.missing + ": no such file");
    // Puts the default handler back before `rec` goes out of scope.
    getanc_set_message_handler(nullptr, nullptr);
}

}  // namespace
