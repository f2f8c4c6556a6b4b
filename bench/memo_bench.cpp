// Near-real-time requests for files the process has read before, after the
// cache and the time-range table have let them go: what the library's memo of
// each file's layout buys (no SDstart: open, fstat, pread).
//
// Method. Five sets of three files (copies of the fixture files, so that no
// other benchmark's links touch their status-change time), their modification
// times set an hour back and left to settle for two seconds, are requested in
// turn, once each before the clock starts. The turn of 15 names is longer than
// the time-range table (twelve names, first in, first out) and the cache's
// slots, so every timed request reads its three time ranges and both grids
// again, as an archive walking through files it has seen, or a repeated read
// of the same files after the cache dropped them. A cold request in a new
// process has no memo: Cold/nrt_request (fresh names each time) is that case.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "getanc.h"

namespace bench {
namespace {

constexpr int kSets = 5;

void age(const std::string &path) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The copies for one grid of press (2) or ozone (4), made once.
const std::vector<NrtSet> &seen_sets(int parm, Grid grid) {
    static std::vector<NrtSet> sets[2][2];
    std::vector<NrtSet> &out = sets[parm == 4 ? 1 : 0][grid == Grid::Quarter ? 1 : 0];
    if (!out.empty()) return out;
    const NrtSet &base = fixtures().nrt(grid, parm);
    for (int k = 0; k < kSets; ++k) {
        auto copy = [&](const std::string &src) {
            const std::string name = fixtures().dir + "/seen" + std::to_string(k) + "_" +
                                     std::filesystem::path(src).filename().string();
            std::filesystem::copy_file(src, name, std::filesystem::copy_options::overwrite_existing);
            age(name);
            return name;
        };
        out.push_back({copy(base.f1), copy(base.f2), copy(base.f3)});
    }
    // Files whose status changed in the last two seconds are not memoised.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return out;
}

void BM_SeenNrt(benchmark::State &state, int parm, Grid grid) {
    const std::vector<NrtSet> &sets = seen_sets(parm, grid);
    const Points &pts = points(Pattern::Scan);
    std::vector<float> values(kScanLine);
    std::vector<float> uncert(kScanLine);
    std::vector<int16_t> qc(kScanLine);
    int32_t failed = 0;
    auto request = [&](const NrtSet &s) {
        failed |= get_ancillary(pts.lat.data(), pts.lon.data(), kScanLine, kYear, kDay, kDay, kMsec,
                                s.f1.c_str(), s.f2.c_str(), s.f3.c_str(), "", static_cast<int16_t>(parm),
                                values.data(), uncert.data(), qc.data());
    };
    for (const NrtSet &s : sets) request(s);
    std::size_t next = 0;
    for (auto _ : state) {
        request(sets[next]);
        next = (next + 1) % sets.size();
    }
    if (failed != 0) state.SkipWithError("a request failed");
}

bool register_memo() {
    for (int parm : {2, 4})
        for (Grid grid : {Grid::Quarter, Grid::Deg1}) {
            const std::string p = parm == 2 ? "press/" : "ozone/";
            with_min(benchmark::RegisterBenchmark(
                         ("Cold/nrt_request_seen/" + p + grid_label(grid)).c_str(), BM_SeenNrt,
                         parm, grid))
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    return true;
}

const bool registered = register_memo();

}  // namespace
}  // namespace bench
