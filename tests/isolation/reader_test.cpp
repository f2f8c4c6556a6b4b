// Isolation of file reads in the reader process: the same values, flags and
// messages as reads in this process; a reader that crashes, is killed, hangs
// or spins becomes a failed request naming the file, and the next request
// starts a new reader and gets correct values; the regression inputs of the
// fuzz targets fail cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/locks.hpp"
#include "damaged_files.hpp"
#include "files/direct_read.hpp"
#include "isolation/isolation.hpp"
#include "files/readers.hpp"
#include "time/file_times.hpp"
#include "getanc.h"
#include "global_grid.hpp"
#include "test_support.hpp"
#include "writer.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::capture_stdout;
using testsupport::global_geometry;
using testsupport::TempDir;

constexpr int16_t kYear = 2004;
constexpr int16_t kDay = 100;
constexpr int16_t kPts = 6;
const float kLat[kPts] = {45.3f, -10.55f, 0.0f, 89.2f, -89.9f, 33.0f};
const float kLon[kPts] = {-120.1f, 3.25f, 179.9f, -179.8f, 10.0f, 0.0f};

struct Result {
    int32_t rc = 0;
    std::vector<float> values = std::vector<float>(kPts, -7.0f);
    std::vector<float> uncert = std::vector<float>(kPts, -7.0f);
    std::vector<int16_t> qc = std::vector<int16_t>(kPts, -7);
    std::string out;
};

Result request(const std::string &f1, const std::string &f2, const std::string &f3,
               const std::string &corr, int16_t parm, int32_t msec = 9 * 3600000) {
    Result r;
    r.out = capture_stdout([&] {
        r.rc = get_ancillary(kLat, kLon, kPts, kYear, kDay, kDay, msec, f1.c_str(),
                             f2.empty() ? nullptr : f2.c_str(), f3.empty() ? nullptr : f3.c_str(),
                             corr.c_str(), parm, r.values.data(), r.uncert.data(), r.qc.data());
    });
    return r;
}

// Values bit for bit, flags and the printed text.
void expect_same(const Result &a, const Result &b) {
    EXPECT_EQ(a.rc, b.rc);
    EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), sizeof(float) * kPts), 0);
    EXPECT_EQ(std::memcmp(a.uncert.data(), b.uncert.data(), sizeof(float) * kPts), 0);
    EXPECT_EQ(a.qc, b.qc);
    EXPECT_EQ(a.out, b.out);
}

// A near-real-time file of parm for the snapshot at `hour` of kDay.
void write_nrt(const std::string &path, int parm, int hour, const writer::Geometry &g,
               const std::string &source = "") {
    std::vector<float> v;
    std::vector<uint8_t> q;
    for (int32_t r = 0; r < g.rows; ++r)
        for (int32_t c = 0; c < g.cols; ++c) {
            const double s = std::sin(r * 0.11 + c * 0.07 + hour);
            const double base[6] = {4 * s, 3 * s, 1010 + 15 * s, 35 + 20 * s, 300 + 30 * s, 55 + 30 * s};
            v.push_back(static_cast<float>(base[parm]));
            q.push_back((r * 7 + c * 3 + hour) % 23 == 0 ? QC_MISSING : static_cast<uint8_t>(c % 3));
        }
    writer::TimeRange t;
    t.start_year = t.end_year = kYear;
    t.start_day = t.end_day = kDay;
    t.start_msec = t.end_msec = hour * 3600000;
    writer::write_hdf(path, writer::nrt_file(parm, g, t, v, q, source));
}

void write_correction(const std::string &path) {
    writer::write_ozone_correction(
        path, writer::ozone_correction(2003, 1, 2005, 12, [](const std::string &, int32_t b, int32_t m) {
            return static_cast<float>(b % 9) * 0.7f - static_cast<float>(m % 4);
        }));
}

void write_climatology(const std::string &path) {
    writer::write_hdf(path, writer::climatology_file(global_geometry(90, 180), {0, 1, 2, 3, 4, 5},
                                                     [](int parm, int month, int32_t r, int32_t c) {
                                                         return static_cast<float>(
                                                             parm * 20 + month + 0.1 * r - 0.05 * c);
                                                     }));
}

// The fixture set of one folder: three files per parameter, an ozone set with
// a correction file and one whose file1 has other longitudes, a climatology.
struct Fixtures {
    explicit Fixtures(const TempDir &dir) : d(dir) {
        for (int parm = 0; parm < 6; ++parm)
            for (int k = 0; k < 3; ++k)
                write_nrt(nrt(parm, k), parm, 6 * k, global_geometry(45, 90), parm == 4 ? "EPTOMS" : "");
        write_nrt(d.file("oz288.hdf"), 4, 0, global_geometry(45, 288), "AURAOMI");
        write_correction(d.file("corr.nc"));
        write_climatology(d.file("clim.hdf"));
    }
    std::string nrt(int parm, int k) const {
        return d.file("p" + std::to_string(parm) + "_" + std::to_string(k) + ".hdf");
    }
    // parm's request of the three files read in this process; isolation is
    // then on again and those files forgotten (a climatology request of parm
    // in between), so that the next request of them reads them again.
    Result direct_then_forget(int16_t parm) const {
        getanc_set_isolation(0);
        const Result r = request(nrt(parm, 0), nrt(parm, 1), nrt(parm, 2), "", parm);
        getanc_set_isolation(1);
        request(d.file("clim.hdf"), "", "", "", parm);
        return r;
    }
    // Every request of the set, in order.
    std::vector<Result> run_all() const {
        std::vector<Result> out;
        for (int16_t parm = 0; parm < 6; ++parm) {
            out.push_back(request(nrt(parm, 0), nrt(parm, 1), nrt(parm, 2), "", parm));
            out.push_back(request(nrt(parm, 0), nrt(parm, 1), nrt(parm, 2), "", parm, 3 * 3600000));
            out.push_back(request(d.file("clim.hdf"), "", "", "", parm));
        }
        out.push_back(request(nrt(4, 0), nrt(4, 1), nrt(4, 2), d.file("corr.nc"), 4));
        out.push_back(request(d.file("oz288.hdf"), nrt(4, 1), nrt(4, 2), d.file("corr.nc"), 4,
                              3 * 3600000));
        return out;
    }
    const TempDir &d;
};

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Environment for one test, restored (and the reader stopped) at its end.
class Isolated : public ::testing::Test {
protected:
    // This program links the library's objects, not the shared library beside
    // which the reader lies: it names the reader (the test reader, which has
    // the test hooks).
    void SetUp() override {
        setenv("GETANC_READER", GETANC_READER_PATH, 1);
        getanc_set_isolation(1);
    }
    void TearDown() override {
        getanc_set_isolation(0);
        for (const char *v : {"GETANC_READER_TEST_CRASH", "GETANC_READER_TEST_SLEEP",
                              "GETANC_READER_TEST_SPIN", "GETANC_READER_TEST_CHANGE",
                              "GETANC_READER_TEST_HANGUP", "GETANC_READER_TEST_SLEEP_GRIDS", "GETANC_READER_TEST_PAUSE",
                              "GETANC_READER_TEST_PAUSE_MS", "GETANC_READER_TEST_FORGE",
                              "GETANC_READER_TIMEOUT_MS",
                              "GETANC_READER_CPU_SECONDS"})
            unsetenv(v);
    }
};

