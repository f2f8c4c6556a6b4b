// The memo of near-real-time files: a file read whole through HDF4 is read
// again from where its grids and times were found, with the same bits in
// every output; a file changed in place (size and modification time put
// back) or damaged is read the HDF4 way again, with that way's messages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct FileSpec {
    int parm;
    writer::Geometry g;
    int hour;
    float base;
};

std::vector<float> values_of(const FileSpec &f) {
    std::vector<float> v;
    for (int32_t r = 0; r < f.g.rows; ++r)
        for (int32_t c = 0; c < f.g.cols; ++c)
            v.push_back(f.base + 0.25f * static_cast<float>(r) - 1.5f * static_cast<float>(c % 17));
    return v;
}

std::vector<uint8_t> qc_of(const FileSpec &f) {
    std::vector<uint8_t> q;
    for (int32_t r = 0; r < f.g.rows; ++r)
        for (int32_t c = 0; c < f.g.cols; ++c)
            q.push_back(static_cast<uint8_t>((r * 7 + c + f.hour) % 4 == 0 ? QC_MISSING : (c % 3)));
    return q;
}

void write_file(const std::string &path, const FileSpec &f) {
    // An ozone file names a source without a correction.
    writer::write_hdf(path, writer::nrt_file(f.parm, f.g, testsupport::snapshot(2004, 100, f.hour),
                                             values_of(f), qc_of(f),
                                             f.parm == GETANC_OZONE ? "OTHER" : ""));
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
void expect_same_read(const Read &hdf, const Read &memo, const FileSpec &f) {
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
    const std::vector<float> want = values_of(f);
    const std::vector<uint8_t> want_qc = qc_of(f);
    EXPECT_TRUE(same_bits(memo.data.data(), want.data(), sizeof(float) * want.size()));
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

// Many files of every memo'd parameter and several grids: the second read of
// each comes from the memo and gives the first's bits; ozone stays with HDF4.
TEST(FileMemo, ASecondReadGivesTheHdf4ReadsBitsForEveryFile) {
    TempDir dir;
    std::vector<FileSpec> specs;
    const writer::Geometry small{4, 16, 1.0f, 1.0f, 0.0f, 0.0f};
    const writer::Geometry odd{7, 13, 0.5f, 2.0f, -10.25f, 100.5f};
    for (int parm = 0; parm < 6; ++parm)
        for (int k = 0; k < 3; ++k)
            specs.push_back({parm, k == 0 ? small : k == 1 ? odd : writer::geometry_1deg(), 6 * k,
                             900.0f + 10.0f * static_cast<float>(parm) + static_cast<float>(k)});
    std::vector<std::string> paths;
    for (std::size_t k = 0; k < specs.size(); ++k) {
        paths.push_back(dir.file("n" + std::to_string(k) + ".hdf"));
        write_file(paths.back(), specs[k]);
        age(paths.back());
    }
    let_settle();
    for (std::size_t k = 0; k < specs.size(); ++k) {
        SCOPED_TRACE(paths[k] + " parm " + std::to_string(specs[k].parm));
        const auto parm = static_cast<int16_t>(specs[k].parm);
        const Times t1 = read_times(paths[k]);
        const Times t2 = read_times(paths[k]);
        EXPECT_FALSE(t1.from_memo);
        EXPECT_TRUE(t2.from_memo);
        expect_same_times(t1, t2);
        EXPECT_EQ(t2.t.start_msec, specs[k].hour * 3600000);
        const Read first = read_grid(paths[k], parm);
        const Read second = read_grid(paths[k], parm);
        EXPECT_FALSE(first.from_memo);
        EXPECT_EQ(second.from_memo, parm != GETANC_OZONE);
        if (parm == GETANC_OZONE) {
            ASSERT_EQ(second.rc, 0) << second.message;
            continue;  // int16 values: read the HDF4 way both times
        }
        expect_same_read(first, second, specs[k]);
    }
}

// A file rewritten in place with new values, its size and modification time
// put back: device, inode, size and mtime are those the memo holds; the
// status-change time tells, and the new values and times are read.
TEST(FileMemo, AFileChangedInPlaceWithItsTimesPutBackIsReadAgain) {
    TempDir dir;
    const std::string path = dir.file("n.hdf"), next = dir.file("m.hdf");  // names of one length: files of one size
    const FileSpec old_spec{2, {4, 16, 1.0f, 1.0f, 0.0f, 0.0f}, 10, 1000.0f};
    const FileSpec new_spec{2, {4, 16, 1.0f, 1.0f, 0.0f, 0.0f}, 12, 1200.0f};
    write_file(path, old_spec);
    write_file(next, new_spec);
    age(path);
    let_settle();
    read_times(path);
    read_grid(path, 2);
    ASSERT_TRUE(read_times(path).from_memo);
    ASSERT_TRUE(read_grid(path, 2).from_memo);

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
    const Read r = read_grid(path, 2);
    EXPECT_FALSE(r.from_memo);
    ASSERT_EQ(r.rc, 0) << r.message;
    const std::vector<float> want = values_of(new_spec);
    EXPECT_TRUE(same_bits(r.data.data(), want.data(), sizeof(float) * want.size()));
}

// A memo'd file damaged in place (times put back) fails with the messages of
// the same damage in a file never read before.
TEST(FileMemo, AFileDamagedInPlaceFailsWithTheHdf4WaysMessages) {
    TempDir dir;
    const FileSpec spec{0, {4, 16, 1.0f, 1.0f, 0.0f, 0.0f}, 6, 5.0f};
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
        write_file(path, spec);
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
        write_file(fresh, spec);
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
// cache let them go give the first request's bits. Their time ranges come
// from the memo and the request keeps that descriptor; press grids come from
// the memo through it, ozone grids (not memoised) from HDF4 through it.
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
        if (parm == GETANC_OZONE)
            EXPECT_EQ(getanc::files::memo_grid_reads(), grids_before);
        else
            EXPECT_GE(getanc::files::memo_grid_reads() - grids_before, static_cast<uint64_t>(2 * kSets));
    }
}

}  // namespace
