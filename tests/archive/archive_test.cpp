// The archive library on a generated archive: four days of 6-hourly grids across
// the end of 2003, daily ozone, a climatology, a non-HDF file and a truncated one;
// the incremental index, the file choice at, between and beyond files, and
// matchups equal to get_ancillary calls made by hand with the chosen files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "getanc.h"
#include "damaged_files.hpp"
#include "getanc_archive.h"
#include "grid_5deg.hpp"
#include "hdf_read_log.hpp"
#include "test_support.hpp"
#include "time_ranges.hpp"
#include "writer.hpp"

namespace fs = std::filesystem;

namespace {

// Writes small HDF files whose values follow simple formulas, indexes them or adds them to an
// archive in memory, and compares choices, samples and messages with hand-made library calls or
// worked figures. The write functions supply the files, Archive and MemoryArchive own the handles,
// and sample_all with expect_same_rows sets two archives against each other row by row. Files must
// be complete before they are indexed or added, and a file changed afterwards gets a later
// modification time so that the change is noticed. Days are counted within their year, so {2003,
// 365} is 31 December and {2004, 1} the day after it.
struct Day {
    int16_t year, day;
};
// The archive's days: across the end of 2003.
const Day kDays[4] = {{2003, 364}, {2003, 365}, {2004, 1}, {2004, 2}};

// Day 1 of 2004 at 6 h gives met_2004001_06.hdf. The zero padding makes names sort in time order,
// and the tests look records up by these names, so the format has to stay the same for writing and
// looking up.
std::string met_name(Day d, int hour) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "met_%04d%03d_%02d.hdf", d.year, d.day, hour);
    return buf;
}
// Day 1 of 2004 gives ozone_2004001.hdf. There is no hour in the name because the file covers the
// whole day.
std::string ozone_name(Day d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "ozone_%04d%03d.hdf", d.year, d.day);
    return buf;
}

// A 6-hourly file holding press and z_wind; `bump` shifts its values.
void write_met(const std::string &path, Day d, int hour, float bump) {
    const auto g = grid_5deg();
    const auto lat = writer::lat_axis(g), lon = writer::lon_axis(g);
    // The grid has 37 rows and 72 columns, so each field holds 2664 values, stored row after row.
    const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
    std::vector<float> press(n), wind(n);
    std::vector<uint8_t> qc(n, 0);
    for (int32_t i = 0; i < g.rows; ++i)
        for (int32_t j = 0; j < g.cols; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * g.cols + j;
            // The value depends on place, hour and day, so a wrong file or a wrong cell shows up
            // as a wrong number. Leaving out the place terms, day 1 of 2004 at 6 h gives 1000 +
            // 4.2 + 3 = 1007.2. Day 364 adds 0, days 365 and 1 both add 3, and day 2 adds 6.
            press[k] = 1000.0f + 0.2f * lat[i] + 0.03f * lon[j] + 0.7f * static_cast<float>(hour) + 3.0f * static_cast<float>(d.day % 7) + bump;
            wind[k] = 0.1f * lat[i] - 0.01f * lon[j] + 0.25f * static_cast<float>(hour) + bump;
        }
    // Row 5, column 7 is index 5 * 72 + 7 = 367. The same flags go with both fields, so press and
    // z_wind are missing at the same point.
    qc[5 * g.cols + 7] = QC_MISSING;  // one missing value
    // Parameter 2 (press) creates the file description and parameter 0 (z_wind) is added to it,
    // which gives the file the parameter mask 1 + 4 = 5 that the index test expects.
    auto desc = writer::nrt_file(2, g, testsupport::snapshot(d.year, d.day, hour), press, qc);
    writer::add_nrt_grid(desc, 0, g, wind, qc);
    writer::write_hdf(path, desc);
}

void write_ozone(const std::string &path, Day d) {
    const auto g = grid_5deg();
    const auto lat = writer::lat_axis(g), lon = writer::lon_axis(g);
    const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
    std::vector<float> oz(n);
    std::vector<uint8_t> qc(n, 0);
    for (int32_t i = 0; i < g.rows; ++i)
        for (int32_t j = 0; j < g.cols; ++j)
            oz[static_cast<std::size_t>(i) * g.cols + j] = 280.0f + 0.8f * lat[i] + 0.1f * lon[j] + 5.0f * (d.day % 7);
    writer::TimeRange t;
    // The range runs from the first to the last millisecond of one day, 24 * 3600000 - 1 =
    // 86399999. This span marks the file as daily ozone; an ozone file whose start and end are the
    // same moment is indexed as a near-real-time grid instead.
    t.start_year = t.end_year = d.year;
    t.start_day = t.end_day = d.day;
    t.start_msec = 0;
    t.end_msec = 86399999;
    writer::write_hdf(path, writer::nrt_file(4, g, t, oz, qc, "EPTOMS"));
}

void write_climatology(const std::string &path) {
    writer::write_hdf(path, writer::climatology_file(grid_5deg(), {0, 2, 4}, [](int parm, int month, int32_t i, int32_t j) {
                          // Ozone climbs by 2 for each month and 0.5 for each row, so March (month
                          // 3) at row 0 is 256. A value taken from the wrong month therefore
                          // differs from the right one.
                          if (parm == 4) return 250.0f + 2.0f * month + 0.5f * i;
                          // Press and z_wind share their slopes and differ in their base: in March
                          // at row 0, column 0 they are 990 + 4.5 = 994.5 and 1 + 4.5 = 5.5.
                          return (parm == 2 ? 990.0f : 1.0f) + 1.5f * month + 0.1f * i - 0.05f * j;
                      }));
}

// The whole archive; returns the number of files written.
int write_archive(const fs::path &dir) {
    // Counts the grids as they are written: four days with four 6-hourly files and one ozone file
    // each make 20. The climatology, the text file and the cut file are added at the end, for 23
    // in all.
    int files = 0;
    fs::create_directories(dir / "met");
    fs::create_directories(dir / "ozone");
    for (const Day d : kDays) {
        // The file count is raised in the loop header together with the hour, once for each of 0,
        // 6, 12 and 18 h.
        for (int h = 0; h < 24; h += 6, ++files) write_met((dir / "met" / met_name(d, h)).string(), d, h, 0.0f);
        write_ozone((dir / "ozone" / ozone_name(d)).string(), d);
        ++files;
    }
    write_climatology((dir / "clim.hdf").string());
    std::ofstream(dir / "README.txt") << "not an ancillary file\n";
    // A 6-hourly file cut off in the middle of its data.
    const fs::path whole = dir / "met" / "cut.tmp";
    // The file is first written whole under another name, because its full size has to be known
    // before half of it can be cut away. Day 3 of 2004 lies after the good files, so the damaged
    // one takes no place among them.
    write_met(whole.string(), {2004, 3}, 0, 0.0f);
    const auto size = fs::file_size(whole);
    fs::copy_file(whole, dir / "met" / "met_2004003_00.hdf");
    // Without this the whole copy would be indexed as well and the number returned would be one
    // too small.
    fs::remove(whole);
    fs::resize_file(dir / "met" / "met_2004003_00.hdf", size / 2);
    return files + 3;
}

void bump_mtime(const fs::path &p) {
    // A rewrite can happen within one tick of the file system's clock and leave the size as it
    // was. Moving the time on by 5 seconds makes the change visible to the index in any case, and
    // also lets a test mark a file as changed without touching its content.
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
}

// Owns one open archive for a scope: the constructor throws with the library's message when
// opening fails, so a constructed object holds a usable handle. The destructor closes it, so an
// instance must not be copied, or the handle would be closed twice.
struct Archive {
    getanc_archive *a = nullptr;
    explicit Archive(const std::string &db) : a(getanc_archive_open(db.c_str())) {
        if (a == nullptr) throw std::runtime_error(getanc_archive_last_error());
    }
    ~Archive() { getanc_archive_close(a); }
};

// Keys the records by bare file name, so of two files with the same name in different folders the
// later one would replace the earlier. The records hold pointers to their texts, and the tests use
// the map only while the archive it came from is open.
std::map<std::string, getanc_archive_file> files_by_name(const Archive &ar) {
    std::map<std::string, getanc_archive_file> out;
    for (std::size_t k = 0; k < getanc_archive_file_count(ar.a); ++k) {
        getanc_archive_file f{};
        EXPECT_EQ(getanc_archive_file_get(ar.a, k, &f), 0);
        out[fs::path(f.path).filename().string()] = f;
    }
    return out;
}

// The C call takes an array of pointers. These point into the strings of dirs, which outlive the
// call, so nothing needs to be copied.
int index_dirs(const std::string &db, const std::vector<std::string> &dirs, getanc_index_stats &st) {
    std::vector<const char *> p;
    for (const auto &d : dirs) p.push_back(d.c_str());
    return getanc_archive_index(db.c_str(), p.data(), static_cast<int>(p.size()), &st);
}