TEST_F(Isolated, ResultsAndMessagesEqualThoseOfReadsInThisProcessBitForBit) {
    TempDir a, b;
    ASSERT_EQ(a.path().string().size(), b.path().string().size());
    getanc_set_isolation(0);
    EXPECT_EQ(getanc_isolation(), 0);
    const std::vector<Result> direct = Fixtures(a).run_all();
    getanc_set_isolation(1);
    EXPECT_EQ(getanc_isolation(), 1);
    // Other names, so that nothing is answered from the caches.
    const std::vector<Result> isolated = Fixtures(b).run_all();
    EXPECT_NE(getanc::files::reader_pid(), 0);
    ASSERT_EQ(direct.size(), isolated.size());
    for (std::size_t k = 0; k < direct.size(); ++k) {
        SCOPED_TRACE("request " + std::to_string(k));
        EXPECT_EQ(direct[k].rc, 0) << direct[k].out;
        Result iso = isolated[k];
        iso.out = replace_all(iso.out, b.path().string(), a.path().string());
        expect_same(direct[k], iso);
    }
    // The correction and the resampling print their lines through the reader.
    EXPECT_NE(isolated[18].out.find("I: Correcting ozone using file:"), std::string::npos);
    EXPECT_NE(isolated[19].out.find("Detect different longitude size"), std::string::npos);
}

