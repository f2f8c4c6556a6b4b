// Threads: the archive's scan of files in one thread while the library reads in
// another. HDF4 is not thread-safe, so no two threads may be inside it at once;
// the program defines the HDF4 entry points the scan and the library use (its
// symbols are exported, so the libraries' calls bind here), counts the threads
// inside HDF4 and passes each call on. The index read on several threads at
// once, too. Also built with ThreadSanitizer
// (build-tsan), which must report nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hdf/mfhdf.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "getanc.h"
#include "getanc_archive.h"
#include "grid_5deg.hpp"
#include "test_support.hpp"
#include "time_ranges.hpp"
#include "writer.hpp"

namespace {

std::atomic<int> g_inside{0};      // threads inside HDF4 now
std::atomic<long> g_overlaps{0};   // entries while another thread was inside
std::atomic<long> g_entries{0};
thread_local int t_depth = 0;      // HDF4 calls HDF4: count the outermost call only

template <class F>
F real(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) throw std::runtime_error(std::string("no HDF4 ") + name);
    return reinterpret_cast<F>(p);
}

// Marks the calling thread inside HDF4 for the life of a call; `linger` keeps it
// there a little longer, so that a second thread coming in meets it.
struct Inside {
    explicit Inside(bool linger) {
        if (t_depth++ != 0) return;
        ++g_entries;
        if (g_inside.fetch_add(1) > 0) ++g_overlaps;
        if (linger) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ~Inside() {
        if (--t_depth == 0) --g_inside;
    }
};

}  // namespace

extern "C" intn Hishdf(const char *name) {
    static auto fn = real<intn (*)(const char *)>("Hishdf");
    const Inside in(true);
    return fn(name);
}

extern "C" int32 SDstart(const char *name, int32 mode) {
    static auto fn = real<int32 (*)(const char *, int32)>("SDstart");
    const Inside in(true);
    return fn(name, mode);
}

extern "C" intn SDend(int32 sd) {
    static auto fn = real<intn (*)(int32)>("SDend");
    const Inside in(false);
    return fn(sd);
}

extern "C" int32 SDselect(int32 sd, int32 index) {
    static auto fn = real<int32 (*)(int32, int32)>("SDselect");
    const Inside in(false);
    return fn(sd, index);
}

extern "C" intn SDreaddata(int32 sds, int32 *start, int32 *stride, int32 *edge, void *data) {
    static auto fn = real<intn (*)(int32, int32 *, int32 *, int32 *, void *)>("SDreaddata");
    const Inside in(true);
    return fn(sds, start, stride, edge, data);
}

extern "C" int32 Hopen(const char *path, intn access, int16 ndds) {
    static auto fn = real<int32 (*)(const char *, intn, int16)>("Hopen");
    const Inside in(true);
    return fn(path, access, ndds);
}

extern "C" intn Hclose(int32 fid) {
    static auto fn = real<intn (*)(int32)>("Hclose");
    const Inside in(false);
    return fn(fid);
}