// Runs the indexer four times on one database: on a new folder, on the same folder unchanged,
// after one removal, one rewrite and one addition, and on a second folder. The counts of each run
// show what was read again, and the archive opened afterwards shows what was stored.
TEST(ArchiveIndex, RecordsEveryFileAndUpdatesOnlyWhatChanged) {
    testsupport::TempDir tmp;
    const fs::path dir = tmp.path() / "anc";
    const int written = write_archive(dir);
    const std::string db = tmp.file("index.db");
    getanc_index_stats st{};
    ASSERT_EQ(index_dirs(db, {dir.string()}, st), 0) << getanc_archive_last_error();
    EXPECT_EQ(st.seen, written);
    EXPECT_EQ(st.read, written);
    EXPECT_EQ(st.unchanged, 0);
    // The two are README.txt and the 6-hourly file cut in half. They still count as seen and read,
    // and get a record with the reason, so that a later run can pass them over as unchanged.
    EXPECT_EQ(st.unreadable, 2);
    {
        // The block closes the archive before the next run writes to the same database.
        Archive ar(db);
        auto f = files_by_name(ar);
        ASSERT_EQ(f.size(), static_cast<std::size_t>(written));
        const auto &m = f.at("met_2003365_18.hdf");
        EXPECT_EQ(m.kind, GETANC_KIND_NRT_GRID);
        EXPECT_EQ(m.parms, (1u << 0) | (1u << 2));
        EXPECT_EQ(m.start_year, 2003);
        EXPECT_EQ(m.start_day, 365);
        // 18 h is 64800000 ms. Start and end are equal because a 6-hourly file describes one
        // moment.
        EXPECT_EQ(m.start_msec, 18 * 3600000);
        EXPECT_EQ(m.end_msec, 18 * 3600000);
        double jd = 0;
        // Day 365 of 2003 is 31 December, since 2003 is no leap year. The date and the time go in
        // as the numbers 20031231 and 180000, and the result is compared exactly, with no
        // tolerance for rounding.
        const double dt[2] = {20031231.0, 180000.0};
        julian_(dt, &jd);
        EXPECT_EQ(m.start_jd, jd);
        // Rows at 5 degrees from pole to pole make 180 / 5 + 1 = 37, and columns make 360 / 5 =
        // 72. The first column lies half a step inside the date line, at -177.5.
        EXPECT_EQ(m.rows, 37);
        EXPECT_EQ(m.cols, 72);
        EXPECT_EQ(m.lat_step, 5.0f);
        EXPECT_EQ(m.sw_lon, -177.5f);
        EXPECT_STREQ(m.error, "");
        const auto &o = f.at("ozone_2004001.hdf");
        EXPECT_EQ(o.kind, GETANC_KIND_DAILY_OZONE);
        EXPECT_EQ(o.parms, 1u << 4);
        EXPECT_STREQ(o.data_source, "EPTOMS");
        EXPECT_EQ(o.end_msec, 86399999);
        const auto &c = f.at("clim.hdf");
        EXPECT_EQ(c.kind, GETANC_KIND_CLIMATOLOGY);
        EXPECT_EQ(c.parms, (1u << 0) | (1u << 2) | (1u << 4));
        EXPECT_EQ(f.at("README.txt").kind, GETANC_KIND_UNREADABLE);
        EXPECT_STREQ(f.at("README.txt").error, "not an HDF4 file");
        EXPECT_EQ(f.at("met_2004003_00.hdf").kind, GETANC_KIND_UNREADABLE);
        // rfind with start position 0 can match only at the very beginning, so a result of 0 means
        // that the text starts with the prefix. The same idiom is used for the other prefixes
        // below.
        EXPECT_EQ(std::string(f.at("met_2004003_00.hdf").error).rfind("truncated: ", 0), 0u)
            << f.at("met_2004003_00.hdf").error;
    }

    // Nothing changed: nothing read.
    ASSERT_EQ(index_dirs(db, {dir.string()}, st), 0);
    EXPECT_EQ(st.read, 0);
    EXPECT_EQ(st.unchanged, written);

    // One file removed, one rewritten with other values, one new: those two read.
    fs::remove(dir / "met" / met_name({2004, 2}, 12));
    write_met((dir / "met" / met_name({2004, 1}, 6)).string(), {2004, 1}, 6, 50.0f);
    // The index must see the rewritten file as changed even if it was written quickly and kept its
    // size.
    bump_mtime(dir / "met" / met_name({2004, 1}, 6));
    fs::create_directories(dir / "more");
    write_ozone((dir / "more" / ozone_name({2004, 3})).string(), {2004, 3});
    ASSERT_EQ(index_dirs(db, {dir.string()}, st), 0);
    EXPECT_EQ(st.read, 2);
    EXPECT_EQ(st.removed, 1);
    // Of the 23 files indexed before, one is gone and one was rewritten, which leaves 21
    // unchanged. The two files read are the rewritten one and the new ozone file in the new
    // subfolder.
    EXPECT_EQ(st.unchanged, written - 2);
    // The count covers the files read in this run. The two unusable files keep their records, but
    // they did not change and so do not count here.
    EXPECT_EQ(st.unreadable, 0);
    {
        Archive ar(db);
        auto f = files_by_name(ar);
        EXPECT_EQ(f.count(met_name({2004, 2}, 12)), 0u);
        EXPECT_EQ(f.count(ozone_name({2004, 3})), 1u);
    }

    // A second folder added to the same index leaves the first one's entries alone.
    const fs::path other = tmp.path() / "other";
    // This folder lies beside the first one, not inside it, and the next run names it alone. Files
    // of a folder that a run does not name must not be taken for removed.
    fs::create_directories(other);
    write_ozone((other / ozone_name({2004, 4})).string(), {2004, 4});
    ASSERT_EQ(index_dirs(db, {other.string()}, st), 0);
    EXPECT_EQ(st.read, 1);
    EXPECT_EQ(st.removed, 0);
    Archive ar(db);
    // 23 files, less the one removed, plus the new ozone file and the one in the second folder,
    // make 24.
    EXPECT_EQ(getanc_archive_file_count(ar.a), static_cast<std::size_t>(written + 1));
}

// A scanner of the caller's (the command's reader processes) in place of the
// archive's own: what it reports is recorded, its texts copied; a scanner that
// fails stops the run and leaves the index as it was.
TEST(ArchiveIndex, ACallersScannerStandsInForTheOwnScan) {
    testsupport::TempDir tmp;
    const fs::path dir = tmp.path() / "anc";
    const int written = write_archive(dir);
    // What the scanner is told and what it leaves behind, passed through the user pointer. The
    // scanner has no captures, since it must convert to a plain C function pointer.
    struct Seen {
        std::vector<std::string> paths;
        std::string text;
        // The number of files already scanned at which the scanner fails. -1 never equals a count,
        // so by default it fails on none.
        int fail_at = -1;
    } seen;
    // Scans as the archive does, except that the climatology is called damaged.
    const getanc_archive_scan_fn scan = [](void *user, getanc_archive_file *f) {
        auto &s = *static_cast<Seen *>(user);
        // Checked before the path is recorded, so the file that fails is not counted among those
        // scanned.
        if (static_cast<int>(s.paths.size()) == s.fail_at) return -1;
        s.paths.push_back(f->path);
        if (fs::path(f->path).filename() != "clim.hdf") return getanc_archive_scan_file(f);
        // The message is built in the caller's structure because the record takes only a pointer
        // to it. A local string would be gone when the scanner returns, before the text could be
        // copied.
        s.text = std::string("file ") + f->path + " is damaged: reading it failed (signal 11)";
        f->kind = GETANC_KIND_UNREADABLE;
        f->data_source = "";
        f->error = s.text.c_str();
        return 0;
    };
    const std::string dir_s = dir.string();
    const char *dirs[1] = {dir_s.c_str()};
    // Two databases over one folder: the first is filled through the scanner above, the second by
    // the archive's own scan, which gives the records to compare with.
    const std::string db = tmp.file("index.db"), own_db = tmp.file("own.db");
    getanc_index_stats st{};
    ASSERT_EQ(getanc_archive_index_with(db.c_str(), dirs, 1, &st, scan, &seen), 0) << getanc_archive_last_error();
    EXPECT_EQ(st.read, written);
    EXPECT_EQ(seen.paths.size(), static_cast<std::size_t>(written));
    ASSERT_EQ(index_dirs(own_db, {dir_s}, st), 0);
    {
        const Archive with(db), own(own_db);
        auto got = files_by_name(with), want = files_by_name(own);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(got["clim.hdf"].kind, GETANC_KIND_UNREADABLE);
        // The text read back comes from a newly opened database, so it must have been copied into
        // the index.
        EXPECT_EQ(std::string(got["clim.hdf"].error), seen.text);
        // The scanner set no parameters for this file, so the record names none, although the
        // climatology does hold three.
        EXPECT_EQ(got["clim.hdf"].parms, 0u);
        EXPECT_EQ(want["clim.hdf"].kind, GETANC_KIND_CLIMATOLOGY);
        for (const auto &[name, w] : want) {
            if (name == "clim.hdf") continue;
            SCOPED_TRACE(name);
            const getanc_archive_file &g = got[name];
            EXPECT_EQ(g.kind, w.kind);
            EXPECT_EQ(g.parms, w.parms);
            EXPECT_EQ(g.start_jd, w.start_jd);
            EXPECT_EQ(g.end_jd, w.end_jd);
            EXPECT_EQ(g.rows, w.rows);
            EXPECT_EQ(g.lon_step, w.lon_step);
            EXPECT_EQ(std::string(g.data_source), w.data_source);
            EXPECT_EQ(std::string(g.error), w.error);
        }
    }
    // A changed file and a scanner that fails on it: -1, the index unchanged.
    bump_mtime(dir / "clim.hdf");
    // Clearing the list brings its size back to 0, which is also the new fail_at, so the very
    // first scan of the next run fails.
    seen.paths.clear();
    seen.fail_at = 0;
    EXPECT_EQ(getanc_archive_index_with(db.c_str(), dirs, 1, &st, scan, &seen), -1);
    EXPECT_NE(std::string(getanc_archive_last_error()).find("clim.hdf"), std::string::npos)
        << getanc_archive_last_error();
    // Opened after the failed run: the record must still be the one of the first run, with the
    // same kind and the same text.
    const Archive after(db);
    EXPECT_EQ(files_by_name(after)["clim.hdf"].kind, GETANC_KIND_UNREADABLE);
    EXPECT_EQ(std::string(files_by_name(after)["clim.hdf"].error), seen.text);
}