// The reader dies, is killed or hangs on one file; the request fails naming
// that file, and a request for valid files right after gets the values it
// gets without isolation.
TEST_F(Isolated, AReaderThatDiesOrHangsFailsItsRequestAndTheNextRequestIsCorrect) {
    TempDir dir;
    const Fixtures fx(dir);
    const Result expected = fx.direct_then_forget(2);
    ASSERT_EQ(expected.rc, 0);

    const std::string crash = dir.file("crash_me.hdf");
    const std::string slow = dir.file("slow_me.hdf");
    const std::string spin = dir.file("spin_me.hdf");
    for (const auto &p : {crash, slow, spin}) fs::copy_file(dir.file("clim.hdf"), p);
    const std::string bad_corr = dir.file("crash_corr.nc");
    fs::copy_file(dir.file("corr.nc"), bad_corr);

    struct Case {
        const char *what;
        const char *var, *value;
        std::string f1, f2, corr;
        int16_t parm;
        std::string message;
        const char *timeout_ms = "1500";
        bool kill_it = false;
        std::string f3 = "";  // f2 when empty
        // The names before the damaged one were read: their time ranges stay
        // in the table, as without isolation.
        std::vector<std::string> read_before = {};
    };
    const std::string e = "\n****ERROR: get_ancillary: ";
    // The time ranges of the three files are read in one round trip: a reader
    // that dies in the second or hangs in the third leaves the first read, and
    // the request fails at the file it died in. The names before it are new
    // to the table of time ranges.
    const std::string first = dir.file("first.hdf"), first_b = dir.file("first_b.hdf");
    const std::string second = dir.file("second.hdf");
    fs::copy_file(fx.nrt(2, 0), first);
    fs::copy_file(fx.nrt(2, 0), first_b);
    fs::copy_file(fx.nrt(2, 1), second);
    const Case cases[] = {
        {"crash in a climatology read", "GETANC_READER_TEST_CRASH", "crash_me", crash, "", "", 0,
         e + "read_climatology: file " + crash + " is damaged: reading it failed (signal 11)\n"},
        {"crash in a time-range read", "GETANC_READER_TEST_CRASH", "crash_me", crash, crash, "", 2,
         e + "anc_get_time: file " + crash + " is damaged: reading it failed (signal 11)\n"},
        {"crash in the second file's time range", "GETANC_READER_TEST_CRASH", "crash_me", first,
         crash, "", 2, e + "anc_get_time: file " + crash + " is damaged: reading it failed (signal 11)\n",
         "1500", false, "", {first}},
        {"hang in the third file's time range", "GETANC_READER_TEST_SLEEP", "slow_me", first_b, second,
         "", 2,
         e + "anc_get_time: file " + slow + " is damaged: reading it failed (time limit of 1500 ms)\n",
         "1500", false, slow, {first_b, second}},
        {"crash in the correction file", "GETANC_READER_TEST_CRASH", "crash_corr", fx.nrt(4, 0),
         fx.nrt(4, 1), bad_corr, 4,
         e + "read_NRT: file " + bad_corr + " is damaged: reading it failed (signal 11)\n"},
        {"killed mid-read", "GETANC_READER_TEST_SLEEP", "slow_me", slow, "", "", 1,
         e + "read_climatology: file " + slow + " is damaged: reading it failed (signal 9)\n",
         "60000", true},
        {"hang past the time limit", "GETANC_READER_TEST_SLEEP", "slow_me", slow, "", "", 1,
         e + "read_climatology: file " + slow + " is damaged: reading it failed (time limit of 1500 ms)\n"},
        {"channel closed, reader running on", "GETANC_READER_TEST_HANGUP", "slow_me", slow, "", "", 1,
         e + "read_climatology: file " + slow + " is damaged: reading it failed (time limit of 1500 ms)\n"},
        {"CPU time limit", "GETANC_READER_TEST_SPIN", "spin_me", spin, "", "", 3,
         e + "read_climatology: file " + spin + " is damaged: reading it failed (CPU time limit of 1 s)\n",
         "10000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setenv(c.var, c.value, 1);
        setenv("GETANC_READER_TIMEOUT_MS", c.timeout_ms, 1);
        setenv("GETANC_READER_CPU_SECONDS", "1", 1);
        getanc_set_isolation(0);  // a new reader with this environment
        getanc_set_isolation(1);

        std::atomic<bool> done{false};
        std::thread killer;
        if (c.kill_it) {
            killer = std::thread([&] {
                while (!done && getanc::files::reader_pid() == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (!done) kill(getanc::files::reader_pid(), SIGKILL);
            });
        }
        const std::string f3 = c.f3.empty() ? c.f2 : c.f3;
        const Result r = request(c.f1, c.f2, f3, c.corr, c.parm);
        done = true;
        if (killer.joinable()) killer.join();
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(getanc::files::reader_pid(), 0);  // reaped, started again on the next read
        for (const std::string &name : c.read_before) EXPECT_TRUE(getanc::time::time_known(name.c_str())) << name;
        if (!c.read_before.empty()) {
            EXPECT_FALSE(getanc::time::time_known(c.f3.empty() ? c.f2.c_str() : c.f3.c_str()));
        }

        unsetenv(c.var);
        const Result next = request(fx.nrt(2, 0), fx.nrt(2, 1), fx.nrt(2, 2), "", 2);
        expect_same(expected, next);
        EXPECT_NE(getanc::files::reader_pid(), 0);
        // The next request's files are now in the caches: forget them for the next case.
        request(dir.file("clim.hdf"), "", "", "", 2);
    }
}

// The reader keeps a request's files open across the request's reads (time
// ranges, then grids) and ends them with the request, however the request
// ends: after every request none of the fixture files is open in the reader,
// and its count of descriptors does not grow.
TEST_F(Isolated, TheReaderEndsARequestsFilesWithTheRequest) {
    TempDir dir;
    const Fixtures fx(dir);
    auto descriptors = [&](bool fixtures_only) {
        int n = 0;
        const fs::path fds = "/proc/" + std::to_string(getanc::files::reader_pid()) + "/fd";
        for (const auto &e : fs::directory_iterator(fds)) {
            std::error_code ec;
            const std::string target = fs::read_symlink(e.path(), ec).string();
            if (!fixtures_only || target.rfind(dir.path().string(), 0) == 0) ++n;
        }
        return n;
    };
    auto copy = [&](const std::string &from, const std::string &name) {
        fs::copy_file(from, dir.file(name));
        return dir.file(name);
    };
    ASSERT_EQ(request(dir.file("clim.hdf"), "", "", "", 2).rc, 0);
    ASSERT_NE(getanc::files::reader_pid(), 0);
    const int at_rest = descriptors(false);
    const int32_t h3 = 3 * 3600000;

    struct Case {
        const char *what;
        std::string f1, f2, f3;
        int32_t msec;
        int32_t rc;
    };
    const Case cases[] = {
        {"time ranges and both grids", fx.nrt(2, 0), fx.nrt(2, 1), fx.nrt(2, 2), h3, 0},
        {"everything known: nothing read", fx.nrt(2, 0), fx.nrt(2, 1), fx.nrt(2, 2), h3, 0},
        {"a new third file: its time range only", fx.nrt(2, 0), fx.nrt(2, 1),
         copy(fx.nrt(2, 2), "third.hdf"), h3, 0},
        {"time ranges read, then refused out of order", copy(fx.nrt(2, 2), "r0.hdf"),
         copy(fx.nrt(2, 1), "r1.hdf"), copy(fx.nrt(2, 0), "r2.hdf"), h3, -1},
        {"the second grid only", fx.nrt(2, 1), fx.nrt(2, 2), copy(fx.nrt(2, 2), "third2.hdf"),
         9 * 3600000, 0},
        {"a climatology", dir.file("clim.hdf"), "", "", h3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = request(c.f1, c.f2, c.f3, "", 2, c.msec);
        EXPECT_EQ(r.rc, c.rc) << r.out;
        ASSERT_NE(getanc::files::reader_pid(), 0);
        EXPECT_EQ(descriptors(true), 0);
        EXPECT_EQ(descriptors(false), at_rest);
    }
}

// A reader that ends between two reads (killed from outside) is replaced; the
// next read is not failed for it.
TEST_F(Isolated, AReaderKilledWhileIdleIsReplacedWithoutFailingTheNextRead) {
    TempDir dir;
    const Fixtures fx(dir);
    getanc_set_isolation(0);
    const Result expected = request(fx.nrt(1, 0), fx.nrt(1, 1), fx.nrt(1, 2), "", 1);
    getanc_set_isolation(1);
    ASSERT_EQ(request(dir.file("clim.hdf"), "", "", "", 1).rc, 0);
    const int pid = getanc::files::reader_pid();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    expect_same(expected, request(fx.nrt(1, 0), fx.nrt(1, 1), fx.nrt(1, 2), "", 1));
    EXPECT_NE(getanc::files::reader_pid(), pid);
}

// The reader's state and CPU time (user and system, in clock ticks) from
// /proc/PID/stat, after the command name in parentheses.
struct ProcessTimes {
    char state = '?';
    long long ticks = -1;
};

ProcessTimes process_times(int pid) {
    ProcessTimes t;
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return t;
    char buf[1024] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const char *after = std::strrchr(buf, ')');
    if (n == 0 || after == nullptr) return t;
    unsigned long long utime = 0, stime = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
    if (std::sscanf(after + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &t.state,
                    &utime, &stime) == 3)
        t.ticks = static_cast<long long>(utime + stime);
    return t;
}

// Between requests the reader watches for the next read only briefly, then
// sleeps: an idle reader takes no CPU time.
TEST_F(Isolated, AnIdleReaderSleepsAndTakesNoCpuTime) {
    TempDir dir;
    const Fixtures fx(dir);
    ASSERT_EQ(request(fx.nrt(1, 0), fx.nrt(1, 1), fx.nrt(1, 2), "", 1).rc, 0);
    const int pid = getanc::files::reader_pid();
    ASSERT_NE(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ProcessTimes before = process_times(pid);
    ASSERT_GE(before.ticks, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProcessTimes after = process_times(pid);
    EXPECT_EQ(after.state, 'S');
    // A reader that kept watching would have taken about half a second.
    const long per_second = sysconf(_SC_CLK_TCK);
    EXPECT_LE(after.ticks - before.ticks, std::max(2L, per_second / 50)) << per_second << " ticks a second";
    // And it still answers.
    EXPECT_EQ(request(dir.file("clim.hdf"), "", "", "", 1).rc, 0);
    EXPECT_EQ(getanc::files::reader_pid(), pid);
}

// Every regression input of the fuzz targets: the request fails cleanly (the
// reader refused it, failed on it or died of it), and valid files read right
// after give the values of a direct read.
TEST_F(Isolated, RegressionInputsFailCleanlyAndTheNextRequestIsCorrect) {
    const fs::path corpus = fs::path(GETANC_SOURCE_DIR) / "tests" / "fuzz" / "regressions";
    std::vector<fs::path> inputs;
    for (const auto &e : fs::directory_iterator(corpus))
        if (e.path().extension() == ".hdf" || e.path().extension() == ".nc") inputs.push_back(e.path());
    std::sort(inputs.begin(), inputs.end());
    ASSERT_FALSE(inputs.empty());

    // Inputs that make HDF4 loop are cut short sooner than by the default limit.
    setenv("GETANC_READER_TIMEOUT_MS", "4000", 1);
    TempDir dir;
    const Fixtures fx(dir);
    const Result expected = fx.direct_then_forget(3);
    ASSERT_EQ(expected.rc, 0);

    int damaged = 0, refused = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const fs::path &in = inputs[k];
        SCOPED_TRACE(in.filename().string());
        // A name of its own per input and request kind, so that no cache answers.
        const std::string copy = dir.file("in" + std::to_string(k) + in.extension().string());
        fs::copy_file(in, copy);
        std::vector<Result> got;
        if (in.extension() == ".nc") {
            got.push_back(request(fx.nrt(4, 0), fx.nrt(4, 1), fx.nrt(4, 2), copy, 4));
        } else {
            const std::string c2 = copy + ".clim", c3 = copy + ".oz";
            fs::copy_file(copy, c2);
            fs::copy_file(copy, c3);
            got.push_back(request(copy, copy, copy, "", 2));
            got.push_back(request(c2, "", "", "", 0));
            got.push_back(request(c3, c3, c3, "", 4));
        }
        for (const Result &r : got) {
            EXPECT_EQ(r.rc, -1) << r.out;
            EXPECT_NE(r.out.find("\n****ERROR: get_ancillary: "), std::string::npos) << r.out;
            if (r.out.find("is damaged: reading it failed (") != std::string::npos) ++damaged;
            if (r.out.find("is not a valid HDF4 file (") != std::string::npos) ++refused;
        }
        const Result next = request(fx.nrt(3, 0), fx.nrt(3, 1), fx.nrt(3, 2), "", 3);
        expect_same(expected, next);
        request(dir.file("clim.hdf"), "", "", "", 3);  // forget the valid files again
    }
    std::printf("%zu regression inputs: %d requests failed as damaged, %d as not valid HDF4\n",
                inputs.size(), damaged, refused);
}

}  // namespace

namespace {

// A context's own setting decides for its requests, whatever the process's.
// Both tables of reads give one climatology grid bit for bit, and both
// refuse a key that names a variable or a time step, which no HDF4 file of
// today holds, instead of reading the file's one grid for it.
TEST_F(Isolated, BothTablesOfReadsGiveOneGridAndRefuseAVariableOrATimeStep) {
    TempDir dir;
    const Fixtures f(dir);
    const std::string clim = dir.file("clim.hdf");
    struct Out {
        int32_t rc = -9;
        int32_t dims[2] = {0, 0};
        std::vector<float> lat = std::vector<float>(MAX_GRID_ROWS);
        std::vector<float> lon = std::vector<float>(MAX_GRID_COLS);
        std::vector<float> data = std::vector<float>(MAX_GRID_POINTS, -7.0f);
    };
    const getanc::files::ReadOps *tables[2] = {&getanc::files::reads_here(),
                                               &getanc::files::reads_through_reader()};
    Out got[2];
    for (int t = 0; t < 2; ++t) {
        getanc::files::GridRecord rec;
        Out &o = got[t];
        o.rc = tables[t]->climatology_month({.file = {.file = clim.c_str()}, .parm_flag = 2, .month = 3,
                                             .rec = &rec, .dims = o.dims, .lat = o.lat.data(),
                                             .lon = o.lon.data(), .data = o.data.data()});
        ASSERT_EQ(o.rc, 0) << ERR_MSG;
        EXPECT_EQ(o.dims[0], 90);
        EXPECT_EQ(o.dims[1], 180);
        const getanc::files::GridKey others[2] = {{.file = clim.c_str(), .variable = "press"},
                                                  {.file = clim.c_str(), .step = 0}};
        for (const getanc::files::GridKey &key : others) {
            Out refused;
            EXPECT_EQ(tables[t]->climatology_month({.file = key, .parm_flag = 2, .month = 3, .rec = &rec,
                                                    .dims = refused.dims, .lat = refused.lat.data(),
                                                    .lon = refused.lon.data(), .data = refused.data.data()}),
                      -1);
            EXPECT_NE(std::strstr(ERR_MSG, "a variable or time step of an HDF4 file was asked for"), nullptr)
                << ERR_MSG;
            EXPECT_EQ(refused.data[0], -7.0f);
            const std::string p0 = dir.file("p2_0.hdf");
            const std::string p1 = dir.file("p2_1.hdf");
            EXPECT_EQ(tables[t]->nrt_pair({.file1 = {.file = p0.c_str()},
                                           .file2 = {.file = p1.c_str(), .variable = key.variable,
                                                     .step = key.step},
                                           .parm_flag = 2, .read_flag = 3, .rec1 = &rec, .rec2 = &rec,
                                           .dims = refused.dims, .lat = refused.lat.data(),
                                           .lon = refused.lon.data(), .data1 = refused.data.data(),
                                           .data2 = refused.data.data()}),
                      -1);
            EXPECT_EQ(refused.data[0], -7.0f);
        }
    }
    EXPECT_EQ(got[0].lat, got[1].lat);
    EXPECT_EQ(got[0].lon, got[1].lon);
    EXPECT_EQ(std::memcmp(got[0].data.data(), got[1].data.data(), sizeof(float) * 90 * 180), 0);
}

TEST_F(Isolated, AContextsSettingDecidesForItsRequests) {
    TempDir dir;
    const Fixtures fx(dir);
    getanc_set_isolation(0);
    const Result expected = request(fx.nrt(5, 0), fx.nrt(5, 1), fx.nrt(5, 2), "", 5);
    ASSERT_EQ(expected.rc, 0);
    ASSERT_EQ(getanc::files::reader_pid(), 0);

    struct Case {
        int process, context;
        bool reader;
    };
    const Case cases[] = {{0, 1, true}, {1, 0, false}, {1, -1, true}, {0, -1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.process) + " / " + std::to_string(c.context));
        getanc_set_isolation(0);  // stops the reader of the case before
        getanc_set_isolation(c.process);
        getanc_context *ctx = getanc_context_new();
        ASSERT_NE(ctx, nullptr);
        getanc_context_set_isolation(ctx, c.context);
        Result r;
        r.out = capture_stdout([&] {
            r.rc = getanc_sample(ctx, kLat, kLon, kPts, kYear, kDay, kDay, 9 * 3600000,
                                 fx.nrt(5, 0).c_str(), fx.nrt(5, 1).c_str(), fx.nrt(5, 2).c_str(),
                                 "", 5, r.values.data(), r.uncert.data(), r.qc.data());
        });
        expect_same(expected, r);
        EXPECT_EQ(getanc::files::reader_pid() != 0, c.reader);
        getanc_context_free(ctx);
    }
}

}  // namespace

namespace {

int open_descriptors() {
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// This process's descriptors of files in dir.
int fixture_descriptors(const TempDir &dir) {
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().rfind(dir.path().string(), 0) == 0) ++n;
    }
    return n;
}

// Both grids and quality grids of a near-real-time read.
struct Grids {
    std::vector<unsigned char> data1 = std::vector<unsigned char>(MAX_GRID_POINTS * 4, 0xA5);
    std::vector<unsigned char> data2 = std::vector<unsigned char>(MAX_GRID_POINTS * 4, 0xA5);
    std::vector<uint8_t> qc1 = std::vector<uint8_t>(MAX_GRID_POINTS, 0xA5);
    std::vector<uint8_t> qc2 = std::vector<uint8_t>(MAX_GRID_POINTS, 0xA5);
    int32_t dims[2] = {};
    int32_t rc = -9;
    int32_t read(const std::string &f1, const std::string &f2, int16_t parm) {
        getanc::files::GridRecord r1, r2;
        std::vector<float> lat(MAX_GRID_ROWS), lon(MAX_GRID_COLS);
        rc = getanc::files::read_nrt_grids(f1.c_str(), f2.c_str(), "", parm, 3, &r1, &r2, dims,
                                           lat.data(), lon.data(), data1.data(), data2.data(),
                                           qc1.data(), qc2.data());
        return rc;
    }
};

}  // namespace

// The grids a near-real-time read finds in contiguous blocks are left in their
// files, noted with the file's identity and a descriptor of it; read through
// that descriptor by the caller they are the bytes of a direct read, and the
// buffers are not written meanwhile. A descriptor of another file (same
// size, other bytes) is refused, and so is none.
TEST(BlockReferences, ABlockReadFromItsFileGivesTheBytesOfADirectRead) {
    getanc_set_isolation(0);
    TempDir dir;
    for (const int16_t parm : {int16_t{2}, int16_t{4}}) {
        SCOPED_TRACE(parm);
        const std::string f1 = dir.file("a" + std::to_string(parm) + ".hdf");
        const std::string f2 = dir.file("b" + std::to_string(parm) + ".hdf");
        write_nrt(f1, parm, 0, global_geometry(45, 90), parm == 4 ? "EPTOMS" : "");
        write_nrt(f2, parm, 6, global_geometry(45, 90), parm == 4 ? "EPTOMS" : "");
        Grids direct;
        ASSERT_EQ(direct.read(f1, f2, parm), 0);
        const std::size_t n = static_cast<std::size_t>(direct.dims[0]) * direct.dims[1];
        const int size = parm == 4 ? 2 : 4;

        const int before = open_descriptors();
        Grids left;
        getanc::files::BlockRef refs[4];
        int fds[4] = {-1, -1, -1, -1};
        {
            const getanc::files::DeferredByteOrder order(true, left.data1.data(), left.data2.data(),
                                                         left.qc1.data(), left.qc2.data());
            ASSERT_EQ(left.read(f1, f2, parm), 0);
            const void *bufs[4] = {left.data1.data(), left.data2.data(), left.qc1.data(),
                                   left.qc2.data()};
            for (int k = 0; k < 4; ++k) {
                refs[k] = order.reference(bufs[k]);
                fds[k] = order.take_descriptor(bufs[k]);
            }
            // Once the reference's own descriptor is handed out there is none left.
            EXPECT_EQ(order.take_descriptor(bufs[0]), -1);
        }
        // The descriptors handed out stay open; every other one is closed.
        EXPECT_EQ(open_descriptors(), before + 4);
        for (const auto &buf : {left.data1, left.data2})
            EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char b) { return b == 0xA5; }));
        struct Case {
            const char *what;
            const getanc::files::BlockRef &ref;
            int fd;
            const std::string &path;
            int size;
            const void *expected;
        };
        const Case cases[] = {{"grid 1", refs[0], fds[0], f1, size, direct.data1.data()},
                              {"grid 2", refs[1], fds[1], f2, size, direct.data2.data()},
                              {"quality 1", refs[2], fds[2], f1, 1, direct.qc1.data()},
                              {"quality 2", refs[3], fds[3], f2, 1, direct.qc2.data()}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(c.ref.found, 1);
            EXPECT_EQ(c.ref.size, c.size);
            EXPECT_EQ(c.ref.count, n);
            EXPECT_EQ(c.ref.file.size, static_cast<int64_t>(fs::file_size(c.path)));
            std::vector<unsigned char> got(n * static_cast<std::size_t>(c.size), 0x5A);
            const char *why = nullptr;
            ASSERT_TRUE(getanc::files::read_referenced_block(c.fd, c.ref, got.data(), &why)) << why;
            EXPECT_EQ(std::memcmp(got.data(), c.expected, got.size()), 0);
            ::close(c.fd);

            // Another file (same size, other bytes, written later) is
            // refused, and so is no descriptor.
            const std::string other = c.path + ".other";
            fs::copy_file(c.path, other);
            {
                std::vector<unsigned char> block(got.size());
                FILE *f = std::fopen(other.c_str(), "r+b");
                ASSERT_NE(f, nullptr);
                std::fseek(f, static_cast<long>(c.ref.offset), SEEK_SET);
                ASSERT_EQ(std::fread(block.data(), 1, block.size(), f), block.size());
                for (unsigned char &b : block) b = static_cast<unsigned char>(~b);
                std::fseek(f, static_cast<long>(c.ref.offset), SEEK_SET);
                ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
                std::fclose(f);
            }
            ASSERT_EQ(fs::file_size(other), fs::file_size(c.path));
            const int other_fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(other_fd, 0);
            EXPECT_FALSE(getanc::files::read_referenced_block(other_fd, c.ref, got.data(), &why));
            EXPECT_STREQ(why, "it changed while it was read");
            ::close(other_fd);
            EXPECT_FALSE(getanc::files::read_referenced_block(-1, c.ref, got.data(), &why));
            EXPECT_STREQ(why, "the reader process did not hand over its descriptor");
            fs::remove(other);
        }
        EXPECT_EQ(open_descriptors(), before);
    }
}

