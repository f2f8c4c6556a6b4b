// The matchup at its limit: a year of 6-hourly 180 x 360 press files and
// observations with their own times, through the archive's C API
// (getanc_archive_sample), through the `getanc matchup` command (isolated, as
// by default, and with --no-isolation), and through
// the limit in the same run: the observations bucketed by the interval
// between consecutive files (a counting sort), each grid read once with pread
// at the offset HDF4 gives (found before the timing, as an index would hold
// it) and byte-swapped, and every observation of an interval evaluated with
// the kernel's own operations and its own time weights. The limit's results
// are compared with the C API's bit for bit (counter mismatches, 0 expected).
//
// The count of observations is GETANC_BENCH_MATCHUP_OBS (default 1,000,000).
// Observations lie inside the grid's inner cells (latitudes within 89.4,
// longitudes within 179.4), so that the limit needs no edge or date-line
// cell; their times are spread over the year to the millisecond.
#define DATAINFO_MASTER
#include <hdf/mfhdf.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "getanc.h"
#include "getanc_archive.h"
#include "interp/kernel_ops.hpp"
#include "interp/point_setup.hpp"
#include "writer.hpp"

#ifndef GETANC_TOOL_PATH
#error "GETANC_TOOL_PATH names the getanc command"
#endif

namespace {

namespace fs = std::filesystem;
using namespace getanc::interp;

constexpr int16_t kYear = 2005;
constexpr int kParm = GETANC_PRESS;
constexpr int32_t kRows = 180;
constexpr int32_t kCols = 360;

std::size_t obs_count() {
    const char *v = std::getenv("GETANC_BENCH_MATCHUP_OBS");
    if (v == nullptr || *v == '\0') return 1000000;
    return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

writer::Geometry geometry() {
    writer::Geometry g;
    g.rows = kRows;
    g.cols = kCols;
    g.lat_step = 1.0f;
    g.lon_step = 1.0f;
    g.sw_lat = -89.5f;
    g.sw_lon = -179.5f;
    return g;
}

// Where a file's press grid and its quality grid lie in the file.
struct Block {
    std::string path;
    long long value_offset = 0;
    long long qc_offset = 0;
    double start = 0;  // Julian date of the analysis
};

// julian_ of the packed date and time of (year, day, msec), in its operations.
double julian(int32_t year, int32_t day, int32_t msec) {
    int16_t month = 0, mday = 0;
    gregor(static_cast<int16_t>(day), static_cast<int16_t>(year), &month, &mday);
    const int32_t hours = msec / 3600000;
    const int32_t minutes = (msec % 3600000) / 60000;
    const double seconds = (msec % 60000) / 1000.0;
    const double packed[2] = {static_cast<double>(year * 10000 + month * 100 + mday),
                              (hours * 100 + minutes) * 100 + seconds};
    double jd = 0;
    julian_(packed, &jd);
    return jd;
}

struct Year {
    std::string dir, db, csv;
    std::vector<Block> files;  // in time order
    std::vector<float> lat, lon;
    std::vector<int16_t> year, day;
    std::vector<int32_t> msec;
    // The C API's results, for the limit's comparison.
    std::vector<float> values, uncert;
    std::vector<int16_t> flags;
    bool keep = false;
    ~Year() {
        std::error_code ec;
        if (!dir.empty() && !keep) fs::remove_all(dir, ec);
    }
};

// A smooth field that moves with time, values beyond the range now and then,
// one quality byte in 1,000 missing.
void fill(int file, std::vector<float> &v, std::vector<uint8_t> &q) {
    for (int32_t r = 0; r < kRows; ++r)
        for (int32_t c = 0; c < kCols; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * kCols + static_cast<std::size_t>(c);
            const uint32_t h = static_cast<uint32_t>(k * 2654435761u) ^ static_cast<uint32_t>(file * 40503);
            v[k] = 1000.0f + 40.0f * std::sin(0.05f * static_cast<float>(r) + 0.03f * static_cast<float>(c) +
                                              0.1f * static_cast<float>(file)) +
                   static_cast<float>(h % 100) * 0.01f;
            if (h % 4093 == 7) v[k] = 2000.0f;
            q[k] = h % 1000 == 3 ? QC_MISSING : 0;
        }
}

Block block_of(const std::string &path, double start) {
    Block b;
    b.path = path;
    b.start = start;
    const int32_t sd = SDstart(path.c_str(), DFACC_READ);
    if (sd == FAIL) throw std::runtime_error("cannot open " + path);
    auto offset_of = [&](const char *name) {
        const int32_t sds = SDselect(sd, SDnametoindex(sd, name));
        int32_t off = 0, len = 0;
        if (sds == FAIL || SDgetdatainfo(sds, nullptr, 0, 1, &off, &len) != 1)
            throw std::runtime_error(std::string("no contiguous ") + name + " in " + path);
        SDendaccess(sds);
        return static_cast<long long>(off);
    };
    b.value_offset = offset_of("press");
    b.qc_offset = offset_of("press_QC");
    SDend(sd);
    return b;
}

// 365 days x 4 analyses and the first of the next year, the index, the
// observations (as arrays and as the command's CSV) and the C API's results.
Year &year() {
    static Year y = [] {
        Year out;
        // GETANC_BENCH_MATCHUP_KEEP: a new folder of that name is made and
        // kept, for runs of the command outside the benchmark.
        const char *keep = std::getenv("GETANC_BENCH_MATCHUP_KEEP");
        if (keep != nullptr && *keep != '\0') {
            if (!fs::create_directory(keep)) throw std::runtime_error(std::string(keep) + " exists");
            out.dir = fs::absolute(keep).string();
            out.keep = true;
        } else {
            std::string tmpl = (fs::temp_directory_path() / "getanc-limit-XXXXXX").string();
            if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
            out.dir = tmpl;
        }
        const writer::Geometry g = geometry();
        const std::size_t n = static_cast<std::size_t>(kRows) * kCols;
        std::vector<float> v(n);
        std::vector<uint8_t> q(n);
        int file = 0;
        for (int d = 1; d <= 366; ++d)
            for (int h = 0; h < 24; h += 6, ++file) {
                const int16_t yr = d == 366 ? kYear + 1 : kYear;
                const int16_t dd = d == 366 ? 1 : static_cast<int16_t>(d);
                if (d == 366 && h > 0) break;
                fill(file, v, q);
                writer::TimeRange t;
                t.start_year = t.end_year = yr;
                t.start_day = t.end_day = dd;
                t.start_msec = t.end_msec = h * 3600000;
                char name[64];
                std::snprintf(name, sizeof name, "/met_%04d%03d_%02d.hdf", yr, dd, h);
                const std::string path = out.dir + name;
                writer::write_hdf(path, writer::nrt_file(kParm, g, t, v, q));
                out.files.push_back(block_of(path, julian(yr, dd, h * 3600000)));
            }
        out.db = out.dir + "/index.db";
        const char *dirs[1] = {out.dir.c_str()};
        if (getanc_archive_index(out.db.c_str(), dirs, 1, nullptr) != 0)
            throw std::runtime_error(getanc_archive_last_error());
        const std::size_t count = obs_count();
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> ulat(-89.4f, 89.4f), ulon(-179.4f, 179.4f);
        std::uniform_int_distribution<int> uday(1, 365), ums(0, 86399999);
        std::ofstream csv(out.dir + "/obs.csv");
        csv << "lat,lon,date,msec\n";
        char line[96];
        for (std::size_t i = 0; i < count; ++i) {
            out.lat.push_back(ulat(rng));
            out.lon.push_back(ulon(rng));
            out.year.push_back(kYear);
            out.day.push_back(static_cast<int16_t>(uday(rng)));
            out.msec.push_back(ums(rng));
            std::snprintf(line, sizeof line, "%.9g,%.9g,%04d%03d,%d\n", static_cast<double>(out.lat.back()),
                          static_cast<double>(out.lon.back()), kYear, out.day.back(), out.msec.back());
            csv << line;
        }
        csv.close();
        out.csv = out.dir + "/obs.csv";
        out.values.resize(count);
        out.uncert.resize(count);
        out.flags.resize(count);
        getanc_archive *a = getanc_archive_open(out.db.c_str());
        if (a == nullptr ||
            getanc_archive_sample(a, kParm, count, out.lat.data(), out.lon.data(), out.year.data(), out.day.data(),
                                  out.msec.data(), out.values.data(), out.uncert.data(), out.flags.data(),
                                  nullptr) != 0)
            throw std::runtime_error(getanc_archive_last_error());
        getanc_archive_close(a);
        return out;
    }();
    return y;
}

void counters(benchmark::State &state, std::size_t n) {
    state.counters["obs"] = static_cast<double>(n);
    state.counters["ns_per_obs"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The archive's C API.
void BM_CApi(benchmark::State &state) {
    Year &y = year();
    const std::size_t n = y.lat.size();
    getanc_archive *a = getanc_archive_open(y.db.c_str());
    if (a == nullptr) {
        state.SkipWithError(getanc_archive_last_error());
        return;
    }
    std::vector<float> val(n), unc(n);
    std::vector<int16_t> flag(n);
    for (auto _ : state) {
        if (getanc_archive_sample(a, kParm, n, y.lat.data(), y.lon.data(), y.year.data(), y.day.data(), y.msec.data(),
                                  val.data(), unc.data(), flag.data(), nullptr) != 0) {
            state.SkipWithError(getanc_archive_last_error());
            break;
        }
        benchmark::DoNotOptimize(val.data());
    }
    counters(state, n);
    getanc_archive_close(a);
}

// The command, from the CSV to a CSV file, as a user runs it (its reads in the
// reader process, as by default), or with --no-isolation (its reads in the
// command's process, as the C API's above).
void BM_Command(benchmark::State &state, bool isolated) {
    Year &y = year();
    const std::string out = y.dir + "/matchup.csv";
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
            execl(GETANC_TOOL_PATH, "getanc", "matchup", "--db", y.db.c_str(), "--points", y.csv.c_str(), "--parm",
                  "press", "-o", out.c_str(), isolated ? static_cast<char *>(nullptr) : "--no-isolation",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("getanc matchup failed");
            break;
        }
    }
    counters(state, y.lat.size());
}

bool pread_all(int fd, void *buf, std::size_t n, long long offset) {
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// One grid as read: the values in the file's byte order (big-endian, swapped
// where a corner is taken: an interval's few hundred points touch a small part
// of the grid) and the quality bytes.
struct HeldGrid {
    std::vector<uint32_t> raw = std::vector<uint32_t>(static_cast<std::size_t>(kRows) * kCols);
    std::vector<uint8_t> q = std::vector<uint8_t>(static_cast<std::size_t>(kRows) * kCols);
    bool read(const Block &b) {
        const int fd = ::open(b.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = pread_all(fd, raw.data(), raw.size() * 4, b.value_offset) &&
                        pread_all(fd, q.data(), q.size(), b.qc_offset);
        ::close(fd);
        return ok;
    }
    float value(std::ptrdiff_t k) const {
        return std::bit_cast<float>(__builtin_bswap32(raw[static_cast<std::size_t>(k)]));
    }
};

// julian() of a day of kYear at msec, with the whole days of each day taken
// once: the operations of julian_ after its unpacking.
struct YearDays {
    std::vector<int32_t> days;  // by day of year
    YearDays() : days(367, 0) {
        for (int d = 1; d <= 366; ++d) {
            // julian_ at 0 h less the constant: the whole days from 1900.
            days[static_cast<std::size_t>(d)] = static_cast<int32_t>(julian(kYear, d, 0) - 2415020.5);
        }
    }
    double at(int16_t day, int32_t msec) const {
        const int32_t h = msec / 3600000;
        const int32_t mi = (msec % 3600000) / 60000;
        const double packed = (h * 100 + mi) * 100 + (msec % 60000) / 1000.0;
        // julian_'s unpacking of the packed time, then its sum.
        const int32_t uh = static_cast<int32_t>(packed * 0.0001);
        const int32_t um = static_cast<int32_t>(packed * 0.01) - 100 * uh;
        const double s = (packed - 10000.0 * uh) - 100.0 * um;
        return (((days[static_cast<std::size_t>(day)] + 2415020.5) + uh / 24.0) + um / 1440.0) + s / 86400.0;
    }
};

// The limit: bucket, read each grid once, evaluate with per-point weights.
void BM_Limit(benchmark::State &state) {
    Year &y = year();
    const std::size_t n = y.lat.size();
    const writer::Geometry g = geometry();
    const std::vector<float> alat = writer::lat_axis(g), alon = writer::lon_axis(g);
    std::vector<double> starts;
    for (const Block &b : y.files) starts.push_back(b.start);
    const std::size_t intervals = starts.size() - 1;
    std::vector<float> val(n), unc(n);
    std::vector<int16_t> flag(n);
    std::vector<double> t(n);
    std::vector<uint32_t> interval(n), first(intervals + 1), order(n);
    HeldGrid held[2];
    const YearDays days;
    const ParmKernel pk = parm_kernel(kParm);
    const float lat0 = alat[0], lon0 = alon[0];
    const float rows_per_degree = static_cast<float>(kRows - 1) / (alat[0] - alat[kRows - 1]);
    const float cols_per_degree = static_cast<float>(kCols - 1) / (alon[kCols - 1] - alon[0]);
    for (auto _ : state) {
        // Bucket: each observation's time and interval, counted, then placed.
        std::fill(first.begin(), first.end(), 0u);
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = days.at(y.day[i], y.msec[i]);
            const auto after = std::upper_bound(starts.begin(), starts.end(), t[i]) - starts.begin();
            const auto k = static_cast<uint32_t>(std::clamp<std::ptrdiff_t>(after - 1, 0, static_cast<std::ptrdiff_t>(intervals) - 1));
            interval[i] = k;
            ++first[k + 1];
        }
        for (std::size_t k = 1; k <= intervals; ++k) first[k] += first[k - 1];
        {
            std::vector<uint32_t> at(first.begin(), first.end() - 1);
            for (std::size_t i = 0; i < n; ++i) order[at[interval[i]]++] = static_cast<uint32_t>(i);
        }
        // Walk forward: the grid after an interval is the first of the next.
        std::size_t have = static_cast<std::size_t>(-1);  // index of the file in held[0]
        for (std::size_t k = 0; k < intervals; ++k) {
            if (first[k] == first[k + 1]) continue;
            if (have == k) {
                std::swap(held[0], held[1]);
            } else if (!held[0].read(y.files[k])) {
                state.SkipWithError("read failed");
                return;
            }
            if (!held[1].read(y.files[k + 1])) {
                state.SkipWithError("read failed");
                return;
            }
            // held[1] holds file k + 1, the first grid of the next interval.
            have = k + 1;
            const HeldGrid &a = held[0], &b = held[1];
            const double s1 = starts[k], s2 = starts[k + 1];
            for (uint32_t j = first[k]; j < first[k + 1]; ++j) {
                const uint32_t i = order[j];
                const float phi = y.lat[i], lam = y.lon[i];
                int32_t r = static_cast<int32_t>((lat0 - phi) * rows_per_degree);
                r = std::clamp(r, 0, kRows - 2);
                while (r > 0 && phi > alat[static_cast<std::size_t>(r)]) --r;
                while (r < kRows - 2 && !(phi > alat[static_cast<std::size_t>(r) + 1])) ++r;
                int32_t c = static_cast<int32_t>((lam - lon0) * cols_per_degree);
                c = std::clamp(c, 0, kCols - 2);
                while (c > 0 && lam < alon[static_cast<std::size_t>(c)]) --c;
                while (c < kCols - 2 && lam >= alon[static_cast<std::size_t>(c) + 1]) ++c;
                const int32_t col3 = c, col1 = c + 1;
                const std::ptrdiff_t row1 = static_cast<std::ptrdiff_t>(r) * kCols, row2 = row1 + kCols;
                const std::ptrdiff_t pos[4] = {row1 + col1, row2 + col1, row2 + col3, row1 + col3};
                float f1[4], f2[4];
                for (int q = 0; q < 4; ++q) {
                    f1[q] = corner_float(a.value(pos[q]), a.q[static_cast<std::size_t>(pos[q])], pk.missing);
                    f2[q] = corner_float(b.value(pos[q]), b.q[static_cast<std::size_t>(pos[q])], pk.missing);
                }
                const float lat1 = alat[static_cast<std::size_t>(r)], lat2 = alat[static_cast<std::size_t>(r) + 1];
                const float lon1 = alon[static_cast<std::size_t>(col1)], lon3 = alon[static_cast<std::size_t>(col3)];
                const float dx = fold_lon(lon3 - lon1), dy = lat2 - lat1, dd = dy * dx;
                const SetFit fit1 = fit_set(f1, dx, dy, dd, pk.lo, pk.hi, pk.dflt);
                const SetFit fit2 = fit_set(f2, dx, dy, dd, pk.lo, pk.hi, pk.dflt);
                const float xp = fold_lon(lam - lon1), yp = phi - lat1;
                const double off1 = std::fabs(t[i] - s1), off2 = std::fabs(t[i] - s2);
                if (space_only(false, off1, off2)) {
                    val[i] = eval_set(fit1, xp, yp);
                    unc[i] = 0.0f;
                    flag[i] = static_cast<int16_t>(fit1.flag);
                } else {
                    time_value(eval_set(fit1, xp, yp), eval_set(fit2, xp, yp), time_weights(off1, off2), pk.lo,
                               pk.hi, pk.dflt, val[i], unc[i]);
                    flag[i] = (fit1.flag == 1 || fit2.flag == 1) ? 1 : 0;
                }
            }
        }
        benchmark::DoNotOptimize(val.data());
    }
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < n; ++i)
        mismatches += std::bit_cast<uint32_t>(val[i]) != std::bit_cast<uint32_t>(y.values[i]) ||
                      std::bit_cast<uint32_t>(unc[i]) != std::bit_cast<uint32_t>(y.uncert[i]) || flag[i] != y.flags[i];
    state.counters["mismatches"] = static_cast<double>(mismatches);
    counters(state, n);
}

BENCHMARK(BM_Limit)->Name("Matchup/limit/year_6h_180x360")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CApi)->Name("Matchup/c_api/year_6h_180x360")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, isolated, true)
    ->Name("Matchup/command/year_6h_180x360")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, direct, false)
    ->Name("Matchup/command_no_isolation/year_6h_180x360")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