// Compares an index made with four scanning threads with one made by a plain run, record by
// record, then makes one scan fail among many others and checks that nothing of that run was
// stored. The scanner is called from several threads at once, so what it shares is atomic or held
// under a lock.
TEST(ArchiveIndex, ScansOnSeveralThreadsGiveTheIndexOfOneAndAFailureLeavesIt) {
    testsupport::TempDir tmp;
    const fs::path dir = tmp.path() / "anc";
    const int written = write_archive(dir);
    // The archive's own scan, held a little so that the threads' scans overlap;
    // it counts the scans under way and fails on the file named.
    struct Scanner {
        // The number of scans under way now, and the highest number seen at any moment. A highest
        // value of 2 or more proves that scans really overlapped.
        std::atomic<int> inside{0}, most{0};
        std::mutex m;
        std::set<std::thread::id> threads;
        std::string fail_name;
    } sc;
    const getanc_archive_scan_fn scan = [](void *user, getanc_archive_file *f) {
        auto &s = *static_cast<Scanner *>(user);
        const int now = ++s.inside;
        // Raises the maximum to now without a lock. When another thread gets in first, the
        // exchange fails and loads that thread's value into m, and the loop ends once that value
        // is at least now. With a maximum of 2 and now at 3, one successful exchange stores 3.
        for (int m = s.most; now > m && !s.most.compare_exchange_weak(m, now);) {
        }
        {
            // A std::set may not be changed by two threads at once, so the insertion needs the
            // lock. It is released before the pause, or the scans would wait for each other and
            // not overlap.
            std::lock_guard<std::mutex> lock(s.m);
            s.threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int rc = fs::path(f->path).filename() == s.fail_name ? -1 : getanc_archive_scan_file(f);
        // Runs after a failed scan as well, so the number under way stays right.
        --s.inside;
        return rc;
    };
    // Has no lock, because progress is expected on the calling thread alone; the test checks this
    // through the recorded thread ids.
    struct Told {
        std::vector<std::pair<std::size_t, std::size_t>> calls;
        std::set<std::thread::id> threads;
    } told;
    const getanc_archive_progress_fn progress = [](void *user, size_t done, size_t total) {
        auto &t = *static_cast<Told *>(user);
        t.calls.emplace_back(done, total);
        t.threads.insert(std::this_thread::get_id());
    };
    const std::string dir_s = dir.string();
    const char *dirs[1] = {dir_s.c_str()};
    const std::string serial_db = tmp.file("serial.db"), db = tmp.file("jobs.db");
    getanc_index_stats one{}, four{};
    ASSERT_EQ(index_dirs(serial_db, {dir_s}, one), 0);
    ASSERT_EQ(getanc_archive_index_jobs(db.c_str(), dirs, 1, &four, scan, &sc, 4, progress, &told), 0)
        << getanc_archive_last_error();
    // Asks for two scans at once and two threads rather than four, since how the system schedules
    // the threads is not certain.
    EXPECT_GE(sc.most.load(), 2);
    EXPECT_GE(sc.threads.size(), 2u);
    EXPECT_EQ(four.read, written);
    EXPECT_EQ(four.read, one.read);
    EXPECT_EQ(four.unreadable, one.unreadable);
    EXPECT_EQ(four.seen, one.seen);
    // Progress on the calling thread, from none to all, never going back.
    ASSERT_FALSE(told.calls.empty());
    EXPECT_EQ(told.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    // With 23 files the first report is 0 of 23 and the last 23 of 23.
    EXPECT_EQ(told.calls.front(), std::make_pair(std::size_t{0}, static_cast<std::size_t>(written)));
    EXPECT_EQ(told.calls.back(), std::make_pair(static_cast<std::size_t>(written), static_cast<std::size_t>(written)));
    // Repeated counts are allowed, a smaller one after a larger one is not.
    for (std::size_t k = 1; k < told.calls.size(); ++k) EXPECT_LE(told.calls[k - 1].first, told.calls[k].first);
    // The modification times stored by the good run, kept to compare with the index after the
    // failed one.
    std::map<std::string, int64_t> mtimes;
    {
        const Archive serial(serial_db), jobs(db);
        auto want = files_by_name(serial), got = files_by_name(jobs);
        ASSERT_EQ(got.size(), want.size());
        // Scans may finish in any order on four threads, so records are matched by name and not by
        // position.
        for (const auto &[name, w] : want) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(got.count(name));
            const getanc_archive_file &g = got[name];
            EXPECT_EQ(std::string(g.path), w.path);
            EXPECT_EQ(g.size, w.size);
            EXPECT_EQ(g.mtime_ns, w.mtime_ns);
            EXPECT_EQ(g.kind, w.kind);
            EXPECT_EQ(g.parms, w.parms);
            EXPECT_EQ(g.start_jd, w.start_jd);
            EXPECT_EQ(g.end_jd, w.end_jd);
            EXPECT_EQ(g.rows, w.rows);
            EXPECT_EQ(g.cols, w.cols);
            EXPECT_EQ(g.sw_lat, w.sw_lat);
            EXPECT_EQ(g.sw_lon, w.sw_lon);
            EXPECT_EQ(std::string(g.data_source), w.data_source);
            EXPECT_EQ(std::string(g.error), w.error);
            mtimes[name] = g.mtime_ns;
        }
    }
    // Changed files, one of which the scanner fails on while others are read on
    // other threads: -1 naming it, and the index as it was.
    for (const char *name : {"clim.hdf", "README.txt"}) bump_mtime(dir / name);
    // All 6-hourly files change as well, so that other scans are under way or already finished
    // when the climatology fails.
    for (const auto &e : fs::directory_iterator(dir / "met")) bump_mtime(e.path());
    sc.fail_name = "clim.hdf";
    EXPECT_EQ(getanc_archive_index_jobs(db.c_str(), dirs, 1, &four, scan, &sc, 4, nullptr, nullptr), -1);
    EXPECT_NE(std::string(getanc_archive_last_error()).find("clim.hdf"), std::string::npos)
        << getanc_archive_last_error();
    const Archive after(db);
    // The files on disk now have later times. An index still holding the old ones shows that the
    // scans which did succeed were not stored either.
    for (const auto &[name, f] : files_by_name(after)) EXPECT_EQ(f.mtime_ns, mtimes[name]) << name;
}

// Uses file and database names containing SQL characters, and one path longer than the library
// takes. The first must be handled as plain data, the second recorded as unreadable with the limit
// as its reason.
TEST(ArchiveIndex, TakesPathsAsDataAndRefusesNamesTooLongForTheLibrary) {
    testsupport::TempDir tmp;
    const fs::path dir = tmp.path() / "anc";
    // The folder name has 200 bytes and the file name 64, so with the slash this part of the path
    // alone is 265 bytes, above the limit of 254. Neither name reaches the 255 bytes that common
    // file systems allow for one name, so the file can still be created.
    const fs::path deep = dir / std::string(200, 'd');
    fs::create_directories(deep);
    // The quote would end a string literal if the path were pasted into an SQL statement, and the
    // text after it would run as a statement of its own.
    const std::string quoted = (dir / "it's; DROP TABLE files; --.hdf").string();
    const std::string long_name = (deep / (std::string(60, 'n') + ".hdf")).string();
    write_met(quoted, {2004, 1}, 0, 0.0f);
    write_met(long_name, {2004, 1}, 6, 0.0f);
    const std::string db = tmp.file("index'; --.db");
    getanc_index_stats st{};
    ASSERT_EQ(index_dirs(db, {dir.string()}, st), 0) << getanc_archive_last_error();
    // The second run has to find both stored paths again. Counting them as unchanged shows that
    // they were stored exactly as given, and that an unreadable file is not read again either.
    ASSERT_EQ(index_dirs(db, {dir.string()}, st), 0) << getanc_archive_last_error();
    EXPECT_EQ(st.unchanged, 2);
    Archive ar(db);
    ASSERT_EQ(getanc_archive_file_count(ar.a), 2u);
    getanc_archive_file f{};
    for (std::size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(getanc_archive_file_get(ar.a, k, &f), 0);
        // Since quoted is a std::string, this compares the characters and not the pointers.
        if (f.path == quoted) {
            EXPECT_EQ(f.kind, GETANC_KIND_NRT_GRID);
        } else {
            EXPECT_EQ(f.path, long_name);
            EXPECT_EQ(f.kind, GETANC_KIND_UNREADABLE);
            EXPECT_NE(std::string(f.error).find("at most 254 bytes"), std::string::npos) << f.error;
        }
    }
    getanc_archive_choice ch{};
    ASSERT_EQ(getanc_archive_choose(ar.a, 2, 2004, 1, 0, &ch), 0);
    // The file with the long path would be the next one in time, but it is unreadable and so
    // cannot be chosen. That leaves the quoted one as the only file around 0 h.
    EXPECT_EQ(ch.file1, quoted);
}

// The scan walks a file's descriptor blocks as the library's check does: a chain
// that returns to its first block and an element cut off by the end of the file
// are recorded unreadable before HDF4 sees them, with the reason the library
// gives when it refuses the same file.
TEST(ArchiveIndex, ScanRefusesWhatTheLibrarysCheckRefuses) {
    testsupport::TempDir tmp;
    const std::string good = tmp.file("good.hdf");
    write_met(good, {2004, 1}, 0, 0.0f);
    const damaged::Bytes base = damaged::load(good);
    // An HDF4 file starts with four magic bytes. The first descriptor block follows at offset 4
    // with a 2-byte count and then the 4-byte offset of the next block, so the link to change
    // stands at offset 6, and the value 4 points back to the block itself.
    damaged::Bytes loop = base;
    damaged::put_be(loop, 4 + 2, 4, 4);  // the first block's next block: itself
    // Cut in the middle of the element that ends last.
    std::size_t end = 0, start = 0;
    // Descriptors without data have no valid offset or length and are passed over. Among the
    // others the one with the highest end is kept, as a cut there leaves the elements that end
    // before it whole.
    for (const damaged::Dd &d : damaged::descriptors(base))
        if (d.offset >= 0 && d.length > 0 && static_cast<std::size_t>(d.offset + d.length) > end) {
            end = static_cast<std::size_t>(d.offset + d.length);
            start = static_cast<std::size_t>(d.offset);
        }
    // The element needs at least two bytes for the midpoint to fall inside it. One from 100 to 110
    // is cut at 105, which leaves its first five bytes.
    ASSERT_GT(end, start + 1);
    damaged::Bytes cut(base.begin(), base.begin() + static_cast<std::ptrdiff_t>((start + end) / 2));
    struct Case {
        const char *name;
        damaged::Bytes bytes;
        std::string prefix;
    };
    const std::vector<Case> cases = {{"loop", loop, "damaged: the chain of descriptor blocks returns to offset 4"},
                                     {"cut", cut, "truncated: "}};
    // Refusals are expected below, so nothing is printed for them; the text stays available
    // through getanc_last_message. The handler is process-wide and is therefore put back after the
    // loop.
    getanc_set_message_handler(getanc_quiet_handler, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.file(std::string(c.name) + ".hdf");
        damaged::save(path, c.bytes);
        // The caller fills in the path and the size, and the scan adds the rest to the same
        // record.
        getanc_archive_file f{};
        f.path = path.c_str();
        f.size = static_cast<int64_t>(c.bytes.size());
        // The scan returns 0 for a damaged file too: finding it unusable is a result, which is
        // stored in the record. A negative return means that the scan itself failed.
        ASSERT_EQ(getanc_archive_scan_file(&f), 0);
        EXPECT_EQ(f.kind, GETANC_KIND_UNREADABLE);
        const std::string error = f.error;
        EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
        // The library refuses the same file for the same reason.
        const float lat = 10, lon = 20;
        float v = 0, u = 0;
        int16_t q = 0;
        // The same file stands in all three places, so the refusal cannot come from any other
        // file.
        ASSERT_EQ(get_ancillary(&lat, &lon, 1, 2004, 1, 1, 0, path.c_str(), path.c_str(), path.c_str(), "", 2, &v, &u,
                                &q),
                  -1);
        // Takes off the first word and its colon: "damaged: the chain of ..." becomes "the chain
        // of ...", which the library's message must repeat in brackets.
        const std::string reason = error.substr(error.find(": ") + 2);
        EXPECT_NE(std::string(getanc_last_message()).find("is not a valid HDF4 file (" + reason + ")"),
                  std::string::npos)
            << getanc_last_message();
    }
    getanc_set_message_handler(nullptr, nullptr);
}

TEST(ArchiveIndex, RefusesWhatIsNotAFolderOrAnIndex) {
    testsupport::TempDir tmp;
    getanc_index_stats st{};
    EXPECT_EQ(index_dirs(tmp.file("index.db"), {tmp.file("missing")}, st), -1);
    EXPECT_NE(std::string(getanc_archive_last_error()).find("not a folder"), std::string::npos);
    // Opening does not create a missing database, it fails.
    EXPECT_EQ(getanc_archive_open(tmp.file("none.db").c_str()), nullptr);
    std::ofstream(tmp.file("junk.db")) << "this is not a database, not at all, no, no SQLite here....\n";
    EXPECT_EQ(getanc_archive_open(tmp.file("junk.db").c_str()), nullptr);
    // Checks only that there is some message, not how it is worded.
    EXPECT_NE(std::string(getanc_archive_last_error()), "");
}

// One archive (with a gap on 2 January 2004: the 06 h and 12 h files are gone)
// shared by the choice and matchup tests.
class ArchiveFixture : public testing::Test {
protected:
    // Runs once for all tests of the fixture, because writing and indexing the files is the slow
    // part. The tests share the folder and the index, so they must leave both as they are and put
    // files of their own elsewhere.
    static void SetUpTestSuite() {
        tmp_ = new testsupport::TempDir;
        dir_ = tmp_->path() / "anc";
        write_archive(dir_);
        // The two files go before the index is made, so the index holds a real gap from 0 h to 18
        // h and no records of files that have disappeared.
        fs::remove(dir_ / "met" / met_name({2004, 2}, 6));
        fs::remove(dir_ / "met" / met_name({2004, 2}, 12));
        db_ = tmp_->file("index.db");
        getanc_index_stats st{};
        ASSERT_EQ(index_dirs(db_, {dir_.string()}, st), 0) << getanc_archive_last_error();
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
    }
    static std::string met(Day d, int hour) { return (dir_ / "met" / met_name(d, hour)).string(); }
    static std::string ozone(Day d) { return (dir_ / "ozone" / ozone_name(d)).string(); }
    static std::string clim() { return (dir_ / "clim.hdf").string(); }

    static testsupport::TempDir *tmp_;
    static fs::path dir_;
    static std::string db_;
};
testsupport::TempDir *ArchiveFixture::tmp_ = nullptr;
fs::path ArchiveFixture::dir_;
std::string ArchiveFixture::db_;

// Milliseconds since midnight: at(7, 30) is 450 minutes, or 27000000. The last minute of a day,
// at(23, 59), is 86340000 and well within 32 bits.
int32_t at(int h, int m = 0) { return (h * 60 + m) * 60000; }

TEST_F(ArchiveFixture, ChoosesTheFilesAroundTheTimeOrTheClimatology) {
    // One request and the files it must give. The two fields with a default meaning, an empty f2
    // and a max_days of 0, spare most rows from spelling out the usual case.
    struct Case {
        const char *what;
        int parm;
        Day d;
        int32_t msec;
        std::string f1, f2, f3;  // f2 empty: the climatology, f1 then names it
        const char *reason;      // a part of the reason
        double max_days;         // 0: the default
    };
    // The maximum distance decides inside the gap of 2 January, from 0 h to 18 h. At 9 h both
    // sides are 9 h away: within 12 h they are used together, with 6 h allowed neither is, and the
    // climatology serves. At 13 h only the 18 h file lies within 12 h and is used alone; with a
    // whole day allowed both count again.
    const Day d364{2003, 364}, d365{2003, 365}, j1{2004, 1}, j2{2004, 2}, j3{2004, 3};
    // For grids the three files are the latest at or before the time, the next one and the one
    // after that, so 7:30 gives 6, 12 and 18 h. With no file after the next, the second is
    // repeated. With a single usable side, all three are the same file. Daily ozone is centred
    // instead: the day before, the day itself and the day after, with the day repeated where a
    // neighbour is missing.
    const std::vector<Case> cases = {
        {"at a file", 2, d364, at(6), met(d364, 6), met(d364, 12), met(d364, 18), "latest file at or before", 0},
        {"between files", 2, d364, at(7, 30), met(d364, 6), met(d364, 12), met(d364, 18), "latest", 0},
        {"a millisecond before a file", 2, d364, at(12) - 1, met(d364, 6), met(d364, 12), met(d364, 18), "latest", 0},
        {"across midnight", 2, d364, at(21), met(d364, 18), met(d365, 0), met(d365, 6), "latest", 0},
        {"across the year's end", 2, d365, at(23, 59), met(d365, 18), met(j1, 0), met(j1, 6), "latest", 0},
        {"at the year's first file", 0, j1, at(0), met(j1, 0), met(j1, 6), met(j1, 12), "latest", 0},
        {"a gap bridged within 12 h", 2, j2, at(9), met(j2, 0), met(j2, 18), met(j2, 18), "no file after the next", 0},
        {"beside a gap, the far side within 12 h", 2, j2, at(13), met(j2, 18), met(j2, 18), met(j2, 18), "nearest file", 0},
        {"in a gap beyond 6 h", 2, j2, at(9), clim(), "", "", "in a gap of 18 h between near-real-time files", 0.25},
        {"the gap with 1 day allowed", 2, j2, at(13), met(j2, 0), met(j2, 18), met(j2, 18), "latest", 1.0},
        {"at the last file", 2, j2, at(18), met(j2, 18), met(j2, 18), met(j2, 18), "nearest file", 0},
        {"after the last file", 2, j2, at(18, 1), met(j2, 18), met(j2, 18), met(j2, 18), "nearest file", 0},
        {"12 h after the last file", 2, {2004, 3}, at(6), met(j2, 18), met(j2, 18), met(j2, 18), "nearest file", 0},
        {"beyond 12 h after the last file", 2, {2004, 3}, at(6, 1), clim(), "", "", "after the archive", 0},
        {"before the first file", 2, {2003, 363}, at(23), met(d364, 0), met(d364, 0), met(d364, 0), "nearest file", 0},
        {"beyond 12 h before the first file", 2, {2003, 363}, at(11, 59), clim(), "", "", "before the archive", 0},
        {"ozone within a day", 4, d365, at(12), ozone(d364), ozone(d365), ozone(j1), "the day before, the day and the day after", 0},
        {"ozone at the year's first millisecond", 4, j1, 0, ozone(d365), ozone(j1), ozone(j2), "the day before", 0},
        {"ozone's first day", 4, d364, at(5), ozone(d364), ozone(d364), ozone(d365), "no day before", 0},
        {"ozone's last day", 4, j2, at(23), ozone(j1), ozone(j2), ozone(j2), "no day after", 0},
        {"ozone after the last day, within a day", 4, j3, at(12), ozone(j2), ozone(j2), ozone(j2), "nearest file", 0},
        {"ozone beyond a day after the last day", 4, {2004, 4}, at(1), clim(), "", "", "more than 24 h before", 0},
    };
    Archive ar(db_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The distance stays set on the archive, so it is set again for each case; otherwise the 6
        // h of one row would also hold for the rows after it. Grids default to half a day here and
        // daily ozone to a whole one.
        ASSERT_EQ(getanc_archive_set_max_distance(ar.a, c.parm == 4 ? GETANC_KIND_DAILY_OZONE : GETANC_KIND_NRT_GRID,
                                                  c.max_days > 0 ? c.max_days : (c.parm == 4 ? 1.0 : 0.5)),
                  0);
        getanc_archive_choice ch{};
        ASSERT_EQ(getanc_archive_choose(ar.a, c.parm, c.d.year, c.d.day, c.msec, &ch), 0) << getanc_archive_last_error();
        EXPECT_EQ(ch.file1, c.f1);
        EXPECT_EQ(ch.file2, c.f2);
        EXPECT_EQ(ch.file3, c.f3);
        EXPECT_EQ(ch.climatology, c.f2.empty() ? 1 : 0);
        EXPECT_NE(std::string(ch.reason).find(c.reason), std::string::npos) << ch.reason;
        if (c.f2.empty()) {
            EXPECT_EQ(std::string(ch.reason).rfind("climatology: ", 0), 0u) << ch.reason;
        }
    }
    getanc_archive_choice ch{};
    EXPECT_EQ(getanc_archive_choose(ar.a, 1, 2004, 1, 0, &ch), -1);  // no m_wind anywhere
    EXPECT_NE(std::string(getanc_archive_last_error()).find("m_wind"), std::string::npos);
    // Each of these lies just outside what is accepted: parameters run from 0 to 5, 2003 has no
    // day 366, and 86400000 ms is one past the last millisecond of a day. A negative distance is
    // refused as well.
    EXPECT_EQ(getanc_archive_choose(ar.a, 6, 2004, 1, 0, &ch), -1);
    EXPECT_EQ(getanc_archive_choose(ar.a, 2, 2003, 366, 0, &ch), -1);
    EXPECT_EQ(getanc_archive_choose(ar.a, 2, 2004, 1, 86400000, &ch), -1);
    EXPECT_EQ(getanc_archive_set_max_distance(ar.a, GETANC_KIND_NRT_GRID, -1.0), -1);
}

struct Obs {
    float lat, lon;
    int16_t year, day;
    int32_t msec;
};

// Observations over the archive's days and beyond, many of them sharing a time.
std::vector<Obs> observations(std::size_t n) {
    // The fixed seed gives the same observations in every run, so a failure can be repeated.
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> ulat(-89.0f, 89.0f), ulon(-180.0f, 180.0f);
    std::uniform_int_distribution<int> uday(0, 4), umin(0, 24 * 60 - 1), ushare(0, 3);
    // The first day lies before the archive begins, so that some observations need the nearest
    // file or the climatology.
    const Day days[5] = {{2003, 363}, {2003, 364}, {2003, 365}, {2004, 1}, {2004, 2}};
    std::vector<Obs> out;
    Obs last{0, 0, 2003, 364, 0};
    while (out.size() < n) {
        // Starts with the time of the previous observation. About one in four keeps it, which
        // gives the groups that share a time.
        Obs o{ulat(rng), ulon(rng), last.year, last.day, last.msec};
        if (ushare(rng) != 0) {  // a new time, now and then exactly at a file's
            const Day d = days[uday(rng)];
            o.year = d.year;
            o.day = d.day;
            // About a quarter of the new times fall exactly at 0, 6, 12 or 18 h, where a file's
            // time equals the observation's. The others lie 1234 ms past a full minute and so
            // never hit a file's time; the latest possible, 86341234, is still within the day.
            o.msec = ushare(rng) == 0 ? at(6 * ushare(rng)) : umin(rng) * 60000 + 1234;
        }
        out.push_back(o);
        last = o;
    }
    return out;
}

// Observations as the columns the archive's sample call takes.
struct Columns {
    std::vector<float> lat, lon;
    std::vector<int16_t> year, day;
    std::vector<int32_t> msec;
};

// Position i in every vector belongs to observation i, so the five vectors always grow together.
Columns columns(const std::vector<Obs> &obs) {
    Columns c;
    for (const Obs &o : obs) {
        c.lat.push_back(o.lat);
        c.lon.push_back(o.lon);
        c.year.push_back(o.year);
        c.day.push_back(o.day);
        c.msec.push_back(o.msec);
    }
    return c;
}

// Compares the bits, so two NaNs of the same pattern are equal, which == would deny, and 0 and -0
// differ. The tests ask for identical results, not close ones.
bool same(float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Samples 3000 observations in one call, then repeats each with a choice and a get_ancillary call
// of its own, and asks for the same bits. The log of file reads shows in addition that the single
// call works through the archive in order and does not read grids over and over.
TEST_F(ArchiveFixture, MatchupEqualsHandMadeCallsAndReadsEachGridOnce) {
    const Columns obs = columns(observations(3000));
    const std::size_t n = obs.lat.size();
    Archive ar(db_);
    for (const int parm : {2, 0, 4}) {
        SCOPED_TRACE("parameter " + std::to_string(parm));
        std::vector<float> val(n), unc(n);
        std::vector<int16_t> flag(n);
        std::vector<int32_t> ids(n);
        // The log covers the sample call alone. It is stopped before the calls made by hand, which
        // open the same files again and would spoil the counts.
        hdf_read_log::start();
        ASSERT_EQ(getanc_archive_sample(ar.a, parm, n, obs.lat.data(), obs.lon.data(), obs.year.data(), obs.day.data(),
                                        obs.msec.data(), val.data(), unc.data(), flag.data(), ids.data()),
                  0)
            << getanc_archive_last_error();
        hdf_read_log::stop();
        // The run reads each file in one stretch: observations come in time order,
        // and no file is taken up again once later ones have replaced it. (Daily
        // ozone's centred triples go a day back and forth, so ozone is not held to it.)
        std::set<std::string> done;
        std::string current;
        for (const auto &f : hdf_read_log::log().files) {
            // Reads of one file in a row count as one stretch. A file that comes up again after
            // another one has been read is already in done, and the insertion reports it.
            if (f == current) continue;
            if (!done.insert(f).second && parm != 4) ADD_FAILURE() << f << " read again after other files";
            current = f;
        }
        // And no grid more than twice: moving on by one file reads the new file
        // only (the files on both sides of the archive's gap are met twice).
        if (parm != 4) {
            EXPECT_FALSE(hdf_read_log::log().reads.empty());
            for (const auto &[grid, count] : hdf_read_log::log().reads)
                EXPECT_LE(count, 2) << grid.first << " " << grid.second;
        }
        std::vector<int32_t> tiers(n);
        // Gives the tiers of the sample call just made, so it has to come before the next one.
        ASSERT_EQ(getanc_archive_rows(ar.a, n, tiers.data(), nullptr), 0);
        std::set<std::string> chosen;
        std::size_t climatology = 0, interpolated = 0, nearest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            getanc_archive_choice ch{};
            ASSERT_EQ(getanc_archive_choose(ar.a, parm, obs.year[i], obs.day[i], obs.msec[i], &ch), 0);
            getanc_archive_choice used{};
            // The id stored with the observation leads to the choice the run used. It must name
            // the same three files as a choice made afresh for that time.
            ASSERT_EQ(getanc_archive_choice_get(ar.a, static_cast<std::size_t>(ids[i]), &used), 0);
            ASSERT_STREQ(used.file1, ch.file1);
            ASSERT_STREQ(used.file2, ch.file2);
            ASSERT_STREQ(used.file3, ch.file3);
            climatology += static_cast<std::size_t>(ch.climatology);
            interpolated += flag[i] == 0;
            for (const char *f : {ch.file1, ch.file2, ch.file3}) chosen.insert(f);
            float v = 0, u = 0;
            int16_t q = 0;
            // One point at a time and from the chosen files, this is the plain library call that
            // the sampled value has to match.
            ASSERT_EQ(get_ancillary(&obs.lat[i], &obs.lon[i], 1, obs.year[i], obs.day[i], obs.day[i], obs.msec[i],
                                    ch.file1, ch.file2, ch.file3, "", static_cast<int16_t>(parm), &v, &u, &q),
                      0);
            if (tiers[i] == GETANC_TIER_NRT_NEAREST) {
                // The nearest file's own value; its uncertainty the change from
                // the file beside it that the reason names, at that point.
                const std::string reason = ch.reason, from = "the change from ";
                ASSERT_NE(reason.find(from), std::string::npos) << reason;
                // Everything after the phrase is taken as the path, so the file's name has to be
                // the last thing in the reason.
                const std::string beside = reason.substr(reason.find(from) + from.size());
                float vb = 0, ub = 0;
                int16_t qb = 0;
                ASSERT_EQ(get_ancillary(&obs.lat[i], &obs.lon[i], 1, obs.year[i], obs.day[i], obs.day[i], obs.msec[i],
                                        beside.c_str(), beside.c_str(), beside.c_str(), "", static_cast<int16_t>(parm),
                                        &vb, &ub, &qb),
                          0);
                // Unknown where only the neighbour's corners are missing.
                u = qb == 1 && q == 0 ? std::numeric_limits<float>::quiet_NaN() : std::fabs(v - vb);
                ++nearest;
            }
            ASSERT_TRUE(same(v, val[i]) && same(u, unc[i]) && q == flag[i])
                << "observation " << i << ": " << v << " " << u << " " << q << " against " << val[i] << " " << unc[i]
                << " " << flag[i];
        }
        EXPECT_GT(nearest, 0u);  // beside the gap and the archive's ends
        for (const auto &[grid, count] : hdf_read_log::log().reads)
            EXPECT_TRUE(chosen.count(grid.first)) << grid.first << " read but not chosen";
        // At least 2700 of the 3000 must carry flag 0. Otherwise the comparison could pass on
        // default values alone, with the grids hardly tested.
        EXPECT_GT(interpolated, n * 9 / 10);  // values from the grids, not the parameter's default
        // The climatology serves more than 12 h before the archive's first grid;
        // the day before the first ozone day lies within a day of it.
        if (parm != 4) {
            // Only times before 12 h on the first of the five days are more than 12 h from the
            // nearest file. That is about a tenth of the observations, some 300, and the test asks
            // for more than 150.
            EXPECT_GT(climatology, n / 20);
        } else {
            EXPECT_EQ(climatology, 0u);
        }
        EXPECT_LT(climatology, n / 2);
    }
}

// Each run opens an archive of its own on the same index file, first one after the other and then
// in two threads at once. The results must agree bit for bit, so no state may pass from one
// archive to the other.
TEST_F(ArchiveFixture, ArchivesInTwoThreadsGiveTheValuesOfOneThread) {
    const Columns obs = columns(observations(2000));
    const std::size_t n = obs.lat.size();
    struct Out {
        std::vector<float> val, unc;
        std::vector<int16_t> flag;
        // The sample call returns 0, 1 or -1 in these tests, so -2 shows a run that never got that
        // far.
        int rc = -2;
    };
    // Writes only to the Out it is given and reads the shared observations, so two threads can run
    // it without a lock. The results are checked after both threads have ended.
    auto run = [&](int parm, Out &o) {
        Archive ar(db_);
        o.val.resize(n);
        o.unc.resize(n);
        o.flag.resize(n);
        o.rc = getanc_archive_sample(ar.a, parm, n, obs.lat.data(), obs.lon.data(), obs.year.data(), obs.day.data(),
                                     obs.msec.data(), o.val.data(), o.unc.data(), o.flag.data(), nullptr);
    };
    Out alone[2], together[2];
    run(2, alone[0]);
    run(4, alone[1]);
    std::thread t0([&] { run(2, together[0]); }), t1([&] { run(4, together[1]); });
    t0.join();
    t1.join();
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(together[k].rc, 0);
        ASSERT_EQ(alone[k].rc, 0);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(same(alone[k].val[i], together[k].val[i]) && same(alone[k].unc[i], together[k].unc[i]) &&
                        alone[k].flag[i] == together[k].flag[i])
                << "parameter " << (k ? 4 : 2) << ", observation " << i;
    }
}