// A file whose grid is changed between the reader's read and the library's
// (the reader's test hook overwrites the block, keeping the file's size):
// the request fails naming the file, writes no values, leaves no descriptor
// open, and the next request is correct.
TEST_F(Isolated, AFileThatChangesBeforeTheLibraryReadsItsGridFailsCleanly) {
    TempDir dir;
    const Fixtures fx(dir);
    const Result expected = fx.direct_then_forget(2);
    ASSERT_EQ(expected.rc, 0);

    struct Case {
        const char *what;
        const char *tag;
        bool second;  // the hook changes the second file, else the first
        int16_t parm;
    };
    const Case cases[] = {{"the first file", "change_a", false, 2},
                          {"the second file", "change_b", true, 2},
                          {"an ozone file", "change_c", false, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string f1 = dir.file(std::string(c.tag) + "_1.hdf");
        const std::string f2 = dir.file(std::string(c.tag) + "_2.hdf");
        fs::copy_file(fx.nrt(c.parm, 0), f1);
        fs::copy_file(fx.nrt(c.parm, 1), f2);
        const std::string &changed = c.second ? f2 : f1;
        setenv("GETANC_READER_TEST_CHANGE", (std::string(c.tag) + (c.second ? "_2" : "_1")).c_str(), 1);
        getanc_set_isolation(0);  // a new reader with this environment
        getanc_set_isolation(1);
        const Result r = request(f1, f2, f2, "", c.parm, 3 * 3600000);
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.out.find("read_NRT: file " + changed + " can't be read: it changed while it was read"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(fixture_descriptors(dir), 0);

        unsetenv("GETANC_READER_TEST_CHANGE");
        getanc_set_isolation(0);
        getanc_set_isolation(1);
        expect_same(expected, request(fx.nrt(2, 0), fx.nrt(2, 1), fx.nrt(2, 2), "", 2));
        request(dir.file("clim.hdf"), "", "", "", 2);
    }
}

namespace {

// Values, uncertainties, flags and results alike (the printed text aside).
bool same_values(const Result &a, const Result &b) {
    return a.rc == b.rc && std::memcmp(a.values.data(), b.values.data(), sizeof(float) * kPts) == 0 &&
           std::memcmp(a.uncert.data(), b.uncert.data(), sizeof(float) * kPts) == 0 && a.qc == b.qc;
}

// request() without capturing standard output (for children whose standard
// descriptors are closed, and for many requests).
Result plain_request(const std::string &f1, const std::string &f2, const std::string &f3, int16_t parm,
                     int32_t msec = 9 * 3600000) {
    Result r;
    r.rc = get_ancillary(kLat, kLon, kPts, kYear, kDay, kDay, msec, f1.c_str(),
                         f2.empty() ? nullptr : f2.c_str(), f3.empty() ? nullptr : f3.c_str(), "", parm,
                         r.values.data(), r.uncert.data(), r.qc.data());
    return r;
}

constexpr int kChildHung = -1000;
constexpr int kChildDied = -2000;

// Runs body in a child process and returns what it returned, or kChildHung
// when it did not end within `seconds` (it is then killed: a deadlock), or
// kChildDied when it ended without an answer.
template <class F>
int in_child(F &&body, int seconds = 120) {
    int fds[2];
    if (pipe(fds) != 0) return kChildDied;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int got = body();
        if (write(fds[1], &got, sizeof got) != sizeof got) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    int got = kChildDied;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) == 1) {
        if (read(fds[0], &got, sizeof got) != sizeof got) got = kChildDied;
    } else {
        got = kChildHung;
        kill(pid, SIGKILL);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got;
}

// Requests that each read (a near-real-time request of parm 2 and its
// climatology request, which forgets the other), n in all, against their
// direct values: the count that differ.
struct Alternating {
    const Fixtures &fx;
    Result nrt, clim;
    explicit Alternating(const Fixtures &f) : fx(f) {
        getanc_set_isolation(0);
        nrt = plain_request(fx.nrt(2, 0), fx.nrt(2, 1), fx.nrt(2, 2), 2);
        clim = plain_request(fx.d.file("clim.hdf"), "", "", 2);
        getanc_set_isolation(1);
    }
    int wrong(int n) const {
        int bad = 0;
        for (int k = 0; k < n; ++k) {
            const bool odd = k % 2 != 0;
            const Result r = odd ? plain_request(fx.d.file("clim.hdf"), "", "", 2)
                                 : plain_request(fx.nrt(2, 0), fx.nrt(2, 1), fx.nrt(2, 2), 2);
            if (!same_values(r, odd ? clim : nrt)) ++bad;
        }
        return bad;
    }
};

}  // namespace

// A process forked after its reader started has a reader of its own: parent
// and child read at the same time, each right in every request, and neither
// stops the other's reader.
TEST_F(Isolated, AForkedChildStartsItsOwnReaderAndBothReadRight) {
    TempDir dir;
    const Fixtures fx(dir);
    const Alternating reads(fx);
    ASSERT_EQ(reads.nrt.rc, 0);
    ASSERT_EQ(reads.wrong(2), 0);
    const int parent_reader = getanc::files::reader_pid();
    ASSERT_NE(parent_reader, 0);
    std::atomic<int> parent_wrong{-1};
    // Parent and child read at the same time, the parent's requests starting
    // once the child exists: no thread of the parent is inside the allocator
    // at the fork (a sanitizer's allocator is not fork-safe, glibc's is).
    const std::string started = dir.file("child_started");
    std::atomic<bool> waiting{false};
    std::thread parent([&] {
        waiting = true;
        while (::access(started.c_str(), F_OK) != 0) ::usleep(200);
        parent_wrong = reads.wrong(2000);
    });
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int child_wrong = in_child([&] {
        ::close(::open(started.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        const int bad = reads.wrong(2000);
        const int own = getanc::files::reader_pid();
        return own != 0 && own != parent_reader ? bad : -1;
    });
    parent.join();
    EXPECT_EQ(child_wrong, 0);
    EXPECT_EQ(parent_wrong, 0);
    EXPECT_EQ(getanc::files::reader_pid(), parent_reader);  // never stopped by the child
}

// A child forked while another thread holds a lock of the library (the I/O
// lock; the reader's lock, in an exchange with a hung reader) reads in both
// modes without waiting for a thread that does not exist in it.
TEST_F(Isolated, AChildForkedWhileAnotherThreadHoldsALockReads) {
    TempDir dir;
    const Fixtures fx(dir);
    const Alternating reads(fx);
    ASSERT_EQ(reads.nrt.rc, 0);
    // The second file, whose grid the request at 9 h reads.
    const std::string hung = dir.file("hung_grids.hdf");
    fs::copy_file(fx.nrt(3, 1), hung);
    struct Case {
        const char *what;
        bool io_lock;  // else an isolated request in a hung exchange
    };
    for (const Case c : {Case{"the I/O lock", true}, Case{"the reader's lock", false}}) {
        SCOPED_TRACE(c.what);
        setenv("GETANC_READER_TEST_SLEEP_GRIDS", "hung_grids", 1);
        setenv("GETANC_READER_TIMEOUT_MS", "1500", 1);
        getanc_set_isolation(0);
        getanc_set_isolation(1);
        std::atomic<bool> holding{false};
        std::atomic<int32_t> hung_rc{-1};
        std::thread hung_request([&] {
            if (c.io_lock) {
                const getanc::IoLock io;
                holding = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            } else {
                getanc_context *ctx = getanc_context_new();
                Result r;
                holding = true;
                r.rc = getanc_sample(ctx, kLat, kLon, kPts, kYear, kDay, kDay, 9 * 3600000, fx.nrt(3, 0).c_str(),
                              hung.c_str(), fx.nrt(3, 2).c_str(), "", 3, r.values.data(),
                              r.uncert.data(), r.qc.data());
                getanc_context_free(ctx);
                hung_rc = r.rc;
            }
        });
        while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.io_lock ? 50 : 300));
        const int child = in_child([&] {
            unsetenv("GETANC_READER_TEST_SLEEP_GRIDS");
            getanc_set_isolation(0);
            const int direct = reads.wrong(2);
            getanc_set_isolation(1);
            return direct + reads.wrong(4);
        }, 60);
        hung_request.join();
        EXPECT_EQ(child, 0) << (child == kChildHung ? "deadlocked" : "");
        EXPECT_EQ(hung_rc, -1);  // the hung thread's request did hang (a failure at the limit)
        unsetenv("GETANC_READER_TEST_SLEEP_GRIDS");
    }
}

// No lock of the process is held across an exchange with the reader: a
// direct request of another context is answered while an isolated one waits
// for a hung reader, which is still alive when the direct one is done.
TEST_F(Isolated, ADirectContextDoesNotWaitBehindAHungIsolatedOne) {
    TempDir dir;
    const Fixtures fx(dir);
    const Result expected = fx.direct_then_forget(3);
    ASSERT_EQ(expected.rc, 0);
    // The second file, whose grid the request at 9 h reads.
    const std::string hung = dir.file("hung_grids.hdf");
    fs::copy_file(fx.nrt(2, 1), hung);
    setenv("GETANC_READER_TEST_SLEEP_GRIDS", "hung_grids", 1);
    setenv("GETANC_READER_TIMEOUT_MS", "4000", 1);
    getanc_set_isolation(0);
    getanc_set_isolation(1);

    std::atomic<bool> isolated_done{false};
    Result isolated;
    std::thread t([&] {
        getanc_context *ctx = getanc_context_new();
        getanc_context_set_isolation(ctx, 1);
        isolated.rc = getanc_sample(ctx, kLat, kLon, kPts, kYear, kDay, kDay, 9 * 3600000, fx.nrt(2, 0).c_str(),
                                    hung.c_str(), fx.nrt(2, 2).c_str(), "", 2, isolated.values.data(),
                                    isolated.uncert.data(), isolated.qc.data());
        getanc_context_free(ctx);
        isolated_done = true;
    });
    // The time ranges take milliseconds; then the grids' exchange hangs.
    while (getanc::files::reader_pid() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int hung_reader = getanc::files::reader_pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    getanc_context *ctx = getanc_context_new();
    getanc_context_set_isolation(ctx, 0);
    Result direct;
    direct.rc = getanc_sample(ctx, kLat, kLon, kPts, kYear, kDay, kDay, 9 * 3600000, fx.nrt(3, 0).c_str(),
                              fx.nrt(3, 1).c_str(), fx.nrt(3, 2).c_str(), "", 3, direct.values.data(),
                              direct.uncert.data(), direct.qc.data());
    getanc_context_free(ctx);
    EXPECT_FALSE(isolated_done);
    EXPECT_EQ(kill(hung_reader, 0), 0) << "the hung reader was stopped before the direct request ended";
    EXPECT_TRUE(same_values(direct, expected));
    t.join();
    EXPECT_EQ(isolated.rc, -1);
}

// The wall-clock limit is that of the whole exchange: a reader that reads
// one file slowly and hangs in the next costs one limit, not one per file.
TEST_F(Isolated, AHangCostsOneLimitPerExchange) {
    TempDir dir;
    const Fixtures fx(dir);
    // The three files' time ranges in one exchange: the first at once, the
    // second slowly, the third hangs.
    const std::string slow = dir.file("slow_second.hdf"), hang = dir.file("hang_third.hdf");
    fs::copy_file(fx.nrt(2, 1), slow);
    fs::copy_file(fx.nrt(2, 2), hang);
    setenv("GETANC_READER_TEST_PAUSE", "slow_second", 1);
    setenv("GETANC_READER_TEST_PAUSE_MS", "1500", 1);
    setenv("GETANC_READER_TEST_SLEEP", "hang_third", 1);
    setenv("GETANC_READER_TIMEOUT_MS", "2000", 1);
    getanc_set_isolation(0);
    getanc_set_isolation(1);
    const auto start = std::chrono::steady_clock::now();
    const Result r = request(fx.nrt(2, 0), slow, hang, "", 2);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.out.find("anc_get_time: file " + hang + " is damaged: reading it failed (time limit of 2000 ms)"),
              std::string::npos)
        << r.out;
    // A limit that started again at the next file would end at 4 s.
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 3.2);
}

