// An index that no longer matches the disk: a file rewritten with another time
// (read again, or refused on request), a file moved away (named with the hint),
// a folder of an earlier run that is gone (its files dropped), and two files for
// one time (listed by --stats, chosen by the rule, the other named).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "command_run.hpp"
#include "getanc_archive.h"
#include "test_support.hpp"
#include "writer.hpp"

#ifndef GETANC_COMMAND
#error "GETANC_COMMAND must name the built getanc command"
#endif

namespace fs = std::filesystem;

namespace {

using Outcome = testsupport::CommandOutcome;

Outcome run(const testsupport::TempDir &tmp, const std::vector<std::string> &args) {
    return testsupport::run_command(tmp, GETANC_COMMAND, args);
}

// An hourly press file of day 100 of 2004 at `hour`, every value `base` plus a
// pattern, with the data source given.
void write_press(const std::string &path, int hour, float base, const std::string &source = "") {
    const auto g = grid_10deg();
    const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = base + static_cast<float>(k % 11);
    writer::TimeRange t;
    t.start_day = t.end_day = 100;
    t.start_msec = t.end_msec = hour * 3600000;
    writer::write_hdf(path, writer::nrt_file(2, g, t, v, std::vector<uint8_t>(n, 0), source));
}

std::string hourly(const std::string &dir, int hour) {
    char name[32];
    std::snprintf(name, sizeof name, "/press_%02d.hdf", hour);
    return dir + name;
}

// Files at 0 to 5 h, each hour's values 1000 + 10 * hour.
std::string write_hours(const testsupport::TempDir &tmp, const std::string &folder) {
    const std::string dir = fs::canonical(tmp.path()).string() + "/" + folder;
    fs::create_directories(dir);
    for (int h = 0; h <= 5; ++h) write_press(hourly(dir, h), h, 1000.0f + 10.0f * static_cast<float>(h));
    return dir;
}

std::string points(const testsupport::TempDir &tmp, const std::vector<std::string> &times) {
    std::string csv = "id,lat,lon,time\n";
    for (std::size_t k = 0; k < times.size(); ++k) csv += "r" + std::to_string(k) + ",5,5," + times[k] + "\n";
    const std::string p = tmp.file("obs.csv");
    std::ofstream(p) << csv;
    return p;
}

TEST(StaleIndex, AFileRewrittenWithAnotherTimeIsReadAgainOrRefused) {
    testsupport::TempDir tmp;
    const std::string dir = write_hours(tmp, "anc"), db = tmp.file("i.db");
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    const std::string obs = points(tmp, {"2004-04-09T02:30:00Z", "2004-04-09T05:30:00Z"});
    // The 2 h file now holds 7 h: the index still says 2 h.
    const std::string moved = hourly(dir, 2);
    write_press(moved + ".new", 7, 2000.0f);
    fs::rename(moved + ".new", moved);

    Outcome refused = run(tmp, {"matchup", "--db", db, "--points", obs, "--parm", "press", "--stale", "refuse",
                                "--no-isolation"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(moved + " changed since it was indexed; run getanc index " + dir), std::string::npos)
        << refused.err;
    EXPECT_TRUE(refused.out.empty());

    // Read again by default: the same values as an index made afresh.
    Outcome again = run(tmp, {"matchup", "--db", db, "--points", obs, "--parm", "press", "--provenance",
                              "--no-isolation"});
    ASSERT_EQ(again.status, 0) << again.err;
    const std::string fresh_db = tmp.file("fresh.db");
    ASSERT_EQ(run(tmp, {"index", dir, "--db", fresh_db}).status, 0);
    Outcome fresh = run(tmp, {"matchup", "--db", fresh_db, "--points", obs, "--parm", "press", "--provenance",
                              "--no-isolation"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(again.out, fresh.out);
    // 2:30 lies between 1 h and 3 h now; 5:30 between 5 h and the file that moved to 7 h.
    EXPECT_NE(again.out.find(hourly(dir, 1) + ";" + hourly(dir, 3)), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(hourly(dir, 5) + ";" + moved), std::string::npos) << again.out;

    // The archive interface: refused on request, read again by default.
    getanc_archive *a = getanc_archive_open(db.c_str());
    ASSERT_NE(a, nullptr);
    write_press(moved + ".new", 8, 2000.0f);
    fs::rename(moved + ".new", moved);
    getanc_archive_choice c{};
    ASSERT_EQ(getanc_archive_set_stale(a, GETANC_STALE_REFUSE), 0);
    EXPECT_EQ(getanc_archive_choose(a, GETANC_PRESS, 2004, 100, 7 * 3600000 + 1800000, &c), -1);
    EXPECT_NE(std::string(getanc_archive_last_error()).find(moved + " changed since it was indexed"), std::string::npos);
    EXPECT_EQ(getanc_archive_set_stale(a, 7), -1);
    ASSERT_EQ(getanc_archive_set_stale(a, GETANC_STALE_RESCAN), 0);
    ASSERT_EQ(getanc_archive_choose(a, GETANC_PRESS, 2004, 100, 7 * 3600000 + 1800000, &c), 0)
        << getanc_archive_last_error();
    EXPECT_EQ(std::string(c.file1), hourly(dir, 5));
    EXPECT_EQ(std::string(c.file2), moved);  // at 8 h now
    getanc_archive_close(a);
}

TEST(StaleIndex, AMovedFileIsNamedWithTheHintAndAFolderGoneIsDropped) {
    testsupport::TempDir tmp;
    const std::string dir = write_hours(tmp, "anc"), db = tmp.file("i.db");
    const std::string other = fs::canonical(tmp.path()).string() + "/later";
    fs::create_directories(other);
    write_press(other + "/press_09.hdf", 9, 1090.0f);
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    ASSERT_EQ(run(tmp, {"index", other, "--db", db}).status, 0);

    // A file moved away: named, with the folder to index again.
    fs::rename(hourly(dir, 3), tmp.file("press_03.hdf"));
    const std::string obs = points(tmp, {"2004-04-09T02:30:00Z"});
    Outcome r = run(tmp, {"matchup", "--db", db, "--points", obs, "--parm", "press", "--no-isolation"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(hourly(dir, 3) + " is gone since it was indexed; run getanc index " + dir), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("SDstart"), std::string::npos) << r.err;

    // The second folder renamed: the next run of the first drops its files.
    fs::rename(other, other + "-old");
    r = run(tmp, {"index", dir, "--db", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("2 removed"), std::string::npos) << r.err;  // press_03 and press_09
    r = run(tmp, {"index", "--db", db, "--list"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("press_09.hdf"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("press_03.hdf"), std::string::npos) << r.out;
    // A folder still there stays indexed when another is named.
    fs::create_directories(tmp.file("empty"));
    ASSERT_EQ(run(tmp, {"index", tmp.file("empty"), "--db", db}).status, 0);
    r = run(tmp, {"index", "--db", db, "--list"});
    EXPECT_NE(r.out.find(hourly(dir, 4)), std::string::npos) << r.out;
}

// An index of the version before identities and checksums (no such columns, no
// table of folders): read as it is, and brought up to date by the next run, which
// reads every file once more for its identity and checksum.
TEST(StaleIndex, AnIndexWithoutIdentitiesIsReadAndCompletedByTheNextRun) {
    testsupport::TempDir tmp;
    const std::string dir = write_hours(tmp, "anc"), db = tmp.file("i.db");
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "ALTER TABLE files DROP COLUMN device; ALTER TABLE files DROP COLUMN inode;"
                           " ALTER TABLE files DROP COLUMN sha256; DROP TABLE folders;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(h);
    sqlite3_close(h);

    getanc_archive *a = getanc_archive_open(db.c_str());
    ASSERT_NE(a, nullptr) << getanc_archive_last_error();
    ASSERT_EQ(getanc_archive_file_count(a), 6u);
    getanc_archive_file f{};
    ASSERT_EQ(getanc_archive_file_get(a, 0, &f), 0);
    EXPECT_STREQ(f.sha256, "");
    getanc_archive_choice c{};
    EXPECT_EQ(getanc_archive_choose(a, GETANC_PRESS, 2004, 100, 2 * 3600000, &c), 0) << getanc_archive_last_error();
    getanc_archive_close(a);

    Outcome r = run(tmp, {"index", dir, "--db", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("6 files: 6 read"), std::string::npos) << r.err;
    r = run(tmp, {"index", dir, "--db", db});
    EXPECT_NE(r.err.find("6 files: 0 read (0 of them unreadable), 6 unchanged"), std::string::npos) << r.err;
    a = getanc_archive_open(db.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(getanc_archive_file_get(a, 0, &f), 0);
    EXPECT_EQ(std::string(f.sha256).size(), 64u);
    EXPECT_NE(f.inode, 0);
    getanc_archive_close(a);
}

// Two files for 2 h in one folder, by the rule: a final data source before a
// provisional one, then the newer file, then the smaller path.
TEST(StaleIndex, TwoFilesForOneTimeAreListedAndChosenByTheRule) {
    struct Case {
        const char *name;
        std::string source_a, source_b;
        int age_a, age_b;  // seconds before now
        bool a_wins;
    };
    const Case cases[] = {
        {"newer wins", "", "", 100, 10, false},
        {"newer wins either way", "", "", 10, 100, true},
        {"final before a newer provisional", "reanalysis final", "reanalysis provisional", 100, 10, true},
        {"tier of one file alone: newer wins", "reanalysis final", "", 100, 10, false},
        {"same time: the smaller path", "", "", 50, 50, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        testsupport::TempDir tmp;
        const std::string dir = write_hours(tmp, "anc"), db = tmp.file("i.db");
        const std::string a = dir + "/dup_a.hdf", b = dir + "/dup_b.hdf";
        fs::remove(hourly(dir, 2));
        write_press(a, 2, 920.0f, k.source_a);
        write_press(b, 2, 960.0f, k.source_b);
        const auto now = fs::file_time_type::clock::now();
        fs::last_write_time(a, now - std::chrono::seconds(k.age_a));
        fs::last_write_time(b, k.age_a == k.age_b ? fs::last_write_time(a) : now - std::chrono::seconds(k.age_b));
        ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
        const std::string used = k.a_wins ? a : b, unused = k.a_wins ? b : a;

        Outcome st = run(tmp, {"index", "--db", db, "--stats"});
        ASSERT_EQ(st.status, 0);
        EXPECT_NE(st.out.find("  2 files for 2004-04-09T02:00:00.000Z: " + a + (k.a_wins ? " (used), " : " (not used), ") +
                              b + (k.a_wins ? " (not used)" : " (used)")),
                  std::string::npos)
            << st.out;

        const std::string obs = points(tmp, {"2004-04-09T02:00:00Z"});
        Outcome m = run(tmp, {"matchup", "--db", db, "--points", obs, "--parm", "press", "--provenance",
                              "--no-isolation"});
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_NE(m.out.find(used + ";"), std::string::npos) << m.out;
        EXPECT_NE(m.out.find("not used, another file for the time of " + used + ": " + unused), std::string::npos)
            << m.out;
        // The value is the chosen file's: 920 or 960 plus a pattern of 0 to 10.
        const double base = k.a_wins ? 920.0 : 960.0;
        const std::string row = m.out.substr(m.out.find("\nr0,") + 1);
        std::vector<std::string> f(1);
        for (char c : row) {
            if (c == ',') f.emplace_back();
            else f.back().push_back(c);
        }
        ASSERT_GT(f.size(), 4u);
        const double press = std::stod(f[4]);
        EXPECT_GE(press, base);
        EXPECT_LE(press, base + 10.0);
    }
}

}  // namespace