TEST_F(ArchiveFixture, MoreThan32767PointsAtOneTimeAndObservationsWithoutFiles) {
    // get_ancillary takes its count as a 16-bit number, at most 32767. 40000 points at one time
    // therefore cannot be passed on in one call.
    const std::size_t n = 40000;
    std::vector<float> lat(n), lon(n), val(n), unc(n);
    std::vector<int16_t> year(n, 2004), day(n, 1), flag(n);
    std::vector<int32_t> msec(n, at(3));
    for (std::size_t i = 0; i < n; ++i) {
        lat[i] = -80.0f + 160.0f * static_cast<float>(i) / n;
        // 7919 and 40000 have no common factor, so i * 7919 modulo 40000 takes each value once and
        // the longitudes are spread without repeats. Point 1 gets 7919 / 40000 of the range, about
        // -108.1 degrees.
        lon[i] = -179.0f + 358.0f * static_cast<float>((i * 7919) % n) / n;
    }
    // One observation with an impossible time must be flagged by itself and leave the other 39999
    // as they are.
    day[n - 1] = 400;  // not a day
    Archive ar(db_);
    std::vector<std::pair<std::size_t, std::size_t>> reports;
    getanc_archive_set_progress(
        ar.a, [](void *user, size_t done, size_t total) {
            static_cast<std::vector<std::pair<std::size_t, std::size_t>> *>(user)->emplace_back(done, total);
        },
        &reports);
    // A return of 1 means that the call went through but some observations got no value; -1 would
    // mean that it failed.
    ASSERT_EQ(getanc_archive_sample(ar.a, 2, n, lat.data(), lon.data(), year.data(), day.data(), msec.data(),
                                    val.data(), unc.data(), flag.data(), nullptr),
              1);
    EXPECT_NE(std::string(getanc_archive_last_error()).find("is not a time"), std::string::npos);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(n, n));
    for (std::size_t k = 1; k < reports.size(); ++k) EXPECT_LE(reports[k - 1].first, reports[k].first);
    // Detached before the archive is sampled again, so that later calls add nothing to the list
    // just checked.
    getanc_archive_set_progress(ar.a, nullptr, nullptr);
    EXPECT_TRUE(std::isnan(val[n - 1]));
    EXPECT_EQ(flag[n - 1], -1);
    getanc_archive_choice ch{};
    ASSERT_EQ(getanc_archive_choose(ar.a, 2, 2004, 1, at(3), &ch), 0);
    // One element short, since the last observation has no value to compare with.
    std::vector<float> v(n - 1), u(n - 1);
    std::vector<int16_t> q(n - 1);
    for (std::size_t first = 0; first < n - 1; first += 10000) {
        // Blocks of 10000 stay below the 16-bit limit: 39999 points make three full blocks and one
        // of 9999.
        const auto count = static_cast<int16_t>(std::min<std::size_t>(10000, n - 1 - first));
        ASSERT_EQ(get_ancillary(&lat[first], &lon[first], count, 2004, 1, 1, at(3), ch.file1, ch.file2, ch.file3, "", 2,
                                &v[first], &u[first], &q[first]),
                  0);
    }
    for (std::size_t i = 0; i + 1 < n; ++i)
        ASSERT_TRUE(same(v[i], val[i]) && same(u[i], unc[i]) && q[i] == flag[i]) << "point " << i;

    // m_wind is nowhere: every observation flagged, the reason kept.
    ASSERT_EQ(getanc_archive_sample(ar.a, 1, 3, lat.data(), lon.data(), year.data(), day.data(), msec.data(),
                                    val.data(), unc.data(), flag.data(), nullptr),
              1);
    EXPECT_EQ(flag[0], -1);
    EXPECT_NE(std::string(getanc_archive_last_error()).find("m_wind"), std::string::npos);
}