// A reply that does not fit what was asked (a stand-in reader answers falsely
// in one way per case) is refused before any of it is used: the request
// fails naming the file, the reader is stopped, and the next request is
// right.
TEST_F(Isolated, AForgedReplyIsRefusedBeforeUse) {
    TempDir dir;
    const Fixtures fx(dir);
    const Result expected = fx.direct_then_forget(2);
    ASSERT_EQ(expected.rc, 0);
    struct Case {
        const char *forge;
        bool nrt;  // a near-real-time request (its time ranges first), else a climatology
        const char *answered;
    };
    const Case cases[] = {
        {"record", false, "a grid record of 5000 x 180 for sizes 90 x 180"},
        {"record", true, "a grid record of 5000 x 90 for sizes 45 x 90"},
        {"sizes", false, "sizes 722 x 180"},
        {"block", true, "a block of "},
        {"order", false, "values of 8 bytes"},
        {"category", true, "error category 99"},
        {"text", false, "an error text without its end"},
        {"printed", false, "printed text of "},
        {"messages", true, "messages that do not fit their records"},
        {"result", false, "result 7"},
        {"count", true, "9 time-range reads of 3"},
        {"exchange", false, "the reply of another request"},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.forge) + (c.nrt ? " (near-real-time)" : " (climatology)"));
        // Names of their own, so that no cache answers.
        const std::string tag = dir.file("forged" + std::to_string(k++));
        std::vector<std::string> files;
        for (int f = 0; f < (c.nrt ? 3 : 1); ++f) {
            files.push_back(tag + "_" + std::to_string(f) + ".hdf");
            fs::copy_file(c.nrt ? fx.nrt(2, f) : dir.file("clim.hdf"), files.back());
        }
        setenv("GETANC_READER_TEST_FORGE", c.forge, 1);
        getanc_set_isolation(0);
        getanc_set_isolation(1);
        const Result r = c.nrt ? request(files[0], files[1], files[2], "", 2) : request(files[0], "", "", "", 2);
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.out.find(": the reader process answered " + std::string(c.answered)), std::string::npos)
            << r.out;
        EXPECT_EQ(getanc::files::reader_pid(), 0);
        unsetenv("GETANC_READER_TEST_FORGE");
        expect_same(expected, request(fx.nrt(2, 0), fx.nrt(2, 1), fx.nrt(2, 2), "", 2));
        request(dir.file("clim.hdf"), "", "", "", 2);
    }
}

