// getanc_index_bench: "getanc index" of a generated folder of 5,840 small files
// (four years of 6-hourly near-real-time files on a 5-degree grid), run as the
// built command: the files read in the command's own process (--no-isolation,
// the floor, one file at a time) against the same index with the files read in
// reader processes, with one job and with the default jobs (the cores: the
// command line a user runs). The counter x_no_isolation is a row's time over the
// floor's in the same run (the goal: 2 or less for the default jobs).
// GETANC_BENCH_COMMAND names another build of the command to run instead (the
// start of a change, for a figure side by side).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "grid_5deg.hpp"
#include "writer.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kYears = 4;
constexpr int kFiles = kYears * 365 * 4;

struct Folder {
    std::string dir, files;
    ~Folder() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// The files, once for the whole run, in a temporary folder beside the indexes.
const Folder &folder() {
    static Folder f = [] {
        Folder out;
        std::string tmpl = (fs::temp_directory_path() / "getanc-index-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        out.dir = tmpl;
        out.files = out.dir + "/files";
        fs::create_directories(out.files);
        const auto g = grid_5deg();
        const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
        std::vector<float> v(n);
        const std::vector<uint8_t> qc(n, 0);
        for (int y = 2001; y < 2001 + kYears; ++y)
            for (int d = 1; d <= 365; ++d)
                for (int h = 0; h < 24; h += 6) {
                    for (std::size_t k = 0; k < n; ++k)
                        v[k] = 1000.0f + static_cast<float>((k * 7 + static_cast<std::size_t>(d * 4 + h)) % 40);
                    writer::TimeRange t;
                    t.start_year = t.end_year = static_cast<int16_t>(y);
                    t.start_day = t.end_day = static_cast<int16_t>(d);
                    t.start_msec = t.end_msec = h * 3600000;
                    char name[64];
                    std::snprintf(name, sizeof name, "/met_%04d%03d_%02d.hdf", y, d, h);
                    writer::write_hdf(out.files + name, writer::nrt_file(2, g, t, v, qc));
                }
        return out;
    }();
    return f;
}

// Runs the command (an argv array, no shell) with its standard error to a file;
// true when it ended with 0 and said it read every file, none unreadable.
bool index_once(const std::vector<std::string> &extra, std::string &why) {
    const Folder &f = folder();
    const std::string db = f.dir + "/index.db", err = f.dir + "/index.err";
    std::error_code ec;
    fs::remove(db, ec);
    // GETANC_BENCH_COMMAND runs the same rows on another build of the command.
    const char *other = std::getenv("GETANC_BENCH_COMMAND");
    std::vector<std::string> args = {other != nullptr && *other != '\0' ? other : GETANC_COMMAND, "index", f.files,
                                     "--db", db};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        why = "cannot start the command";
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string want = std::to_string(kFiles) + " files: " + std::to_string(kFiles) + " read (0 of them unreadable)";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || said.find(want) == std::string::npos) {
        why = "the index did not read every file: " + said;
        return false;
    }
    return true;
}

double floor_seconds = 0;  // the --no-isolation row's time per index, this run

double run_rows(benchmark::State &state, const std::vector<std::string> &extra) {
    folder();
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string why;
        if (!index_once(extra, why)) {
            state.SkipWithError(why.c_str());
            return 0;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["files"] = kFiles;
    return state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0;
}

void BM_IndexNoIsolation(benchmark::State &state) {
    floor_seconds = run_rows(state, {"--no-isolation"});
    state.counters["x_no_isolation"] = 1.0;
}

void report_ratio(benchmark::State &state, double seconds) {
    if (floor_seconds > 0) state.counters["x_no_isolation"] = seconds / floor_seconds;
}

void BM_IndexIsolatedOneJob(benchmark::State &state) { report_ratio(state, run_rows(state, {"--jobs", "1"})); }

void BM_IndexIsolatedCores(benchmark::State &state) { report_ratio(state, run_rows(state, {})); }

BENCHMARK(BM_IndexNoIsolation)
    ->Name("Index/floor/no_isolation/5840")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_IndexIsolatedOneJob)
    ->Name("Index/isolated/jobs_1/5840")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_IndexIsolatedCores)
    ->Name("Index/isolated/jobs_cores/5840")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