namespace {

namespace fs = std::filesystem;

void write_met(const std::string &path, int hour, float bump) {
    const auto g = grid_5deg();
    const auto lat = writer::lat_axis(g), lon = writer::lon_axis(g);
    const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
    std::vector<float> press(n);
    std::vector<uint8_t> qc(n, 0);
    for (int32_t i = 0; i < g.rows; ++i)
        for (int32_t j = 0; j < g.cols; ++j)
            press[static_cast<std::size_t>(i) * g.cols + j] = 1000.0f + 0.2f * lat[i] + 0.03f * lon[j] + bump;
    writer::write_hdf(path, writer::nrt_file(2, g, testsupport::snapshot(2004, 200, hour), press, qc));
}

void write_clim(const std::string &path, float base) {
    writer::write_hdf(path, writer::climatology_file(grid_5deg(), {2}, [base](int, int month, int32_t i, int32_t j) {
                          return base + 1.5f * month + 0.1f * i - 0.05f * j;
                      }));
}

struct Sample {
    float value = 0, uncert = 0;
    int16_t flag = -2;
    int32_t rc = -2;
    bool operator==(const Sample &o) const {
        return rc == o.rc && flag == o.flag && std::memcmp(&value, &o.value, sizeof value) == 0 &&
               std::memcmp(&uncert, &o.uncert, sizeof uncert) == 0;
    }
};

// One climatology request on ctx; three files taken in turn, so that every
// request reads a grid (a context keeps two per parameter).
Sample clim_request(getanc_context *ctx, const std::string &file) {
    const float lat = 12.5f, lon = -33.0f;
    Sample s;
    s.rc = getanc_sample(ctx, &lat, &lon, 1, 2004, 200, 200, 3 * 3600000, file.c_str(), "", "", "", 2, &s.value,
                         &s.uncert, &s.flag);
    return s;
}

// A scan of the archive in one thread while the library reads other files in a
// second: never two threads inside HDF4, every scan and every value as alone.
TEST(ArchiveScanBesideRequests, NeverTwoThreadsInsideHdf4AndEveryResultAsAlone) {
    testsupport::TempDir dir;
    const std::string met = dir.file("met.hdf"), clim = dir.file("scan_clim.hdf");
    write_met(met, 6, 0.0f);
    write_clim(clim, 990.0f);
    std::vector<std::string> sampled;
    for (int k = 0; k < 3; ++k) {
        sampled.push_back(dir.file("clim" + std::to_string(k) + ".hdf"));
        write_clim(sampled.back(), 980.0f + 7.0f * static_cast<float>(k));
    }

    auto scan = [](const std::string &path) {
        getanc_archive_file f{};
        f.path = path.c_str();
        f.size = static_cast<int64_t>(fs::file_size(path));
        const int rc = getanc_archive_scan_file(&f);
        return std::make_pair(rc, rc == 0 ? f.kind : -1);
    };
    const auto met_alone = scan(met), clim_alone = scan(clim);
    ASSERT_EQ(met_alone, std::make_pair(0, int32_t{GETANC_KIND_NRT_GRID}));
    ASSERT_EQ(clim_alone, std::make_pair(0, int32_t{GETANC_KIND_CLIMATOLOGY}));
    std::vector<Sample> want;
    {
        getanc_context *ctx = getanc_context_new();
        getanc_context_set_message_handler(ctx, getanc_quiet_handler, nullptr);
        for (const auto &f : sampled) want.push_back(clim_request(ctx, f));
        getanc_context_free(ctx);
    }
    for (const Sample &s : want) ASSERT_EQ(s.rc, 0);
    ASSERT_FALSE(want[0] == want[1]);

    g_overlaps = 0;
    g_entries = 0;
    std::atomic<bool> sampling{true};
    int scan_mismatches = 0, scans = 0, value_mismatches = 0;
    std::thread scanner([&] {
        while (sampling || scans < 40) {
            if (scan(met) != met_alone) ++scan_mismatches;
            if (scan(clim) != clim_alone) ++scan_mismatches;
            ++scans;
        }
    });
    std::thread reader([&] {
        getanc_context *ctx = getanc_context_new();
        getanc_context_set_message_handler(ctx, getanc_quiet_handler, nullptr);
        for (int i = 0; i < 150; ++i)
            if (!(clim_request(ctx, sampled[static_cast<std::size_t>(i % 3)]) == want[static_cast<std::size_t>(i % 3)]))
                ++value_mismatches;
        getanc_context_free(ctx);
        sampling = false;
    });
    reader.join();
    scanner.join();
    EXPECT_EQ(scan_mismatches, 0);
    EXPECT_EQ(value_mismatches, 0);
    EXPECT_EQ(g_overlaps.load(), 0) << "of " << g_entries.load() << " calls into HDF4";
    EXPECT_GT(g_entries.load(), 1000);
}

// An index run in one thread while an archive of another index samples in a
// second: the index records what a run alone records, the samples are those of
// a run alone.
TEST(ArchiveIndexBesideMatchup, BothAsAlone) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    for (int h = 0; h < 24; h += 6) {
        write_met((dir.path() / "a" / ("met_" + std::to_string(h) + ".hdf")).string(), h, static_cast<float>(h));
        write_met((dir.path() / "b" / ("met_" + std::to_string(h) + ".hdf")).string(), h, 0.5f * static_cast<float>(h));
    }
    write_clim((dir.path() / "a" / "clim.hdf").string(), 990.0f);
    const std::string db_a = dir.file("a.db"), db_b = dir.file("b.db");
    const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
    const char *dirs_a[] = {a.c_str()}, *dirs_b[] = {b.c_str()};
    getanc_index_stats st{};
    ASSERT_EQ(getanc_archive_index(db_a.c_str(), dirs_a, 1, &st), 0) << getanc_archive_last_error();
    ASSERT_EQ(st.unreadable, 0);

    constexpr std::size_t kObs = 400;
    std::vector<float> lat(kObs), lon(kObs);
    std::vector<int16_t> year(kObs, 2004), day(kObs, 200);
    std::vector<int32_t> msec(kObs);
    for (std::size_t i = 0; i < kObs; ++i) {
        lat[i] = -60.0f + 0.3f * static_cast<float>(i);
        lon[i] = -170.0f + 0.85f * static_cast<float>(i);
        msec[i] = static_cast<int32_t>((i * 3779) % 86400) * 1000;  // some past the last file: the climatology
    }
    struct Out {
        std::vector<float> val, unc;
        std::vector<int16_t> flag;
        int rc = -2;
    };
    auto matchup = [&](Out &o) {
        getanc_archive *ar = getanc_archive_open(db_a.c_str());
        ASSERT_NE(ar, nullptr) << getanc_archive_last_error();
        o.val.resize(kObs);
        o.unc.resize(kObs);
        o.flag.resize(kObs);
        o.rc = getanc_archive_sample(ar, 2, kObs, lat.data(), lon.data(), year.data(), day.data(), msec.data(),
                                     o.val.data(), o.unc.data(), o.flag.data(), nullptr);
        getanc_archive_close(ar);
    };
    Out alone;
    matchup(alone);
    ASSERT_EQ(alone.rc, 0) << getanc_archive_last_error();