// A host that ignores SIGCHLD, or reaps every child with a handler of its
// own: a reader that died while idle is replaced without failing the next
// request, and a file that crashes the reader is still reported damaged.
TEST_F(Isolated, AHostThatIgnoresOrReapsSigchldKeepsRightResults) {
    TempDir dir;
    const Fixtures fx(dir);
    const Result expected = fx.direct_then_forget(2);
    ASSERT_EQ(expected.rc, 0);
    const std::string crash = dir.file("crash_me.hdf");
    fs::copy_file(dir.file("clim.hdf"), crash);
    struct sigaction reaping {};
    reaping.sa_handler = [](int) {
        const int saved = errno;
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        errno = saved;
    };
    sigemptyset(&reaping.sa_mask);
    reaping.sa_flags = SA_RESTART;
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    sigemptyset(&ignoring.sa_mask);
    struct Case {
        const char *what;
        const struct sigaction &action;
    };
    for (const Case &c : {Case{"SIGCHLD ignored", ignoring}, Case{"SIGCHLD reaped by the host", reaping}}) {
        SCOPED_TRACE(c.what);
        struct sigaction saved {};
        sigaction(SIGCHLD, &c.action, &saved);
        // Held now: the climatology request below reads.
        expect_same(expected, request(fx.nrt(2, 0), fx.nrt(2, 1), fx.nrt(2, 2), "", 2));
        for (int round = 0; round < 5; ++round) {
            ASSERT_EQ(request(dir.file("clim.hdf"), "", "", "", 2).rc, 0);
            const int pid = getanc::files::reader_pid();
            ASSERT_NE(pid, 0);
            ASSERT_EQ(kill(pid, SIGKILL), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            expect_same(expected, request(fx.nrt(2, 0), fx.nrt(2, 1), fx.nrt(2, 2), "", 2));
        }
        setenv("GETANC_READER_TEST_CRASH", "crash_me", 1);
        getanc_set_isolation(0);
        getanc_set_isolation(1);
        const Result r = request(crash, "", "", "", 2);
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.out.find("read_climatology: file " + crash + " is damaged: reading it failed ("),
                  std::string::npos)
            << r.out;
        unsetenv("GETANC_READER_TEST_CRASH");
        expect_same(expected, request(fx.nrt(2, 0), fx.nrt(2, 1), fx.nrt(2, 2), "", 2));
        request(dir.file("clim.hdf"), "", "", "", 2);
        sigaction(SIGCHLD, &saved, nullptr);
        getanc_set_isolation(0);
        getanc_set_isolation(1);
    }
}

