// Files replaced under their names while requests read them, as archives update
// a file (a new version written beside it, then renamed over it), and linked or
// unlinked by another process: every value comes from one version of a file,
// its grid and its time range alike, or the request fails cleanly. Run in both
// modes (also with every read in the reader process).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "damaged_files.hpp"
#include "getanc.h"
#include "test_support.hpp"
#include "time_ranges.hpp"
#include "writer.hpp"

namespace {

constexpr int16_t kYear = 2004;
constexpr int16_t kDay = 100;  // in April
constexpr int16_t kPress = 2;

// 4 rows, 16 columns from (0, 0) at 1 degree: press grows by 4 a column and
// (in the files of the races) by 0.5 a row southward, so that a grid read a
// few bytes off gives other values.
writer::Geometry small_geometry() {
    writer::Geometry g;
    g.rows = 4, g.cols = 16, g.lat_step = 1, g.lon_step = 1, g.sw_lat = 0, g.sw_lon = 0;
    return g;
}

float node_value(int32_t r, int32_t c, float base, float row_step) {
    return base + 4.0f * static_cast<float>(c) + row_step * static_cast<float>(r);
}

std::vector<float> grid_values(const writer::Geometry &g, float base, float row_step) {
    std::vector<float> v;
    for (int32_t r = 0; r < g.rows; ++r)
        for (int32_t c = 0; c < g.cols; ++c) v.push_back(node_value(r, c, base, row_step));
    return v;
}

// A small data set written before the grid moves the grid's data further
// into the file (the vgroups' members follow their data sets).
void pad_before_grids(writer::HdfDesc &desc, int32_t pad_cols) {
    desc.datasets.insert(desc.datasets.begin(),
                         writer::grid_u8("padding", 2, pad_cols,
                                         std::vector<uint8_t>(static_cast<std::size_t>(2 * pad_cols), 7)));
    for (writer::Vgroup &v : desc.vgroups)
        for (writer::Member &m : v.members)
            if (m.kind == writer::Member::Kind::Dataset) ++m.dataset;
}

void write_nrt(const std::string &path, int hour, float base, int32_t pad_cols = 0,
               float row_step = 0.0f) {
    const writer::Geometry g = small_geometry();
    writer::HdfDesc desc = writer::nrt_file(kPress, g, testsupport::snapshot(kYear, kDay, hour),
                                            grid_values(g, base, row_step),
                                            std::vector<uint8_t>(static_cast<std::size_t>(g.rows * g.cols), 0));
    if (pad_cols > 0) pad_before_grids(desc, pad_cols);
    writer::write_hdf(path, desc);
}

void write_climatology(const std::string &path, int32_t pad_cols) {
    writer::HdfDesc desc = writer::climatology_file(
        small_geometry(), {kPress},
        [](int, int, int32_t r, int32_t c) { return node_value(r, c, 1000.0f, 0.5f); });
    if (pad_cols > 0) pad_before_grids(desc, pad_cols);
    writer::write_hdf(path, desc);
}

std::vector<unsigned char> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the first row of the press grid (big-endian float32) lies in the file.
long grid_offset(const std::string &path, float base, float row_step) {
    std::vector<unsigned char> row;
    for (int32_t c = 0; c < small_geometry().cols; ++c) {
        const float v = node_value(0, c, base, row_step);
        uint32_t u;
        std::memcpy(&u, &v, 4);
        for (int k = 3; k >= 0; --k) row.push_back(static_cast<unsigned char>(u >> (8 * k)));
    }
    const std::vector<unsigned char> bytes = file_bytes(path);
    const auto at = std::search(bytes.begin(), bytes.end(), row.begin(), row.end());
    return at == bytes.end() ? -1 : static_cast<long>(at - bytes.begin());
}

// Modification times an hour ago: what is learnt of the file may be kept.
void settle(const std::string &path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const timespec times[2] = {{st.st_mtim.tv_sec - 3600, 0}, {st.st_mtim.tv_sec - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct Sample {
    int32_t rc = -9;
    float value = -1.0f;
    int16_t qc = -9;
    std::string message;
};

// One point at (1.5, 7.5): the middle of the grid, between columns 7 and 8
// and rows 1 and 2 (latitudes 2 and 1).
Sample sample(const std::string &f1, const std::string &f2, const std::string &f3, int16_t day,
              int32_t msec) {
    const float lat = 1.5f;
    const float lon = 7.5f;
    Sample s;
    float uncert = -1.0f;
    s.rc = get_ancillary(&lat, &lon, 1, kYear, day, day, msec, f1.c_str(), f2.c_str(), f3.c_str(), "",
                         kPress, &s.value, &uncert, &s.qc);
    if (s.rc != 0) s.message = getanc_last_message();
    return s;
}

// Puts the files of `sources` in turn at `target` by rename (a link of the
// source beside the target renamed over it), until stopped.
class Replacer {
public:
    Replacer(std::string target, std::vector<std::string> sources)
        : target_(std::move(target)), sources_(std::move(sources)),
          thread_([this] { run(); }) {}
    ~Replacer() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long replacements() const { return count_; }

private:
    void run() {
        const std::string beside = target_ + ".new";
        for (std::size_t k = 0; !stop_; ++k) {
            ::unlink(beside.c_str());
            if (::link(sources_[k % sources_.size()].c_str(), beside.c_str()) != 0) continue;
            if (::rename(beside.c_str(), target_.c_str()) == 0) ++count_;
        }
        ::unlink(beside.c_str());
    }
    std::string target_;
    std::vector<std::string> sources_;
    std::atomic<bool> stop_{false};
    std::atomic<long> count_{0};
    std::thread thread_;
};

// Counts the samples of a run against the value every version gives.
struct Tally {
    int right = 0;
    int clean_failures = 0;
    std::vector<std::string> wrong;

    void add(const Sample &s, float want) {
        if (s.rc == 0 && s.value == want && s.qc == 0) {
            ++right;
        } else if (s.rc == -1 && !s.message.empty() && s.qc == -1) {
            ++clean_failures;
        } else if (wrong.size() < 5) {
            wrong.push_back("rc " + std::to_string(s.rc) + " value " + std::to_string(s.value) +
                            " flag " + std::to_string(s.qc) + " " + s.message);
        } else {
            wrong.push_back("");
        }
    }
    void check(int total) const {
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << total << " wrong, first: "
                                   << (wrong.empty() ? "" : wrong[0]);
        // The race is to be met, not to fail every request.
        EXPECT_GT(right, total / 2);
    }
};

class ReplacedFiles : public testing::Test {
protected:
    testsupport::TempDir dir;
    std::string file(const std::string &name) { return dir.file(name); }
};

// Two versions of a near-real-time file of equal values and times whose grids
// lie at other offsets, renamed in turn over the name a request reads, while
// requests alternate with others that evict its grid: every value is the
// versions' own, and the slot never keeps a grid read wrongly.
TEST_F(ReplacedFiles, ANearRealTimeFileRenamedOverWhileItIsReadGivesOneVersionsValues) {
    const std::string a = file("t-a.hdf"), b = file("t-b.hdf"), target = file("t.hdf");
    write_nrt(a, 6, 1000.0f, 0, 0.5f);
    write_nrt(b, 6, 1000.0f, 16, 0.5f);
    ASSERT_GE(grid_offset(a, 1000.0f, 0.5f), 0);
    ASSERT_NE(grid_offset(a, 1000.0f, 0.5f), grid_offset(b, 1000.0f, 0.5f));
    ASSERT_EQ(::link(a.c_str(), target.c_str()), 0);
    const std::string n0 = file("n0.hdf"), n2 = file("n2.hdf");
    const std::string m0 = file("m0.hdf"), m1 = file("m1.hdf"), m2 = file("m2.hdf");
    for (const std::string &f : {n0, m0}) write_nrt(f, 0, 1000.0f, 0, 0.5f);
    write_nrt(m1, 6, 1000.0f, 0, 0.5f);
    for (const std::string &f : {n2, m2}) write_nrt(f, 12, 1000.0f, 0, 0.5f);
    constexpr int32_t h3 = 3 * 3600000;

    const Sample first = sample(n0, target, n2, kDay, h3);
    ASSERT_EQ(first.rc, 0) << first.message;
    EXPECT_NEAR(first.value, 1030.75f, 1e-3f);
    constexpr int kPairs = 1500;
    Tally tally;
    {
        Replacer replacer(target, {b, a});
        for (int k = 0; k < kPairs; ++k) {
            tally.add(sample(n0, target, n2, kDay, h3), first.value);
            tally.add(sample(m0, m1, m2, kDay, h3), first.value);
        }
        replacer.stop();
        EXPECT_GT(replacer.replacements(), 10);
    }
    tally.check(2 * kPairs);
    // What the slots hold afterwards is right.
    const Sample after = sample(n0, target, n2, kDay, h3);
    EXPECT_EQ(after.rc, 0) << after.message;
    EXPECT_EQ(after.value, first.value);
}

// The same for a climatology file: months alternate, so that every request
// reads the grid, and the place of a month's grid learnt from one version is
// never used in the other.
TEST_F(ReplacedFiles, AClimatologyFileRenamedOverWhileItIsReadGivesOneVersionsValues) {
    const std::string a = file("c-a.hdf"), b = file("c-b.hdf"), target = file("c.hdf");
    write_climatology(a, 0);
    write_climatology(b, 16);
    ASSERT_GE(grid_offset(a, 1000.0f, 0.5f), 0);
    ASSERT_NE(grid_offset(a, 1000.0f, 0.5f), grid_offset(b, 1000.0f, 0.5f));
    settle(a);
    settle(b);
    ASSERT_EQ(::link(a.c_str(), target.c_str()), 0);
    constexpr int16_t kJanuary = 15, kFebruary = 46;

    const Sample first = sample(target, "", "", kJanuary, 0);
    ASSERT_EQ(first.rc, 0) << first.message;
    EXPECT_NEAR(first.value, 1030.75f, 1e-3f);
    constexpr int kRequests = 3000;
    Tally tally;
    {
        Replacer replacer(target, {b, a});
        for (int k = 0; k < kRequests; ++k)
            tally.add(sample(target, "", "", k % 2 == 0 ? kFebruary : kJanuary, 0), first.value);
        replacer.stop();
        EXPECT_GT(replacer.replacements(), 10);
    }
    tally.check(kRequests);
    const Sample after = sample(target, "", "", kFebruary, 0);
    EXPECT_EQ(after.rc, 0) << after.message;
    EXPECT_EQ(after.value, first.value);
}

// A sound climatology file and a damaged version of it (the grid's data
// placed past the end of the file, which the check before HDF4 refuses)
// renamed in turn over the name a request reads: HDF4 parses only a file the
// check passed, so that every request gives the sound file's value or the
// check's refusal, never what HDF4 makes of the damaged file.
TEST_F(ReplacedFiles, ADamagedFileRenamedOverIsRefusedByTheCheckOfTheFileHdf4Reads) {
    const std::string good = file("g.hdf"), bad = file("g-bad.hdf"), target = file("c.hdf");
    write_climatology(good, 0);
    settle(good);
    damaged::Bytes bytes = damaged::load(good);
    const damaged::Dd sd = damaged::first_of(bytes, 702);  // the scientific data
    damaged::put_be(bytes, sd.at + 4, 4, static_cast<uint32_t>(bytes.size() + 4096));
    damaged::save(bad, bytes);
    settle(bad);
    ASSERT_EQ(::link(good.c_str(), target.c_str()), 0);
    constexpr int16_t kJanuary = 15, kFebruary = 46;
    const Sample first = sample(target, "", "", kJanuary, 0);
    ASSERT_EQ(first.rc, 0) << first.message;

    constexpr int kRequests = 3000;
    int right = 0, refused = 0;
    std::vector<std::string> other;
    {
        Replacer replacer(target, {bad, good});
        for (int k = 0; k < kRequests; ++k) {
            const Sample s = sample(target, "", "", k % 2 == 0 ? kFebruary : kJanuary, 0);
            if (s.rc == 0 && s.qc == 0 && s.value == first.value)
                ++right;
            else if (s.rc == -1 && s.qc == -1 && s.message.find("is not a valid HDF4 file") != std::string::npos)
                ++refused;
            else if (other.size() < 5)
                other.push_back("rc " + std::to_string(s.rc) + " value " + std::to_string(s.value) + " flag " +
                                std::to_string(s.qc) + " " + s.message);
        }
        replacer.stop();
        EXPECT_GT(replacer.replacements(), 10);
    }
    EXPECT_TRUE(other.empty()) << kRequests - right - refused << " of " << kRequests
                               << " neither right nor refused by the check, first: "
                               << (other.empty() ? "" : other[0]);
    EXPECT_GT(right, 0);
    EXPECT_GT(refused, 0);
}

// Another process linking and unlinking the files (which changes their
// status-change time, nothing of their contents) fails no request.
TEST_F(ReplacedFiles, LinksMadeAndRemovedDuringReadsFailNoRequest) {
    const std::string n0 = file("n0.hdf"), n1 = file("n1.hdf"), n2 = file("n2.hdf");
    const std::string m0 = file("m0.hdf"), m1 = file("m1.hdf"), m2 = file("m2.hdf");
    const std::string clim = file("clim.hdf");
    const std::vector<std::pair<std::string, int>> files = {{n0, 0}, {n1, 6}, {n2, 12},
                                                            {m0, 0}, {m1, 6}, {m2, 12}};
    for (const auto &[path, hour] : files)
        write_nrt(path, hour, 1000.0f);
    write_climatology(clim, 0);
    constexpr int32_t h3 = 3 * 3600000;
    const Sample nrt = sample(n0, n1, n2, kDay, h3);
    const Sample january = sample(clim, "", "", 15, 0);
    ASSERT_EQ(nrt.rc, 0) << nrt.message;
    ASSERT_EQ(january.rc, 0) << january.message;

    std::atomic<bool> stop{false};
    std::thread linker([&] {
        const std::vector<std::string> files = {n0, n1, m0, m1, clim};
        for (std::size_t k = 0; !stop; ++k) {
            const std::string &f = files[k % files.size()];
            const std::string extra = f + ".link";
            if (::link(f.c_str(), extra.c_str()) == 0) ::unlink(extra.c_str());
        }
    });
    Tally tally;
    constexpr int kRounds = 700;
    for (int k = 0; k < kRounds; ++k) {
        tally.add(sample(n0, n1, n2, kDay, h3), nrt.value);
        tally.add(sample(m0, m1, m2, kDay, h3), nrt.value);
        tally.add(sample(clim, "", "", k % 2 == 0 ? 46 : 15, 0), january.value);
    }
    stop = true;
    linker.join();
    EXPECT_EQ(tally.right, 3 * kRounds);
    tally.check(3 * kRounds);
}

// A file renamed over by a version of other times and values between two
// requests: while its grid is held, the held grid and time range serve (a held
// name is not read again); once another request has evicted the grid, the
// grid is read again and so is its time range. File t at 6 h holds 1012 and
// its new version at 12 h holds 1036; file n0 at 0 h holds 1000. At 3 h:
// 1000 + 12 * 3 / 6 = 1006 from the first version, 1000 + 36 * 3 / 12 = 1009
// from the second (the old range with the new grid would give 1018).
TEST_F(ReplacedFiles, ARenamedFileGivesTheTimeRangeAndGridOfOneVersion) {
    const std::string n0 = file("n0.hdf"), t = file("t.hdf"), n2 = file("n2.hdf");
    const std::string m0 = file("m0.hdf"), m1 = file("m1.hdf"), m2 = file("m2.hdf");
    write_nrt(n0, 0, 1000.0f - 30.0f);
    write_nrt(t, 6, 1012.0f - 30.0f);
    write_nrt(n2, 18, 1048.0f - 30.0f);
    const std::vector<std::pair<std::string, int>> others = {{m0, 0}, {m1, 6}, {m2, 12}};
    for (const auto &[path, hour] : others) write_nrt(path, hour, 970.0f);
    constexpr int32_t h3 = 3 * 3600000;
    auto value = [&] {
        const Sample s = sample(n0, t, n2, kDay, h3);
        EXPECT_EQ(s.rc, 0) << s.message;
        return s.value;
    };
    EXPECT_NEAR(value(), 1006.0f, 1e-3f);

    const std::string next = file("t.hdf.new");
    write_nrt(next, 12, 1036.0f - 30.0f, 16);
    ASSERT_EQ(::rename(next.c_str(), t.c_str()), 0);
    // Held: nothing is read again.
    EXPECT_NEAR(value(), 1006.0f, 1e-3f);
    // Evicted by a request for other files, then asked for again.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Sample other = sample(m0, m1, m2, kDay, h3);
        ASSERT_EQ(other.rc, 0) << other.message;
        EXPECT_NEAR(value(), 1009.0f, 1e-3f);
    }
}

}  // namespace