// An hourly archive with a gap and an end, for the tiers and reasons of the
// choice: press on 1 March 2005 at 00..04 h and 08..11 h, 1000 + h*h/2 hPa
// everywhere (the 11 h file has the four corners of one cell missing); ozone
// snapshots at 00..11 h, 300 + 2h DU; a climatology (press 993 hPa in March, ozone
// 265 DU) in a folder of its own, so that one index has it and one does not.
class HourlyArchive : public testing::Test {
protected:
    // The position lies inside the cell whose corners are at latitudes 10 and 15 and longitudes
    // 2.5 and 7.5, away from all four of them.
    static constexpr float kCellLat = 12.0f, kCellLon = 5.0f;  // the cell of missing corners
    static void SetUpTestSuite() {
        // Written once and shared by the tests of the class, which put their own files and
        // databases in other places under the same temporary folder.
        tmp_ = new testsupport::TempDir;
        const fs::path met = tmp_->path() / "met", clim = tmp_->path() / "clim";
        fs::create_directories(met);
        fs::create_directories(clim);
        const auto g = grid_5deg();
        const auto lat = writer::lat_axis(g), lon = writer::lon_axis(g);
        const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
        for (int h = 0; h <= 11; ++h) {
            char name[64];
            // Hours 5, 6 and 7 get no press file, which makes the gap from 4 h to 8 h. Ozone is
            // written for every hour, so it has no gap at these times.
            if (h < 5 || h > 7) {
                // The square makes each step between files a different size: 3.5 from 3 h to 4 h,
                // 24 from 4 h to 8 h, 8.5 from 8 h to 9 h. The uncertainty of a result thus tells
                // which neighbour it was taken from.
                std::vector<float> press(n, 1000.0f + 0.5f * static_cast<float>(h * h));
                std::vector<uint8_t> qc(n, 0);
                // A distance below 5 degrees from (12, 5) leaves the rows at 10 and 15 and the
                // columns at 2.5 and 7.5, which are the four corners of the one cell. Points in
                // cells that share none of them are not affected.
                if (h == 11)
                    for (int32_t i = 0; i < g.rows; ++i)
                        for (int32_t j = 0; j < g.cols; ++j)
                            if (std::fabs(lat[i] - kCellLat) < 5.0f && std::fabs(lon[j] - kCellLon) < 5.0f)
                                qc[static_cast<std::size_t>(i) * g.cols + j] = QC_MISSING;
                std::snprintf(name, sizeof name, "met_2005060_%02d.hdf", h);
                writer::write_hdf((met / name).string(),
                                  writer::nrt_file(2, g, testsupport::snapshot(2005, 60, h), press, qc));
            }
            // Ozone rises evenly, so any two neighbouring files differ by 2 DU.
            std::vector<float> oz(n, 300.0f + 2.0f * static_cast<float>(h));
            std::snprintf(name, sizeof name, "ozone_2005060_%02d0000.hdf", h);
            writer::write_hdf((met / name).string(),
                              writer::nrt_file(4, g, testsupport::snapshot(2005, 60, h), oz, std::vector<uint8_t>(n, 0), "ERA5"));
        }
        writer::write_hdf((clim / "clim.hdf").string(),
                          writer::climatology_file(g, {2, 4}, [](int parm, int month, int32_t, int32_t) {
                              return parm == 2 ? 990.0f + static_cast<float>(month) : 262.0f + static_cast<float>(month);
                          }));
        getanc_index_stats st{};
        with_clim_ = tmp_->file("with.db");
        without_clim_ = tmp_->file("without.db");
        // Both indexes cover the same grids. Only the first also names the folder with the
        // climatology, so the pair shows what happens when the last resort is missing.
        ASSERT_EQ(index_dirs(with_clim_, {met.string(), clim.string()}, st), 0) << getanc_archive_last_error();
        ASSERT_EQ(index_dirs(without_clim_, {met.string()}, st), 0) << getanc_archive_last_error();
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
    }
    static testsupport::TempDir *tmp_;
    static std::string with_clim_, without_clim_;
};
testsupport::TempDir *HourlyArchive::tmp_ = nullptr;
std::string HourlyArchive::with_clim_, HourlyArchive::without_clim_;

// The outcome of one observation, with the reason as a copy of the text and not a pointer into the
// archive.
struct RowResult {
    float value, uncert;
    int16_t flag;
    int32_t tier;
    std::string reason;
    int rc;
};