// The reader runs in a session of its own: the signals of the host's
// terminal (Ctrl-C to its process group) do not reach it.
TEST_F(Isolated, TheReaderIsOutsideTheHostsProcessGroup) {
    TempDir dir;
    const Fixtures fx(dir);
    ASSERT_EQ(request(dir.file("clim.hdf"), "", "", "", 2).rc, 0);
    const int pid = getanc::files::reader_pid();
    ASSERT_NE(pid, 0);
    EXPECT_NE(getpgid(pid), getpgrp());
    EXPECT_NE(getsid(pid), getsid(0));
}

// A reader killed while idle, and at once a request of other files (other
// time ranges): every such request is right, none takes the lost exchange's
// state for an answer.
TEST_F(Isolated, AReaderKilledWhileIdleNeverHandsOnTheLastReply) {
    TempDir dir;
    const Fixtures fx(dir);
    // A second set of files at 0, 12 and 18 h beside the fixtures' 0, 6 and 12 h.
    std::vector<std::string> later;
    for (int k = 0; k < 3; ++k) {
        later.push_back(dir.file("later" + std::to_string(k) + ".hdf"));
        write_nrt(later.back(), 2, k == 0 ? 0 : 6 + 6 * k, global_geometry(45, 90));
    }
    getanc_set_isolation(0);
    const Result want_a = plain_request(fx.nrt(2, 0), fx.nrt(2, 1), fx.nrt(2, 2), 2, 11 * 3600000);
    const Result want_b = plain_request(later[0], later[1], later[2], 2, 11 * 3600000);
    getanc_set_isolation(1);
    ASSERT_EQ(want_a.rc, 0);
    ASSERT_EQ(want_b.rc, 0);
    ASSERT_FALSE(same_values(want_a, want_b));
    int right = 0;
    const int n = 200;
    for (int k = 0; k < n; ++k) {
        // New names, so that their time ranges are read again.
        auto linked = [&](const std::string &from, const std::string &name) {
            const std::string to = dir.file(name + "_" + std::to_string(k) + ".hdf");
            fs::create_hard_link(from, to);
            return to;
        };
        const Result a = plain_request(linked(fx.nrt(2, 0), "a0"), linked(fx.nrt(2, 1), "a1"),
                                       linked(fx.nrt(2, 2), "a2"), 2, 11 * 3600000);
        ASSERT_TRUE(same_values(a, want_a)) << k;
        ASSERT_EQ(kill(getanc::files::reader_pid(), SIGKILL), 0);
        const Result b = plain_request(linked(later[0], "b0"), linked(later[1], "b1"), linked(later[2], "b2"), 2,
                                       11 * 3600000);
        if (same_values(b, want_b)) ++right;
    }
    EXPECT_EQ(right, n);
}

