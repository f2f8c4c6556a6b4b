// The memo of near-real-time files: a file read whole through HDF4 is read
// again from where its grids and times were found, with the same bits in
// every output (ozone with its correction and resampling too); a file changed
// in place (size and modification time put back) or damaged is read the HDF4
// way again, with that way's messages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "files/file_memo.hpp"
#include "files/readers.hpp"
#include "files/time_attrs.hpp"
#include "getanc.h"
#include "test_support.hpp"
#include "time_ranges.hpp"
#include "writer.hpp"

namespace {

using testsupport::TempDir;

// Sets a file's modification time an hour back, as a file written long before.
void age(const std::string &path) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The memo keeps nothing of a file whose status changed in the last two
// seconds (the coarsest file times): wait that out once for all files.
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

// What a test writes into one file: the parameter, the grid, the hour of its
// time and the base of its values.
struct TestFile {
    int parm;
    writer::Geometry g;
    int hour;
    float base;
};

std::vector<float> values_of(const TestFile &f) {
    std::vector<float> v;
    for (int32_t r = 0; r < f.g.rows; ++r)
        for (int32_t c = 0; c < f.g.cols; ++c)
            v.push_back(f.base + 0.25f * static_cast<float>(r) - 1.5f * static_cast<float>(c % 17));
    return v;
}

std::vector<uint8_t> qc_of(const TestFile &f) {
    std::vector<uint8_t> q;
    for (int32_t r = 0; r < f.g.rows; ++r)
        for (int32_t c = 0; c < f.g.cols; ++c)
            q.push_back(static_cast<uint8_t>((r * 7 + c + f.hour) % 4 == 0 ? QC_MISSING : (c % 3)));
    return q;
}

// An ozone file names a source without a correction unless one is given.
void write_file(const std::string &path, const TestFile &f, const std::string &source = "OTHER") {
    writer::write_hdf(path, writer::nrt_file(f.parm, f.g, testsupport::snapshot(2004, 100, f.hour),
                                             values_of(f), qc_of(f),
                                             f.parm == GETANC_OZONE ? source : ""));
}

// The grid's bytes as a read stores them: float32, int16 for ozone (the
// written values truncated toward zero).
std::vector<unsigned char> stored_of(const TestFile &f) {
    const std::vector<float> v = values_of(f);
    if (f.parm != GETANC_OZONE) {
        std::vector<unsigned char> b(sizeof(float) * v.size());
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    }
    std::vector<int16_t> i(v.begin(), v.end());
    for (std::size_t k = 0; k < v.size(); ++k) i[k] = static_cast<int16_t>(v[k]);
    std::vector<unsigned char> b(sizeof(int16_t) * i.size());
    std::memcpy(b.data(), i.data(), b.size());
    return b;
}

// What one read_nrt_grids of file1 gives.
struct Read {
    int32_t rc = -9;
    std::string message;
    int32_t dims[2] = {0, 0};
    std::vector<float> lat = std::vector<float>(MAX_GRID_ROWS, -1.0f);
    std::vector<float> lon = std::vector<float>(MAX_GRID_COLS, -1.0f);
    std::vector<float> data = std::vector<float>(MAX_GRID_POINTS, -1.0f);
    std::vector<uint8_t> qc = std::vector<uint8_t>(MAX_GRID_POINTS, 0xAB);
    getanc::files::GridRecord rec;
    getanc::files::FileIdentity ids[2];
    bool from_memo = false;
};

Read read_grid(const std::string &path, int16_t parm) {
    Read r;
    getanc::files::GridRecord rec2;
    std::vector<float> data2(MAX_GRID_POINTS);
    std::vector<uint8_t> qc2(MAX_GRID_POINTS);
    const uint64_t before = getanc::files::memo_grid_reads();
    r.rc = getanc::files::read_nrt_grids(path.c_str(), path.c_str(), "", parm, 1, &r.rec, &rec2,
                                         r.dims, r.lat.data(), r.lon.data(), r.data.data(),
                                         data2.data(), r.qc.data(), qc2.data(), r.ids);
    r.from_memo = getanc::files::memo_grid_reads() != before;
    if (r.rc != 0) r.message = ERR_MSG;
    return r;
}

struct Times {
    getanc::files::TimesRead rc;
    getanc::files::TimeAttrs t;
    bool from_memo = false;
    std::string message;
};

Times read_times(const std::string &path) {
    Times out;
    const uint64_t before = getanc::files::memo_time_reads();
    out.rc = getanc::files::read_file_times_here(path.c_str(), out.t);
    out.from_memo = getanc::files::memo_time_reads() != before;
    if (out.rc != getanc::files::TimesRead::kRead) out.message = ERR_MSG;
    return out;
}

bool same_bits(const void *a, const void *b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// Every output of two reads bit for bit, and the grid against what was written.
void expect_same_read(const Read &hdf, const Read &memo, const TestFile &f) {
    ASSERT_EQ(hdf.rc, 0) << hdf.message;
    ASSERT_EQ(memo.rc, 0) << memo.message;
    ASSERT_EQ(memo.dims[0], f.g.rows);
    ASSERT_EQ(memo.dims[1], f.g.cols);
    EXPECT_TRUE(same_bits(hdf.dims, memo.dims, sizeof hdf.dims));
    EXPECT_TRUE(same_bits(hdf.lat.data(), memo.lat.data(), sizeof(float) * MAX_GRID_ROWS));
    EXPECT_TRUE(same_bits(hdf.lon.data(), memo.lon.data(), sizeof(float) * MAX_GRID_COLS));
    EXPECT_TRUE(same_bits(hdf.data.data(), memo.data.data(), sizeof(float) * MAX_GRID_POINTS));
    EXPECT_TRUE(same_bits(hdf.qc.data(), memo.qc.data(), MAX_GRID_POINTS));
    EXPECT_TRUE(getanc::files::same_bits(hdf.rec, memo.rec));
    EXPECT_EQ(hdf.ids[0], memo.ids[0]);
    const std::vector<unsigned char> want = stored_of(f);
    const std::vector<uint8_t> want_qc = qc_of(f);
    EXPECT_TRUE(same_bits(memo.data.data(), want.data(), want.size()));
    EXPECT_TRUE(same_bits(memo.qc.data(), want_qc.data(), want_qc.size()));
    const std::vector<float> lat = writer::lat_axis(f.g), lon = writer::lon_axis(f.g);
    EXPECT_TRUE(same_bits(memo.lat.data(), lat.data(), sizeof(float) * lat.size()));
    EXPECT_TRUE(same_bits(memo.lon.data(), lon.data(), sizeof(float) * lon.size()));
}

void expect_same_times(const Times &a, const Times &b) {
    ASSERT_EQ(a.rc, getanc::files::TimesRead::kRead) << a.message;
    ASSERT_EQ(b.rc, getanc::files::TimesRead::kRead) << b.message;
    const auto &x = a.t, &y = b.t;
    EXPECT_EQ(x.start_year, y.start_year);
    EXPECT_EQ(x.start_day, y.start_day);
    EXPECT_EQ(x.start_msec, y.start_msec);
    EXPECT_EQ(x.end_year, y.end_year);
    EXPECT_EQ(x.end_day, y.end_day);
    EXPECT_EQ(x.end_msec, y.end_msec);
    EXPECT_EQ(x.file, y.file);
}

// Copies src's bytes over dst in place: the same inode, new content.
void overwrite_in_place(const std::string &src, const std::string &dst) {
    std::ifstream in(src, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int fd = ::open(dst.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

void restore_mtime(const std::string &path, const struct stat &was) {
    const timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Many files of every parameter and several grids: the second read of each
// comes from the memo and gives the first's bits.
TEST(FileMemo, ASecondReadGivesTheHdf4ReadsBitsForEveryFile) {
    TempDir dir;
    std::vector<TestFile> written;
    const writer::Geometry small{4, 16, 1.0f, 1.0f, 0.0f, 0.0f};
    const writer::Geometry odd{7, 13, 0.5f, 2.0f, -10.25f, 100.5f};
    for (int parm = 0; parm < 6; ++parm)
        for (int k = 0; k < 3; ++k)
            written.push_back({parm, k == 0 ? small : k == 1 ? odd : writer::geometry_1deg(), 6 * k,
                             900.0f + 10.0f * static_cast<float>(parm) + static_cast<float>(k)});
    std::vector<std::string> paths;
    for (std::size_t k = 0; k < written.size(); ++k) {
        paths.push_back(dir.file("n" + std::to_string(k) + ".hdf"));
        write_file(paths.back(), written[k]);
        age(paths.back());
    }
    let_settle();
    for (std::size_t k = 0; k < written.size(); ++k) {
        SCOPED_TRACE(paths[k] + " parm " + std::to_string(written[k].parm));
        const auto parm = static_cast<int16_t>(written[k].parm);
        const Times t1 = read_times(paths[k]);
        const Times t2 = read_times(paths[k]);
        EXPECT_FALSE(t1.from_memo);
        EXPECT_TRUE(t2.from_memo);
        expect_same_times(t1, t2);
        EXPECT_EQ(t2.t.start_msec, written[k].hour * 3600000);
        const Read first = read_grid(paths[k], parm);
        const Read second = read_grid(paths[k], parm);
        EXPECT_FALSE(first.from_memo);
        EXPECT_TRUE(second.from_memo);
        expect_same_read(first, second, written[k]);
    }
}

// A file rewritten in place with new values, its size and modification time
// put back: device, inode, size and mtime are those the memo holds; the
// status-change time tells, and the new values and times are read (a float
// grid and an int16 ozone grid).
TEST(FileMemo, AFileChangedInPlaceWithItsTimesPutBackIsReadAgain) {
    TempDir dir;
    for (const int parm : {2, GETANC_OZONE}) {
        SCOPED_TRACE(parm);
        const auto p = static_cast<int16_t>(parm);
        // Names of one length: files of one size.
        const std::string path = dir.file("n" + std::to_string(parm) + ".hdf");
        const std::string next = dir.file("m" + std::to_string(parm) + ".hdf");
        const TestFile old_file{parm, {4, 16, 1.0f, 1.0f, 0.0f, 0.0f}, 10, 1000.0f};
        const TestFile new_file{parm, {4, 16, 1.0f, 1.0f, 0.0f, 0.0f}, 12, 1200.0f};
        write_file(path, old_file);
        write_file(next, new_file);
        age(path);
        let_settle();
        read_times(path);
        read_grid(path, p);
        ASSERT_TRUE(read_times(path).from_memo);
        ASSERT_TRUE(read_grid(path, p).from_memo);

        struct stat was {};
        ASSERT_EQ(::stat(path.c_str(), &was), 0);
        overwrite_in_place(next, path);
        restore_mtime(path, was);
        struct stat now {};
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        ASSERT_EQ(now.st_ino, was.st_ino);
        ASSERT_EQ(now.st_size, was.st_size);
        ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
        ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
        ASSERT_NE(now.st_ctim.tv_sec * 1000000000LL + now.st_ctim.tv_nsec,
                  was.st_ctim.tv_sec * 1000000000LL + was.st_ctim.tv_nsec);

        const Times t = read_times(path);
        EXPECT_FALSE(t.from_memo);
        ASSERT_EQ(t.rc, getanc::files::TimesRead::kRead) << t.message;
        EXPECT_EQ(t.t.start_msec, 12 * 3600000);
        const Read r = read_grid(path, p);
        EXPECT_FALSE(r.from_memo);
        ASSERT_EQ(r.rc, 0) << r.message;
        const std::vector<unsigned char> want = stored_of(new_file);
        EXPECT_TRUE(same_bits(r.data.data(), want.data(), want.size()));
    }
}

// A memo'd file damaged in place (times put back) fails with the messages of
// the same damage in a file never read before.
TEST(FileMemo, AFileDamagedInPlaceFailsWithTheHdf4WaysMessages) {
    TempDir dir;
    const TestFile contents{0, {4, 16, 1.0f, 1.0f, 0.0f, 0.0f}, 6, 5.0f};
    struct Damage {
        const char *name;
        long offset;  // where the bytes are overwritten (negative: from the end)
        std::string bytes;
    };
    const Damage damages[] = {
        {"magic", 0, std::string("\x11\x22\x33\x44", 4)},
        {"first DD block", 4, std::string(8, '\xff')},
        {"truncated", -1, ""},
    };
    const std::string fresh_name = "fresh.hdf";
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        const std::string path = dir.file(std::string(d.name[0] == 'm' ? "m" : d.name[0] == 'f' ? "f" : "t") + ".hdf");
        const std::string fresh = dir.file(fresh_name);
        write_file(path, contents);
        age(path);
        let_settle();
        read_times(path);
        read_grid(path, 0);
        ASSERT_TRUE(read_times(path).from_memo);
        ASSERT_TRUE(read_grid(path, 0).from_memo);
        struct stat was {};
        ASSERT_EQ(::stat(path.c_str(), &was), 0);
        const auto damage = [&](const std::string &p) {
            const int fd = ::open(p.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            if (d.bytes.empty()) {
                ASSERT_EQ(::ftruncate(fd, was.st_size / 2), 0);
            } else {
                ASSERT_EQ(::pwrite(fd, d.bytes.data(), d.bytes.size(), d.offset),
                          static_cast<ssize_t>(d.bytes.size()));
            }
            ::close(fd);
        };
        damage(path);
        restore_mtime(path, was);
        write_file(fresh, contents);
        damage(fresh);

        auto named = [&](std::string text, const std::string &p) {
            for (std::size_t at = text.find(p); at != std::string::npos; at = text.find(p))
                text.replace(at, p.size(), "<file>");
            return text;
        };
        const Times t = read_times(path);
        const Times tf = read_times(fresh);
        EXPECT_FALSE(t.from_memo);
        EXPECT_EQ(t.rc, tf.rc);
        EXPECT_NE(t.rc, getanc::files::TimesRead::kRead);
        EXPECT_EQ(named(t.message, path), named(tf.message, fresh));
        const Read r = read_grid(path, 0);
        const Read rf = read_grid(fresh, 0);
        EXPECT_FALSE(r.from_memo);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(rf.rc, -1);
        EXPECT_FALSE(r.message.empty());
        EXPECT_EQ(named(r.message, path), named(rf.message, fresh));
        ::unlink(fresh.c_str());
    }
}

// Whole requests: files asked for again after the time-range table and the
// cache let them go give the first request's bits. Their time ranges and
// grids (press and ozone) come from the memo, through the descriptor the
// request keeps.
TEST(FileMemo, RequestsForFilesSeenBeforeGiveTheFirstRequestsValues) {
    TempDir dir;
    const writer::Geometry g{10, 20, 1.0f, 1.0f, 0.0f, 0.0f};
    constexpr int kSets = 5;  // 15 names: more than the time-range table holds
    for (const int parm : {2, GETANC_OZONE}) {
        SCOPED_TRACE(parm);
        std::vector<std::vector<std::string>> sets(kSets);
        for (int s = 0; s < kSets; ++s)
            for (int h = 0; h < 3; ++h) {
                sets[s].push_back(dir.file("p" + std::to_string(parm) + "s" + std::to_string(s) +
                                           "h" + std::to_string(h) + ".hdf"));
                write_file(sets[s].back(), {parm, g, 6 * h, 300.0f + 20.0f * static_cast<float>(s + h)});
                age(sets[s].back());
            }
        let_settle();
        const std::vector<float> lat = {2.5f, 7.25f, 4.0f}, lon = {3.5f, 11.75f, 18.5f};
        struct Out {
            int32_t rc;
            std::vector<float> v, u;
            std::vector<int16_t> q;
        };
        auto request = [&](int s) {
            Out o{0, std::vector<float>(3), std::vector<float>(3), std::vector<int16_t>(3)};
            o.rc = get_ancillary(lat.data(), lon.data(), 3, 2004, 100, 100, 3 * 3600000,
                                 sets[s][0].c_str(), sets[s][1].c_str(), sets[s][2].c_str(), "",
                                 static_cast<int16_t>(parm), o.v.data(), o.u.data(), o.q.data());
            return o;
        };
        std::vector<Out> first;
        for (int s = 0; s < kSets; ++s) {
            first.push_back(request(s));
            ASSERT_EQ(first.back().rc, 0) << ERR_MSG;
        }
        const uint64_t times_before = getanc::files::memo_time_reads();
        const uint64_t grids_before = getanc::files::memo_grid_reads();
        for (int s = 0; s < kSets; ++s) {
            const Out again = request(s);
            ASSERT_EQ(again.rc, 0) << ERR_MSG;
            EXPECT_TRUE(same_bits(again.v.data(), first[s].v.data(), sizeof(float) * 3));
            EXPECT_TRUE(same_bits(again.u.data(), first[s].u.data(), sizeof(float) * 3));
            EXPECT_EQ(again.q, first[s].q);
        }
        // The reader process keeps its own memo and counts: values only there.
        if (std::getenv("GETANC_ISOLATE") != nullptr) continue;
        EXPECT_GE(getanc::files::memo_time_reads() - times_before, static_cast<uint64_t>(2 * kSets));
        EXPECT_GE(getanc::files::memo_grid_reads() - grids_before, static_cast<uint64_t>(2 * kSets));
    }
}

// What one read_nrt_grids of an ozone pair gives, all of it.
struct PairRead {
    int32_t rc = -9;
    std::string message;
    std::string printed;
    int32_t dims[2] = {0, 0};
    std::vector<float> lat = std::vector<float>(MAX_GRID_ROWS, -1.0f);
    std::vector<float> lon = std::vector<float>(MAX_GRID_COLS, -1.0f);
    std::vector<int16_t> data1 = std::vector<int16_t>(MAX_GRID_POINTS, -7);
    std::vector<int16_t> data2 = std::vector<int16_t>(MAX_GRID_POINTS, -7);
    std::vector<uint8_t> qc1 = std::vector<uint8_t>(MAX_GRID_POINTS, 0xAB);
    std::vector<uint8_t> qc2 = std::vector<uint8_t>(MAX_GRID_POINTS, 0xAB);
    getanc::files::GridRecord rec1, rec2;
    getanc::files::FileIdentity ids[2];
    std::vector<float> file1_lon;
    uint64_t memo_reads = 0;
};

PairRead read_pair(const std::string &f1, const std::string &f2, const std::string &corr) {
    PairRead r;
    const uint64_t before = getanc::files::memo_grid_reads();
    std::strcpy(ERR_MSG, "before");
    r.printed = testsupport::capture_stdout([&] {
        r.rc = getanc::files::read_nrt_grids(f1.c_str(), f2.c_str(), corr.c_str(), GETANC_OZONE, 3,
                                             &r.rec1, &r.rec2, r.dims, r.lat.data(), r.lon.data(),
                                             r.data1.data(), r.data2.data(), r.qc1.data(),
                                             r.qc2.data(), r.ids);
    });
    r.memo_reads = getanc::files::memo_grid_reads() - before;
    r.message = ERR_MSG;
    const float *axis = nullptr;
    const int32_t n = getanc::files::file1_longitudes(&axis);
    if (r.rc == 0 && axis != nullptr) r.file1_lon.assign(axis, axis + n);
    return r;
}

// Every output of two pair reads bit for bit; names: the two reads' file
// names, put in place of each other in the printed text and the message.
void expect_same_pair(const PairRead &a, const PairRead &b, const std::vector<std::string> &names_a,
                      const std::vector<std::string> &names_b) {
    auto named = [](std::string text, const std::vector<std::string> &names) {
        for (std::size_t k = 0; k < names.size(); ++k)
            for (std::size_t at = text.find(names[k]); at != std::string::npos; at = text.find(names[k]))
                text.replace(at, names[k].size(), "<file" + std::to_string(k) + ">");
        return text;
    };
    EXPECT_EQ(a.rc, b.rc);
    EXPECT_EQ(named(a.message, names_a), named(b.message, names_b));
    EXPECT_EQ(named(a.printed, names_a), named(b.printed, names_b));
    if (a.rc != 0 || b.rc != 0) return;
    EXPECT_TRUE(same_bits(a.dims, b.dims, sizeof a.dims));
    EXPECT_TRUE(same_bits(a.lat.data(), b.lat.data(), sizeof(float) * MAX_GRID_ROWS));
    EXPECT_TRUE(same_bits(a.lon.data(), b.lon.data(), sizeof(float) * MAX_GRID_COLS));
    EXPECT_EQ(a.data1, b.data1);
    EXPECT_EQ(a.data2, b.data2);
    EXPECT_EQ(a.qc1, b.qc1);
    EXPECT_EQ(a.qc2, b.qc2);
    EXPECT_TRUE(getanc::files::same_bits(a.rec1, b.rec1));
    EXPECT_TRUE(getanc::files::same_bits(a.rec2, b.rec2));
    EXPECT_EQ(a.file1_lon, b.file1_lon);
}

// Ozone pairs of two longitude grids from an instrument with a correction:
// the memo's read applies the correction to the same int16 values and
// resamples file1 the same way, with the same notice, records and messages.
// A file first read without a correction file holds no start date in the
// memo: asked with one, it is read through HDF4. A correction that fails
// fails alike both ways.
TEST(FileMemo, OzonePairsWithTheCorrectionAndResamplingGiveTheHdf4ReadsBits) {
    TempDir dir;
    const writer::Geometry g288{4, 288, 1.0f, 1.25f, 20.5f, -179.375f};
    const writer::Geometry g360{4, 360, 1.0f, 1.0f, 20.5f, -179.5f};
    const TestFile s1{GETANC_OZONE, g288, 0, 250.0f}, s2{GETANC_OZONE, g360, 6, 270.0f};
    const std::string corr = dir.file("corr.nc"), no_corr = dir.file("missing.nc");
    writer::write_ozone_correction(
        corr, writer::ozone_correction(2003, 1, 2005, 12, [](const std::string &, int32_t b, int32_t m) {
            return static_cast<float>(b % 9) * 3.7f - static_cast<float>(m % 4);
        }));
    // Three copies of the pair under other names: memo entries of their own.
    std::vector<std::array<std::string, 2>> pairs;
    for (const char *tag : {"a", "b", "c"}) {
        pairs.push_back({dir.file(std::string(tag) + "1.hdf"), dir.file(std::string(tag) + "2.hdf")});
        write_file(pairs.back()[0], s1, "EPTOMS");
        write_file(pairs.back()[1], s2, "EPTOMS");
        age(pairs.back()[0]);
        age(pairs.back()[1]);
    }
    let_settle();
    const auto names = [&](int k, const std::string &c) {
        return std::vector<std::string>{pairs[k][0], pairs[k][1], c};
    };
    const auto &a = pairs[0], &b = pairs[1], &c = pairs[2];

    const PairRead hdf = read_pair(a[0], a[1], corr);
    ASSERT_EQ(hdf.rc, 0) << hdf.message;
    EXPECT_EQ(hdf.memo_reads, 0u);
    EXPECT_NE(hdf.printed.find("adapting file1"), std::string::npos) << hdf.printed;
    EXPECT_EQ(hdf.dims[1], 360);
    EXPECT_EQ(hdf.file1_lon, writer::lon_axis(g288));
    const PairRead memo = read_pair(a[0], a[1], corr);
    EXPECT_EQ(memo.memo_reads, 2u);
    expect_same_pair(hdf, memo, names(0, corr), names(0, corr));

    // Without the correction the values differ: the correction did something.
    const PairRead plain = read_pair(b[0], b[1], "");
    ASSERT_EQ(plain.rc, 0) << plain.message;
    EXPECT_EQ(plain.memo_reads, 0u);
    EXPECT_NE(plain.data1, hdf.data1);
    EXPECT_NE(plain.data2, hdf.data2);
    EXPECT_EQ(plain.data2[0], static_cast<int16_t>(values_of(s2)[0]));
    EXPECT_EQ(read_pair(b[0], b[1], "").memo_reads, 2u);
    const PairRead dated = read_pair(b[0], b[1], corr);
    EXPECT_EQ(dated.memo_reads, 0u);
    expect_same_pair(hdf, dated, names(0, corr), names(1, corr));
    const PairRead again = read_pair(b[0], b[1], corr);
    EXPECT_EQ(again.memo_reads, 2u);
    expect_same_pair(hdf, again, names(0, corr), names(1, corr));

    // A correction file that is not there: the first file's correction fails.
    const PairRead fails_hdf = read_pair(c[0], c[1], no_corr);
    EXPECT_EQ(fails_hdf.rc, -1);
    EXPECT_EQ(fails_hdf.memo_reads, 0u);
    const PairRead fails_memo = read_pair(a[0], a[1], no_corr);
    EXPECT_EQ(fails_memo.memo_reads, 1u);
    expect_same_pair(fails_hdf, fails_memo, names(2, no_corr), names(0, no_corr));
    EXPECT_NE(fails_memo.message.find(no_corr), std::string::npos) << fails_memo.message;
}

}  // namespace