RowResult sample_one(getanc_archive *a, int parm, float lat, float lon, int16_t day, int32_t msec) {
    RowResult r{};
    int16_t year = 2005;
    // A single observation is passed as columns of length 1, through the addresses of the scalars.
    r.rc = getanc_archive_sample(a, parm, 1, &lat, &lon, &year, &day, &msec, &r.value, &r.uncert, &r.flag, nullptr);
    int32_t id = -1;
    // Tier and reason id belong to the latest sample call on this archive, so they are fetched
    // directly after it.
    EXPECT_EQ(getanc_archive_rows(a, 1, &r.tier, &id), 0) << getanc_archive_last_error();
    const char *text = getanc_archive_reason_get(a, static_cast<std::size_t>(id));
    // A std::string must not be built from a null pointer, so a missing text is replaced by a
    // visible one.
    r.reason = text ? text : "(no reason)";
    return r;
}

TEST_F(HourlyArchive, EdgesAndGapsFollowTheMaximumDistanceWithTierAndReason) {
    struct Case {
        const char *what;
        int16_t day;
        int32_t msec;
        // Given in hours for easy reading and divided by 24 below, because the archive takes days.
        double max_hours;
        float lat, lon;
        int32_t tier;  // with the climatology; without it, a climatology row is tier none
        float value, uncert;
        int16_t flag;
        const char *reason;  // a part of the reason
    };
    // Uncertainty of a nearest value: the change from the file beside it, away
    // from the time (11 h: |1060.5 - 1050|; 00 h: |1000 - 1000.5|; 04 h:
    // |1008 - 1004.5|; 08 h: |1032 - 1040.5|; the default 1013 against 1050).
    // Between files the library's own: the two files' difference.
    const std::vector<Case> cases = {
        {"at a file", 60, at(3), 12, -40, -100, GETANC_TIER_NRT, 1004.5f, 3.5f, 0, "latest file at or before"},
        {"between files", 60, at(2, 30), 12, -40, -100, GETANC_TIER_NRT, 1003.25f, 2.5f, 0, "latest file at or before"},
        {"across the gap within 12 h", 60, at(6), 12, -40, -100, GETANC_TIER_NRT, 1020, 24, 0, "latest file"},
        {"at the last file", 60, at(11), 12, -40, -100, GETANC_TIER_NRT_NEAREST, 1060.5f, 10.5f, 0, "the time 0 h after the file"},
        {"half an hour past the end", 60, at(11, 30), 12, -40, -100, GETANC_TIER_NRT_NEAREST, 1060.5f, 10.5f, 0,
         "the time 0.5 h after the file"},
        {"12 h past the end", 60, at(23), 12, -40, -100, GETANC_TIER_NRT_NEAREST, 1060.5f, 10.5f, 0, "12 h after the file"},
        {"beyond 12 h past the end", 60, at(23, 30), 12, -40, -100, GETANC_TIER_CLIMATOLOGY, 993, 0, 0,
         "after the archive: the last near-real-time file is more than 12 h before the time"},
        {"an hour before the start", 59, at(23), 12, -40, -100, GETANC_TIER_NRT_NEAREST, 1000, 0.5f, 0,
         "the time 1 h before the file"},
        {"beyond 12 h before the start", 59, at(11), 12, -40, -100, GETANC_TIER_CLIMATOLOGY, 992, 0, 0,  // February
         "before the archive: the first near-real-time file is more than 12 h after the time"},
        {"beside the gap, after its first side", 60, at(4, 30), 1, -40, -100, GETANC_TIER_NRT_NEAREST, 1008, 3.5f, 0,
         "the time 0.5 h after the file"},
        {"beside the gap, before its far side", 60, at(7, 30), 1, -40, -100, GETANC_TIER_NRT_NEAREST, 1032, 8.5f, 0,
         "the time 0.5 h before the file"},
        {"inside the gap beyond 1 h", 60, at(6), 1, -40, -100, GETANC_TIER_CLIMATOLOGY, 993, 0, 0,
         "in a gap of 4 h between near-real-time files, both more than 1 h from the time"},
        {"the nearest file's corners missing", 60, at(11, 30), 12, kCellLat, kCellLon, GETANC_TIER_DEFAULT, 1013, 37, 1,
         "corners missing: the parameter's default"},
    };
    for (const bool clim : {true, false}) {
        Archive ar(clim ? with_clim_ : without_clim_);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (clim ? ", with the climatology" : ", without it"));
            // Set for every case, as the value of the case before would otherwise stay in force.
            ASSERT_EQ(getanc_archive_set_max_distance(ar.a, GETANC_KIND_NRT_GRID, c.max_hours / 24.0), 0);
            const RowResult r = sample_one(ar.a, 2, c.lat, c.lon, c.day, c.msec);
            EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
            // A row that would take the climatology finds none in this index. It then gets no
            // value at all: NaN, flag -1, tier none and a return of 1, with a reason that says
            // which parameter is missing. The other rows must come out the same in both indexes.
            if (!clim && c.tier == GETANC_TIER_CLIMATOLOGY) {
                EXPECT_EQ(r.rc, 1);
                EXPECT_EQ(r.tier, GETANC_TIER_NONE);
                EXPECT_EQ(r.flag, -1);
                EXPECT_TRUE(std::isnan(r.value));
                EXPECT_NE(r.reason.find("no climatology in the index holds press"), std::string::npos) << r.reason;
                continue;
            }
            EXPECT_EQ(r.rc, 0) << getanc_archive_last_error();
            EXPECT_EQ(r.tier, c.tier) << getanc_archive_tier_name(r.tier);
            EXPECT_EQ(r.flag, c.flag);
            EXPECT_NEAR(r.value, c.value, 1e-3) << r.reason;
            EXPECT_NEAR(r.uncert, c.uncert, 1e-3) << r.reason;
        }
    }
}

