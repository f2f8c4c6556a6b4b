// getanc_archive_bench: a matchup of 1,000,000 observations over a generated
// year of 6-hourly files (small 5-degree grids, to keep the disk use modest):
// observations per second, and the number of grid reads against the number of
// distinct grids read (the goal: equal, each grid read once). The floor in the
// same run: the same get_ancillary calls made directly with the files chosen
// beforehand, in time order, one observation a call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "getanc.h"
#include "getanc_archive.h"
#include "grid_5deg.hpp"
#include "hdf_read_log.hpp"
#include "writer.hpp"

namespace {

namespace fs = std::filesystem;

// Times one matchup over a generated year of files in two ways: through the archive engine, and as
// a floor through one get_ancillary call per observation. year() builds the files, the index and
// the observations once, and both benchmarks share them, so they work on equal input. Each
// benchmark does its preparation before its timed loop and records the grid reads inside it;
// report_reads then turns that log into counters.
constexpr std::size_t kObs = 1000000;
constexpr int16_t kYear = 2005;

// The observations are parallel arrays: index i in each vector belongs to observation i. The
// destructor deletes the folder with everything in it, using the error code form so that it does
// not throw; an empty dir means no folder was made.
struct Year {
    std::string dir, db;
    std::vector<float> lat, lon;
    std::vector<int16_t> year, day;
    std::vector<int32_t> msec;
    ~Year() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// 365 days x 4 analyses of press, a climatology, the index, and the observations
// (random places, times spread over the year to the millisecond).
const Year &year() {
    static Year y = [] {
        Year out;
        std::string tmpl = (fs::temp_directory_path() / "getanc-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        out.dir = tmpl;
        const auto g = grid_5deg();
        const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
        std::vector<float> v(n);
        const std::vector<uint8_t> qc(n, 0);
        for (int d = 1; d <= 365; ++d)
            for (int h = 0; h < 24; h += 6) {
                // A cheap pattern from 1000 to 1039 that varies with cell and time: cell 1 on day
                // 1 at 06h gives (7 + 4 + 6) % 40 = 17, so 1017.
                for (std::size_t k = 0; k < n; ++k)
                    v[k] = 1000.0f + static_cast<float>((k * 7 + static_cast<std::size_t>(d * 4 + h)) % 40);
                writer::TimeRange t;
                t.start_year = t.end_year = kYear;
                t.start_day = t.end_day = static_cast<int16_t>(d);
                // Start and end are equal, so each file stands for one instant; 18h is 64800000
                // ms.
                t.start_msec = t.end_msec = h * 3600000;
                char name[64];
                // Zero padding keeps the names distinct and in time order: day 7 at 06h becomes
                // met_2005007_06.hdf.
                std::snprintf(name, sizeof name, "/met_%04d%03d_%02d.hdf", kYear, d, h);
                writer::write_hdf(out.dir + name, writer::nrt_file(2, g, t, v, qc));
            }
        writer::write_hdf(out.dir + "/clim.hdf", writer::climatology_file(g, {2}, [](int, int m, int32_t i, int32_t) {
                              return 1000.0f + static_cast<float>(m + i);
                          }));
        out.db = out.dir + "/index.db";
        const char *dirs[1] = {out.dir.c_str()};
        if (getanc_archive_index(out.db.c_str(), dirs, 1, nullptr) != 0)
            throw std::runtime_error(getanc_archive_last_error());
        // The fixed seed gives the same observations on every run with the same standard library.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> ulat(-89.0f, 89.0f), ulon(-180.0f, 180.0f);
        // Both bounds are included: 2005 has 365 days, and 86399999 is the last millisecond of a
        // day.
        std::uniform_int_distribution<int> uday(1, 365), ums(0, 86399999);
        for (std::size_t i = 0; i < kObs; ++i) {
            out.lat.push_back(ulat(rng));
            out.lon.push_back(ulon(rng));
            out.year.push_back(kYear);
            out.day.push_back(static_cast<int16_t>(uday(rng)));
            out.msec.push_back(ums(rng));
        }
        return out;
    }();
    return y;
}

// A reads_per_grid of 1.0 means that no grid was read twice; 1460 distinct grids with 2920 reads
// would give 2.0. An empty log reports 0 instead of dividing by zero.
void report_reads(benchmark::State &state) {
    const auto &log = hdf_read_log::log();
    state.counters["grid_reads"] = static_cast<double>(log.total);
    state.counters["distinct_grids"] = static_cast<double>(log.reads.size());
    state.counters["reads_per_grid"] =
        log.reads.empty() ? 0.0 : static_cast<double>(log.total) / static_cast<double>(log.reads.size());
}

// The matchup engine: choice, grouping, time order, batches.
void BM_Matchup(benchmark::State &state) {
    // Building the data set, opening the archive and allocating the results stay outside the timed
    // loop.
    const Year &y = year();
    getanc_archive *a = getanc_archive_open(y.db.c_str());
    if (a == nullptr) {
        state.SkipWithError(getanc_archive_last_error());
        return;
    }
    std::vector<float> val(kObs), unc(kObs);
    std::vector<int16_t> flag(kObs);
    for (auto _ : state) {
        hdf_read_log::start();
        const int rc = getanc_archive_sample(a, 2, kObs, y.lat.data(), y.lon.data(), y.year.data(), y.day.data(),
                                             y.msec.data(), val.data(), unc.data(), flag.data(), nullptr);
        hdf_read_log::stop();
        // A single observation without a value is enough to make the run fail, so a reported rate
        // stands for a complete matchup.
        if (rc != 0) {
            state.SkipWithError(getanc_archive_last_error());
            break;
        }
        benchmark::DoNotOptimize(val.data());
    }
    // kIsRate divides the total by the measured time: 1000000 observations in 2 s show as 500000.
    state.counters["obs_per_second"] =
        benchmark::Counter(static_cast<double>(kObs) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    report_reads(state);
    getanc_archive_close(a);
}

// The floor: the files chosen beforehand, observations sorted by time, one
// get_ancillary call each.
void BM_HandMadeCalls(benchmark::State &state) {
    const Year &y = year();
    getanc_archive *a = getanc_archive_open(y.db.c_str());
    if (a == nullptr) {
        state.SkipWithError(getanc_archive_last_error());
        return;
    }
    std::vector<std::size_t> order(kObs);
    for (std::size_t i = 0; i < kObs; ++i) order[i] = i;
    // Only an index is sorted, so the shared observations keep their order. The year is left out
    // of the key because it is the same for all of them.
    std::sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
        return std::tie(y.day[p], y.msec[p]) < std::tie(y.day[q], y.msec[q]);
    });
    struct Files {
        std::string f1, f2, f3;
    };
    std::vector<Files> files(kObs);
    getanc_archive_choice ch{};
    for (std::size_t i = 0; i < kObs; ++i) {
        if (getanc_archive_choose(a, 2, y.year[i], y.day[i], y.msec[i], &ch) != 0) {
            state.SkipWithError(getanc_archive_last_error());
            getanc_archive_close(a);
            return;
        }
        // The names are copied into strings because ch is reused for the next observation and the
        // archive is closed before the timed loop. files is indexed by observation, not by place
        // in order.
        files[i] = {ch.file1, ch.file2, ch.file3};
    }
    getanc_archive_close(a);
    // Choosing and sorting are already done, so this measures the calls alone, while BM_Matchup's
    // time includes both.
    for (auto _ : state) {
        hdf_read_log::start();
        for (const std::size_t i : order) {
            float v = 0, u = 0;
            int16_t q = 0;
            const Files &f = files[i];
            get_ancillary(&y.lat[i], &y.lon[i], 1, y.year[i], y.day[i], y.day[i], y.msec[i], f.f1.c_str(), f.f2.c_str(),
                          f.f3.c_str(), "", 2, &v, &u, &q);
            benchmark::DoNotOptimize(v);
        }
        hdf_read_log::stop();
    }
    state.counters["obs_per_second"] =
        benchmark::Counter(static_cast<double>(kObs) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    report_reads(state);
}

// One iteration each, so the read counts describe a single pass. The 1000000 in the names is plain
// text and has to follow kObs by hand.
BENCHMARK(BM_HandMadeCalls)->Name("Matchup/floor/hand_made_calls/1000000")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Matchup)->Name("Matchup/archive/year_6h/1000000")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