// A host whose standard descriptors are closed: no descriptor of the reader
// process's own (its captures of standard output and error) or of a file it
// reads lands on 0, 1 or 2, and every request is right.
TEST_F(Isolated, AHostWithItsStandardDescriptorsClosedGetsRightValues) {
    TempDir dir;
    const Fixtures fx(dir);
    const Alternating reads(fx);  // direct values; no reader started yet
    ASSERT_EQ(reads.nrt.rc, 0);
    ASSERT_EQ(getanc::files::reader_pid(), 0);
    // The reader's descriptor fd, as /proc names its target.
    auto target = [](int pid, int fd) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
    };
    struct Case {
        const char *what;
        std::vector<int> closed;
    };
    const Case cases[] = {{"1 and 2 closed", {1, 2}}, {"0, 1 and 2 closed", {0, 1, 2}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int got = in_child([&] {
            for (int fd : c.closed) close(fd);
            int bad = 0;
            for (int k = 0; k < 150; ++k) {
                bad += reads.wrong(2);
                const int pid = getanc::files::reader_pid();
                if (target(pid, 1).rfind("/memfd:getanc-reader-out", 0) != 0 ||
                    target(pid, 2).rfind("/memfd:getanc-reader-err", 0) != 0 || target(pid, 0) != "/dev/null")
                    bad += 1000;
            }
            return bad;
        });
        EXPECT_EQ(got, 0);
    }
}