TEST_F(HourlyArchive, HourlyOzoneIsBracketedLikeTheMetFilesAndFollowsTheEdgeRule) {
    Archive ar(with_clim_);
    for (std::size_t k = 0; k < getanc_archive_file_count(ar.a); ++k) {
        getanc_archive_file f{};
        ASSERT_EQ(getanc_archive_file_get(ar.a, k, &f), 0);
        // The mask must be ozone alone. The climatology holds ozone together with press and is not
        // meant here.
        if (f.parms == 1u << GETANC_OZONE) {
            EXPECT_EQ(f.kind, GETANC_KIND_NRT_GRID) << f.path;
        }
    }
    struct Case {
        int16_t day;
        int32_t msec;
        int32_t tier;
        float value, uncert;
        const char *reason;
    };
    // Press has a gap at 6 h but ozone has a file there, so the row gives that file's 312 with the
    // step of 2 to the next. At 13 h the last file, 11 h, is 2 h away and gives 322. Midnight of
    // day 61 is 13 h after it, beyond the 12 h allowed for grids.
    const std::vector<Case> cases = {
        {60, at(2, 30), GETANC_TIER_NRT, 305, 2, "latest file at or before"},
        {60, at(6), GETANC_TIER_NRT, 312, 2, "latest file at or before"},
        {60, at(13), GETANC_TIER_NRT_NEAREST, 322, 2, "the time 2 h after the file"},
        {59, at(22), GETANC_TIER_NRT_NEAREST, 300, 2, "the time 2 h before the file"},
        // Beyond the grids' 12 h, not a daily file's day: the climatology (March: 265).
        {61, at(0), GETANC_TIER_CLIMATOLOGY, 265, 0, "after the archive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.day) + " " + std::to_string(c.msec));
        const RowResult r = sample_one(ar.a, GETANC_OZONE, -40, -100, c.day, c.msec);
        EXPECT_EQ(r.rc, 0) << getanc_archive_last_error();
        EXPECT_EQ(r.tier, c.tier) << r.reason;
        EXPECT_NEAR(r.value, c.value, 1e-3) << r.reason;
        EXPECT_NEAR(r.uncert, c.uncert, 1e-3) << r.reason;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    }
}

// An index written before snapshots were told from daily ozone (here by a
// scanner that calls every ozone-only file daily ozone): opened, its ozone
// snapshots are near-real-time grids and bracketed as such.
TEST_F(HourlyArchive, AnOlderIndexsOzoneSnapshotsAreGridsToo) {
    const std::string db = tmp_->file("older.db");
    const std::string met = (tmp_->path() / "met").string();
    const char *dirs[1] = {met.c_str()};
    auto as_daily = [](void *, getanc_archive_file *f) {
        if (getanc_archive_scan_file(f) != 0) return -1;
        // Changes nothing but the kind. The times stay those of a single moment, which is what
        // still tells these files from real daily ozone when the index is opened.
        if (f->parms == 1u << GETANC_OZONE) f->kind = GETANC_KIND_DAILY_OZONE;
        return 0;
    };
    getanc_index_stats st{};
    ASSERT_EQ(getanc_archive_index_with(db.c_str(), dirs, 1, &st, as_daily, nullptr), 0) << getanc_archive_last_error();
    Archive ar(db);
    std::size_t ozone = 0;
    for (std::size_t k = 0; k < getanc_archive_file_count(ar.a); ++k) {
        getanc_archive_file f{};
        ASSERT_EQ(getanc_archive_file_get(ar.a, k, &f), 0);
        if (f.parms != 1u << GETANC_OZONE) continue;
        EXPECT_EQ(f.kind, GETANC_KIND_NRT_GRID) << f.path;
        ++ozone;
    }
    // One file for each hour from 0 to 11. The count also makes sure that the loop did look at
    // some files.
    EXPECT_EQ(ozone, 12u);
    const RowResult r = sample_one(ar.a, GETANC_OZONE, -40, -100, 60, at(2, 30));
    EXPECT_EQ(r.tier, GETANC_TIER_NRT) << r.reason;
    EXPECT_NEAR(r.value, 305.0f, 1e-3);
    EXPECT_NE(r.reason.find("near-real-time: the latest file at or before"), std::string::npos) << r.reason;
}

// A file gone since it was indexed stops the run, named with the hint to index
// again (the stale index's rule). An archive of one file: its nearest value
// has no file beside it, so the uncertainty is unknown (NaN), never 0.
TEST_F(HourlyArchive, AFileGoneAndAFileAloneSayWhy) {
    // Works on copies in a folder of its own, because a file is removed below and the other tests
    // still need the shared ones.
    const fs::path dir = tmp_->path() / "few";
    fs::create_directories(dir);
    for (const char *name : {"met_2005060_03.hdf", "met_2005060_04.hdf"})
        fs::copy_file(tmp_->path() / "met" / name, dir / name);
    const std::string db = tmp_->file("few.db");
    getanc_index_stats st{};
    ASSERT_EQ(index_dirs(db, {dir.string()}, st), 0) << getanc_archive_last_error();
    // Removed after the index was made, so the index still lists it.
    fs::remove(dir / "met_2005060_04.hdf");
    {
        Archive ar(db);
        float lat = -40, lon = -100, value = 0, uncert = 0;
        int16_t year = 2005, day = 60, flag = 0;
        // The 4 h file is the nearest to 5 h. The run must stop when it finds it gone and not
        // quietly use the 3 h file in its place.
        int32_t msec = at(5);
        EXPECT_EQ(getanc_archive_sample(ar.a, 2, 1, &lat, &lon, &year, &day, &msec, &value, &uncert, &flag, nullptr), -1);
        EXPECT_NE(std::string(getanc_archive_last_error())
                      .find((dir / "met_2005060_04.hdf").string() + " is gone since it was indexed; run getanc index"),
                  std::string::npos)
            << getanc_archive_last_error();
    }
    // Indexing again drops the missing file, so that the archive now holds the 3 h file alone.
    ASSERT_EQ(index_dirs(db, {dir.string()}, st), 0) << getanc_archive_last_error();
    Archive ar(db);
    const RowResult alone = sample_one(ar.a, 2, -40, -100, 60, at(5));
    EXPECT_EQ(alone.rc, 0) << getanc_archive_last_error();
    EXPECT_EQ(alone.tier, GETANC_TIER_NRT_NEAREST);
    // 1000 + 3 * 3 / 2 = 1004.5, taken from 2 h before the time.
    EXPECT_NEAR(alone.value, 1004.5f, 1e-3);
    EXPECT_TRUE(std::isnan(alone.uncert)) << alone.uncert;
    EXPECT_NE(alone.reason.find("uncertainty: unknown (no file beside it); the time 2 h after the file"),
              std::string::npos)
        << alone.reason;
}

// An archive in memory (GETANC_ARCHIVE_MEMORY) over a list of files.
struct MemoryArchive {
    // Opened by the initializer, before the constructor's body tests the result, so an object that
    // exists holds a usable archive. The destructor closes it, which means that it must have one
    // owner, like Archive.
    getanc_archive *a = getanc_archive_open(GETANC_ARCHIVE_MEMORY);
    MemoryArchive() {
        if (a == nullptr) throw std::runtime_error(getanc_archive_last_error());
    }
    ~MemoryArchive() { getanc_archive_close(a); }
    // Adds the whole list or nothing: a refusal leaves the archive as it was. Without a scanner,
    // the archive reads the files by its own scan.
    int add(const std::vector<std::string> &paths, getanc_archive_scan_fn scan = nullptr, void *user = nullptr) {
        std::vector<const char *> p;
        for (const auto &s : paths) p.push_back(s.c_str());
        return getanc_archive_add_files(a, p.data(), p.size(), scan, user);
    }
};

// The regular files under a folder, in no particular order.
std::vector<std::string> files_under(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
}

// Everything a sample call gives per observation: value, uncertainty, flag,
// tier, reason, the files chosen and the record of their choice.
struct Sampled {
    // Stays at -2, which the sample call does not return in these tests, until the call has been
    // made.
    int rc = -2;
    std::vector<float> val, unc;
    std::vector<int16_t> flag;
    std::vector<int32_t> tier;
    std::vector<std::string> reason, files, choice;
};

// Collects everything about a sample call in one place so that two archives can be compared. The
// reasons and file names are copied into strings, which stay valid when the archive is sampled
// again or closed.
Sampled sample_all(getanc_archive *a, int parm, const Columns &obs) {
    const std::size_t n = obs.lat.size();
    Sampled s;
    s.val.resize(n);
    s.unc.resize(n);
    s.flag.resize(n);
    s.tier.resize(n);
    std::vector<int32_t> ids(n), reason_ids(n);
    s.rc = getanc_archive_sample(a, parm, n, obs.lat.data(), obs.lon.data(), obs.year.data(), obs.day.data(),
                                 obs.msec.data(), s.val.data(), s.unc.data(), s.flag.data(), ids.data());
    // Refers to the sample call just above, so no other one may come between them.
    EXPECT_EQ(getanc_archive_rows(a, n, s.tier.data(), reason_ids.data()), 0) << getanc_archive_last_error();
    for (std::size_t i = 0; i < n; ++i) {
        const char *r = getanc_archive_reason_get(a, static_cast<std::size_t>(reason_ids[i]));
        s.reason.push_back(r ? r : "(none)");
        getanc_archive_choice c{};
        // An observation without a choice has a negative id, which must not be used as an index. A
        // fixed text takes its place, so that the vectors keep one entry for each observation.
        if (ids[i] >= 0 && getanc_archive_choice_get(a, static_cast<std::size_t>(ids[i]), &c) == 0) {
            // Joins the three names and marks the climatology, so that one comparison covers the
            // whole choice.
            s.files.push_back(std::string(c.file1) + ";" + c.file2 + ";" + c.file3 + (c.climatology ? ";clim" : ""));
            s.choice.push_back(c.reason);
        } else {
            s.files.push_back("(no choice)");
            s.choice.push_back("");
        }
    }
    return s;
}

// The fatal checks return from this function alone, so a mismatch ends the comparison at the first
// differing row and the calling test goes on. The sizes are compared first, because the loop reads
// both results at the same positions.
void expect_same_rows(const Sampled &want, const Sampled &got) {
    EXPECT_EQ(got.rc, want.rc);
    ASSERT_EQ(got.val.size(), want.val.size());
    for (std::size_t i = 0; i < want.val.size(); ++i) {
        ASSERT_TRUE(same(got.val[i], want.val[i]) && same(got.unc[i], want.unc[i]) && got.flag[i] == want.flag[i])
            << "observation " << i << ": " << got.val[i] << " " << got.unc[i] << " " << got.flag[i] << " against "
            << want.val[i] << " " << want.unc[i] << " " << want.flag[i];
        ASSERT_EQ(got.tier[i], want.tier[i]) << "observation " << i;
        ASSERT_EQ(got.reason[i], want.reason[i]) << "observation " << i;
        ASSERT_EQ(got.files[i], want.files[i]) << "observation " << i;
        ASSERT_EQ(got.choice[i], want.choice[i]) << "observation " << i;
    }
}

// The files of the folder handed over in two lists, in another order than the
// walk's, give what the index of the folder gives: the same records, and for
// every parameter (held or not) and two maximum distances the same values,
// uncertainties, flags, tiers, reasons and choices, row by row.
TEST_F(ArchiveFixture, AnArchiveInMemoryOfTheFolderSamplesAsItsIndex) {
    std::vector<std::string> usable;
    for (const auto &p : files_under(dir_)) {
        // The text file and the cut file are left out, because a single unusable file would make
        // the archive refuse the whole list.
        const std::string name = fs::path(p).filename().string();
        if (name != "README.txt" && name != "met_2004003_00.hdf") usable.push_back(p);
    }
    // Sorted from last to first, so the files are handed over with the latest ones leading.
    std::sort(usable.rbegin(), usable.rend());
    ASSERT_GT(usable.size(), 10u);
    MemoryArchive mem;
    // Two calls, to show that files added later take their places among the earlier ones. The
    // folder has 19 usable files, which are split into 9 and 10.
    const std::size_t half = usable.size() / 2;
    ASSERT_EQ(mem.add({usable.begin(), usable.begin() + static_cast<std::ptrdiff_t>(half)}), 0)
        << getanc_archive_last_error();
    ASSERT_EQ(mem.add({usable.begin() + static_cast<std::ptrdiff_t>(half), usable.end()}), 0)
        << getanc_archive_last_error();
    Archive disk(db_);
    // The index also lists the two files it could not use.
    ASSERT_EQ(getanc_archive_file_count(mem.a), usable.size());
    ASSERT_EQ(getanc_archive_file_count(disk.a), usable.size() + 2);
    // Position in the archive in memory. It moves on only at usable files of the index, so the
    // comparison also requires both archives to list their files in the same order, whatever order
    // they were added in.
    std::size_t k = 0;
    for (std::size_t d = 0; d < getanc_archive_file_count(disk.a); ++d) {
        getanc_archive_file w{}, g{};
        ASSERT_EQ(getanc_archive_file_get(disk.a, d, &w), 0);
        if (w.kind == GETANC_KIND_UNREADABLE) continue;
        ASSERT_EQ(getanc_archive_file_get(mem.a, k++, &g), 0);
        SCOPED_TRACE(w.path);
        EXPECT_STREQ(g.path, w.path);
        EXPECT_EQ(g.kind, w.kind);
        EXPECT_EQ(g.parms, w.parms);
        EXPECT_EQ(g.start_jd, w.start_jd);
        EXPECT_EQ(g.end_jd, w.end_jd);
        EXPECT_EQ(g.size, w.size);
        EXPECT_EQ(g.mtime_ns, w.mtime_ns);
        EXPECT_EQ(g.device, w.device);
        EXPECT_EQ(g.inode, w.inode);
        EXPECT_STREQ(g.sha256, w.sha256);
        EXPECT_STREQ(g.data_source, w.data_source);
    }
    const Columns obs = columns(observations(3000));
    std::set<int32_t> tiers;
    // With 12 h the gap of 2 January is bridged. With 2 h most times have no file on both sides
    // within reach, which brings in the nearest files and the climatology.
    for (const double max_hours : {12.0, 2.0}) {
        for (getanc_archive *a : {mem.a, disk.a})
            ASSERT_EQ(getanc_archive_set_max_distance(a, GETANC_KIND_NRT_GRID, max_hours / 24.0), 0);
        for (int parm = 0; parm < 6; ++parm) {
            SCOPED_TRACE("parameter " + std::to_string(parm) + ", " + std::to_string(max_hours) + " h");
            const Sampled want = sample_all(disk.a, parm, obs), got = sample_all(mem.a, parm, obs);
            expect_same_rows(want, got);
            tiers.insert(want.tier.begin(), want.tier.end());
            // The choice without a grid agrees too.
            for (std::size_t i = 0; i < obs.lat.size(); i += 97) {
                getanc_archive_choice cw{}, cg{};
                int32_t tw = -1, tg = -1;
                const int rw = getanc_archive_choose_row(disk.a, parm, obs.year[i], obs.day[i], obs.msec[i], &cw, &tw);
                // Copied now, because the next call may put another message in its place.
                const std::string ew = getanc_archive_last_error();
                const int rg = getanc_archive_choose_row(mem.a, parm, obs.year[i], obs.day[i], obs.msec[i], &cg, &tg);
                ASSERT_EQ(rg, rw);
                if (rw != 0) {
                    EXPECT_EQ(std::string(getanc_archive_last_error()), ew);
                    continue;
                }
                EXPECT_EQ(tg, tw);
                EXPECT_STREQ(cg.reason, cw.reason);
                EXPECT_STREQ(cg.file1, cw.file1);
            }
        }
    }
    // The rows met every source: files around the time, the nearest one, the
    // climatology, and nothing (the default in place of missing corners: below).
    for (const int32_t t : {GETANC_TIER_NONE, GETANC_TIER_NRT, GETANC_TIER_NRT_NEAREST, GETANC_TIER_CLIMATOLOGY})
        EXPECT_TRUE(tiers.count(t)) << getanc_archive_tier_name(t);
}

// What cannot be added fails the whole call with the file named, and the
// archive goes on as before: the files it has, the value it gives.
TEST_F(ArchiveFixture, AnArchiveInMemoryRefusesBadFilesByNameAndStaysAsItWas) {
    MemoryArchive mem;
    const std::vector<std::string> first = {met({2004, 1}, 0), met({2004, 1}, 6), clim()};
    ASSERT_EQ(mem.add(first), 0) << getanc_archive_last_error();
    // Samples press halfway between the 0 h and 6 h files, so the value depends on both. The flag
    // starts at -1, so finding 0 shows that the call wrote it.
    auto value_at_3h = [&] {
        float lat = 10, lon = 20, v = 0, u = 0;
        int16_t year = 2004, day = 1, q = -1;
        int32_t msec = at(3);
        EXPECT_EQ(getanc_archive_sample(mem.a, 2, 1, &lat, &lon, &year, &day, &msec, &v, &u, &q, nullptr), 0)
            << getanc_archive_last_error();
        EXPECT_EQ(q, 0);
        return v;
    };
    const float before = value_at_3h();
    const fs::path link = tmp_->path() / "another_name.hdf";
    // A link left there would make the next line fail; removing one that does not exist is no
    // error.
    fs::remove(link);
    // A hard link is a second name for the same file, with the same device and inode. Comparing
    // paths alone would not find that it has been added already.
    fs::create_hard_link(met({2004, 1}, 0), link);
    // Leads through the ozone folder and back up to a file already added: a different text for the
    // same path.
    const std::string roundabout = (dir_ / "ozone" / ".." / "met" / met_name({2004, 1}, 6)).string();
    // No file is ever written for 3 h, but its folder does exist, unlike that of the second case.
    const std::string missing = (dir_ / "met" / "met_2004001_03.hdf").string();
    const std::string readme = (dir_ / "README.txt").string();
    const std::string cut = met({2004, 3}, 0);
    struct Case {
        const char *what;
        std::vector<std::string> paths;
        std::string named;    // the file the message names
        std::string message;  // a part of the message
    };
    // A list fails through any one of its files, and the message names that one. In the last case
    // the first file is good, and it must be dropped again together with the bad one.
    const std::vector<Case> cases = {
        {"missing", {missing}, missing, ": cannot be added: No such file or directory"},
        {"in a folder that is missing", {(dir_ / "nothing" / "x.hdf").string()}, "x.hdf", ": cannot be added: "},
        {"damaged (cut short)", {cut}, cut, ": truncated: "},
        {"of no kind known", {readme}, readme, ": not an HDF4 file"},
        {"a folder", {(dir_ / "met").string()}, (dir_ / "met").string(), ": not a regular file"},
        {"already added", {met({2004, 1}, 6)}, met({2004, 1}, 6), " is already in the archive"},
        {"already added, by another path", {roundabout}, roundabout, " is already in the archive"},
        {"already added, by a hard link", {link.string()}, link.string(),
         " is the same file as " + met({2004, 1}, 0) + ", already in the archive"},
        {"given twice", {met({2004, 1}, 12), met({2004, 1}, 12)}, met({2004, 1}, 12), " is given twice"},
        {"a good file, then a bad one", {met({2004, 1}, 12), readme}, readme, ": not an HDF4 file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mem.add(c.paths), -1);
        const std::string error = getanc_archive_last_error();
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // The count is the same and so is the value, which shows that neither the list of files
        // nor the grids in use were touched.
        EXPECT_EQ(getanc_archive_file_count(mem.a), first.size());
        EXPECT_TRUE(same(value_at_3h(), before));
    }
    // Nothing of a refused call was kept: its good file is added now.
    ASSERT_EQ(mem.add({met({2004, 1}, 12)}), 0) << getanc_archive_last_error();
    EXPECT_EQ(getanc_archive_file_count(mem.a), first.size() + 1);
    // An index on disk takes files from its folders only.
    Archive disk(db_);
    // Even an empty list is refused here, although an archive in memory accepts one. What matters
    // is the kind of archive, not the number of files.
    EXPECT_EQ(getanc_archive_add_files(disk.a, nullptr, 0, nullptr, nullptr), -1);
    EXPECT_NE(std::string(getanc_archive_last_error()).find("getanc index"), std::string::npos)
        << getanc_archive_last_error();
}

// A caller's scanner (one reading in another process, say) reads the files as it
// reads them for an index; what it cannot read or calls unusable fails the call.
TEST_F(ArchiveFixture, AnArchiveInMemoryReadsThroughACallersScanner) {
    struct Seen {
        std::vector<std::string> paths;
        std::string refuse;  // the file the scanner does not read
        int result = 0;      // what it then returns
    };
    const getanc_archive_scan_fn scan = [](void *user, getanc_archive_file *f) {
        auto &s = *static_cast<Seen *>(user);
        // Recorded before the decision, so the list shows every file the scanner was asked about.
        s.paths.push_back(f->path);
        if (s.refuse != f->path) return getanc_archive_scan_file(f);
        // A result other than 0 is passed on as it is. With 0 the file counts as read but is
        // marked unreadable, so both ways of not getting a file are tested.
        if (s.result != 0) return s.result;
        f->kind = GETANC_KIND_UNREADABLE;
        f->error = "reading it failed (signal 11)";
        return 0;
    };
    const std::vector<std::string> list = {met({2004, 1}, 0), met({2004, 1}, 6), ozone({2004, 1})};
    struct Case {
        const char *what;
        int result;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"unusable", 0, ": reading it failed (signal 11)"},
        {"to be read later", GETANC_ARCHIVE_SCAN_LATER, ": could not be read now"},
        {"failed", -1, " failed; the archive is left as it was"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryArchive mem;
        // The middle file of the three is refused, so the first has already been read well and has
        // to be given up again.
        Seen seen{{}, list[1], c.result};
        EXPECT_EQ(mem.add(list, scan, &seen), -1);
        EXPECT_NE(std::string(getanc_archive_last_error()).find(list[1] + c.message), std::string::npos)
            << getanc_archive_last_error();
        EXPECT_EQ(getanc_archive_file_count(mem.a), 0u);
    }
    MemoryArchive mem, own;
    Seen seen;
    ASSERT_EQ(mem.add(list, scan, &seen), 0) << getanc_archive_last_error();
    ASSERT_EQ(own.add(list), 0) << getanc_archive_last_error();
    // Each file was offered to the scanner once, in the order of the list.
    EXPECT_EQ(seen.paths, list);
    const Columns obs = columns(observations(500));
    for (const int parm : {2, 4}) expect_same_rows(sample_all(own.a, parm, obs), sample_all(mem.a, parm, obs));
}

// The hourly files with their gap, hourly ozone and the cell of missing
// corners, handed over as a list: the rows of their index, at every 20 minutes
// across the archive, its edges and beyond, for two maximum distances.
TEST_F(HourlyArchive, AnArchiveInMemoryOfTheFilesSamplesAsTheirIndex) {
    // The climatology comes first and the grids follow in the order in which the folder lists
    // them, so the order of adding follows no time.
    std::vector<std::string> list = files_under(tmp_->path() / "clim");
    for (const auto &p : files_under(tmp_->path() / "met")) list.push_back(p);
    MemoryArchive mem;
    ASSERT_EQ(mem.add(list), 0) << getanc_archive_last_error();
    Archive disk(with_clim_);
    ASSERT_EQ(getanc_archive_file_count(mem.a), getanc_archive_file_count(disk.a));
    Columns obs;
    // Three days at 72 times each and two places make 432 observations. The first place has values
    // in each file; the second lies in the cell whose corners are missing at 11 h, which brings in
    // the default.
    for (int16_t day = 59; day <= 61; ++day)
        for (int32_t m = 0; m < 24 * 60; m += 20)
            for (const auto &[lat, lon] : {std::pair{-40.0f, -100.0f}, std::pair{kCellLat, kCellLon}}) {
                obs.lat.push_back(lat);
                obs.lon.push_back(lon);
                obs.year.push_back(2005);
                obs.day.push_back(day);
                obs.msec.push_back(m * 60000);
            }
    std::set<int32_t> tiers;
    for (const double max_hours : {12.0, 1.0}) {
        for (getanc_archive *a : {mem.a, disk.a})
            ASSERT_EQ(getanc_archive_set_max_distance(a, GETANC_KIND_NRT_GRID, max_hours / 24.0), 0);
        for (const int parm : {GETANC_PRESS, GETANC_OZONE}) {
            SCOPED_TRACE("parameter " + std::to_string(parm) + ", " + std::to_string(max_hours) + " h");
            const Sampled want = sample_all(disk.a, parm, obs);
            expect_same_rows(want, sample_all(mem.a, parm, obs));
            tiers.insert(want.tier.begin(), want.tier.end());
        }
    }
    for (const int32_t t : {GETANC_TIER_NRT, GETANC_TIER_NRT_NEAREST, GETANC_TIER_CLIMATOLOGY, GETANC_TIER_DEFAULT})
        EXPECT_TRUE(tiers.count(t)) << getanc_archive_tier_name(t);
}

// A file changed after it was added is read again or refused, and a file gone
// is refused, by the rule of an index on disk: the same values after a re-read,
// the same refusals, worded for an archive in memory.
TEST(ArchiveInMemory, AFileChangedSinceItWasAddedFollowsTheStaleRuleOfAnIndex) {
    testsupport::TempDir tmp;
    // Whole messages with the path in them are compared below, so the path is first freed of links
    // in the temporary folder's name.
    const fs::path dir = fs::canonical(tmp.path()) / "met";
    fs::create_directories(dir);
    const std::string f0 = (dir / met_name({2004, 1}, 0)).string(), f6 = (dir / met_name({2004, 1}, 6)).string();
    write_met(f0, {2004, 1}, 0, 0.0f);
    write_met(f6, {2004, 1}, 6, 0.0f);
    const std::string db = tmp.file("index.db");
    getanc_index_stats st{};
    ASSERT_EQ(index_dirs(db, {dir.string()}, st), 0) << getanc_archive_last_error();
    Archive disk(db);
    MemoryArchive mem;
    ASSERT_EQ(mem.add({f0, f6}), 0) << getanc_archive_last_error();
    Columns obs;
    for (int k = 0; k < 40; ++k) {
        obs.lat.push_back(-80.0f + 4.0f * static_cast<float>(k));
        obs.lon.push_back(-170.0f + 8.5f * static_cast<float>(k));
        obs.year.push_back(2004);
        obs.day.push_back(1);
        // The hours run from 0 to 11 with changing minutes, so k = 39 falls at 3:33. The first
        // half of these hours lies between the two files, the second at or after the later one.
        obs.msec.push_back(at(k % 12, 7 * k % 60));
    }
    const Sampled first = sample_all(mem.a, 2, obs);
    ASSERT_EQ(first.rc, 0) << getanc_archive_last_error();
    expect_same_rows(sample_all(disk.a, 2, obs), first);

    // Each value rises by 50, so data from before and after the change cannot be confused. The
    // time is moved on too, so that the rewrite is noticed.
    write_met(f6, {2004, 1}, 6, 50.0f);
    bump_mtime(f6);
    for (getanc_archive *a : {disk.a, mem.a}) ASSERT_EQ(getanc_archive_set_stale(a, GETANC_STALE_REFUSE), 0);
    // Both archives have already sampled this file, so the refusal shows that they look at the
    // file on disk again and do not rely on what they have read.
    EXPECT_EQ(sample_all(disk.a, 2, obs).rc, -1);
    EXPECT_NE(std::string(getanc_archive_last_error()).find(f6 + " changed since it was indexed"), std::string::npos);
    EXPECT_EQ(sample_all(mem.a, 2, obs).rc, -1);
    EXPECT_EQ(std::string(getanc_archive_last_error()), f6 + " changed since it was added to the archive");
    // The choice compares a parameter's files with the disk on its first call (z_wind's here).
    getanc_archive_choice ch{};
    EXPECT_EQ(getanc_archive_choose(mem.a, 0, 2004, 1, at(3), &ch), -1);
    EXPECT_EQ(std::string(getanc_archive_last_error()), f6 + " changed since it was added to the archive");

    for (getanc_archive *a : {disk.a, mem.a}) ASSERT_EQ(getanc_archive_set_stale(a, GETANC_STALE_RESCAN), 0);
    // The same archive is sampled without adding the file again, so the new values can come only
    // from its own second reading.
    const Sampled again = sample_all(mem.a, 2, obs);
    ASSERT_EQ(again.rc, 0) << getanc_archive_last_error();
    expect_same_rows(sample_all(disk.a, 2, obs), again);
    // The file read again: its new values (50 more) served after 0 h, none of
    // the grids the archive held before.
    std::size_t moved = 0;
    // Counts the values that rose by more than 1. From 6 h on the whole 50 arrives, at 3 h half of
    // it, and at exactly 0 h nothing, as that file did not change. More than 20 of the 40 have to
    // move.
    for (std::size_t i = 0; i < obs.lat.size(); ++i) moved += again.val[i] > first.val[i] + 1.0f;
    EXPECT_GT(moved, obs.lat.size() / 2);

    // The archive is still set to read changed files again, but a file that is gone leaves nothing
    // to read, so the call is refused under this setting too.
    fs::remove(f0);
    EXPECT_EQ(sample_all(mem.a, 2, obs).rc, -1);
    EXPECT_EQ(std::string(getanc_archive_last_error()), f0 + " is gone since it was added to the archive");
}

}  // namespace