    std::vector<getanc_index_stats> runs;
    std::vector<Out> together(5);
    std::thread indexer([&] {
        for (int k = 0; k < 5; ++k) {
            const std::string db = dir.file("b" + std::to_string(k) + ".db");
            getanc_index_stats s{};
            if (getanc_archive_index(db.c_str(), dirs_b, 1, &s) == 0) runs.push_back(s);
        }
    });
    for (Out &o : together) matchup(o);
    indexer.join();
    ASSERT_EQ(runs.size(), 5u);
    for (const auto &s : runs) {
        EXPECT_EQ(s.read, 4);
        EXPECT_EQ(s.unreadable, 0);
    }
    for (const Out &o : together) {
        ASSERT_EQ(o.rc, 0);
        for (std::size_t i = 0; i < kObs; ++i)
            ASSERT_TRUE(std::memcmp(&o.val[i], &alone.val[i], sizeof(float)) == 0 &&
                        std::memcmp(&o.unc[i], &alone.unc[i], sizeof(float)) == 0 && o.flag[i] == alone.flag[i])
                << "observation " << i;
    }
}

// An index read on four threads (each scan through the archive's own reader,
// which takes HDF4 under the library's lock) is the index of one thread: the
// same records, progress on the calling thread only, never two threads in HDF4.
TEST(ArchiveIndexJobs, FourScanningThreadsGiveTheIndexOfOne) {
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "anc";
    fs::create_directories(folder);
    for (int k = 0; k < 12; ++k)
        write_met((folder / ("met_" + std::to_string(k) + ".hdf")).string(), (k % 4) * 6, static_cast<float>(k));
    write_clim((folder / "clim.hdf").string(), 990.0f);
    const std::string f = folder.string();
    const char *dirs[] = {f.c_str()};
    const std::string one_db = dir.file("one.db"), four_db = dir.file("four.db");
    getanc_index_stats one{}, four{};
    ASSERT_EQ(getanc_archive_index(one_db.c_str(), dirs, 1, &one), 0) << getanc_archive_last_error();
    struct Seen {
        std::atomic<int> scans{0};
        std::vector<std::size_t> done;
        std::thread::id caller = std::this_thread::get_id();
        bool elsewhere = false;
    } seen;
    const getanc_archive_scan_fn scan = [](void *user, getanc_archive_file *file) {
        ++static_cast<Seen *>(user)->scans;
        return getanc_archive_scan_file(file);
    };
    const getanc_archive_progress_fn progress = [](void *user, size_t done, size_t) {
        auto &s = *static_cast<Seen *>(user);
        s.elsewhere = s.elsewhere || std::this_thread::get_id() != s.caller;
        s.done.push_back(done);
    };
    const long overlaps = g_overlaps;
    ASSERT_EQ(getanc_archive_index_jobs(four_db.c_str(), dirs, 1, &four, scan, &seen, 4, progress, &seen), 0)
        << getanc_archive_last_error();
    EXPECT_EQ(g_overlaps - overlaps, 0);
    EXPECT_EQ(seen.scans, 13);
    EXPECT_FALSE(seen.elsewhere);
    ASSERT_FALSE(seen.done.empty());
    EXPECT_EQ(seen.done.back(), 13u);
    EXPECT_EQ(four.read, one.read);
    EXPECT_EQ(four.unreadable, 0);
    getanc_archive *a = getanc_archive_open(one_db.c_str()), *b = getanc_archive_open(four_db.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(getanc_archive_file_count(a), getanc_archive_file_count(b));
    for (std::size_t k = 0; k < getanc_archive_file_count(a); ++k) {
        getanc_archive_file x{}, y{};
        ASSERT_EQ(getanc_archive_file_get(a, k, &x), 0);
        ASSERT_EQ(getanc_archive_file_get(b, k, &y), 0);
        EXPECT_STREQ(x.path, y.path);
        EXPECT_EQ(x.kind, y.kind);
        EXPECT_EQ(x.parms, y.parms);
        EXPECT_EQ(x.start_jd, y.start_jd);
        EXPECT_EQ(x.end_jd, y.end_jd);
        EXPECT_EQ(x.rows, y.rows);
        EXPECT_STREQ(x.data_source, y.data_source);
        EXPECT_STREQ(x.error, y.error);
    }
    getanc_archive_close(a);
    getanc_archive_close(b);
}

}  // namespace
