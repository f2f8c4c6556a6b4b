// Cached requests from several threads at once, each thread with its own
// context: the lock of the HDF library is never taken on a cached request, so
// the points per second should grow with the number of threads (up to the
// number of cores). "scaling" is the throughput of all threads over that of the
// single thread measured first in the same run.
//
// The classic entry from several threads at once: one-point get_ancillary
// requests the default context answers from its cache, serialised by the lock
// of the classic calls. "scaling" is again the total over the single thread's
// rate; the lock is good when it stays at 1 or above (threads that take turns
// must not get less done than one thread alone).
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "bench_support.hpp"
#include "getanc.h"

namespace bench {
namespace {

constexpr int kPoints = 1500;
double g_single_rate = 0.0;  // points per second of the 1-thread run

void run_threads(benchmark::State &state) {
    // The fixtures are written once, before any thread uses them.
    static std::once_flag once;
    std::call_once(once, [] {
        fixtures();
        points(Pattern::Scan);
    });
    const NrtSet &set = fixtures().nrt(Grid::Deg1, 2);
    const Points &pts = points(Pattern::Scan);

    getanc_context *ctx = getanc_context_new();
    if (ctx == nullptr) {
        state.SkipWithError("no context");
        return;
    }
    getanc_context_set_message_handler(ctx, getanc_quiet_handler, nullptr);
    std::vector<float> values(kPoints), uncert(kPoints);
    std::vector<int16_t> qc(kPoints);
    // Each thread walks its own part of the swath.
    std::size_t offset = (static_cast<std::size_t>(state.thread_index()) * 40 * kPoints) %
                         (pts.size() - kPoints);
    auto call = [&] {
        return getanc_sample(ctx, pts.lat.data() + offset, pts.lon.data() + offset, kPoints, kYear,
                             kDay, kDay, kMsec, set.f1.c_str(), set.f2.c_str(), set.f3.c_str(),
                             "", 2, values.data(), uncert.data(), qc.data());
    };
    int32_t failed = call();  // reads the grids: every timed request is cached

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        failed |= call();
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
        offset += kPoints;
        if (offset + kPoints > pts.size()) offset = 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getanc_context_free(ctx);
    if (failed != 0) state.SkipWithError("a request failed");

    // Counters of the threads are summed: the points per second of all threads.
    const double rate = seconds > 0 ? static_cast<double>(state.iterations()) * kPoints / seconds : 0;
    state.counters["pts_per_s"] = rate;
    if (state.threads() == 1) g_single_rate = rate;
    if (g_single_rate > 0) state.counters["scaling"] = rate / g_single_rate;
}

BENCHMARK(run_threads)
    ->Name("Threads/cached/nrt/press/180x360/scan/1500")
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

double g_classic_single_rate = 0.0;  // calls per second of the 1-thread run

void run_classic_threads(benchmark::State &state) {
    static std::once_flag once;
    std::call_once(once, [] {
        fixtures();
        points(Pattern::Scan);
        getanc_set_message_handler(getanc_quiet_handler, nullptr);
    });
    const NrtSet &set = fixtures().nrt(Grid::Deg1, 2);
    const Points &pts = points(Pattern::Scan);
    float value = 0.0f, uncert = 0.0f;
    int16_t qc = 0;
    // Each thread walks its own part of the swath, one point per call.
    std::size_t k = (static_cast<std::size_t>(state.thread_index()) * 40 * kScanLine) % pts.size();
    auto call = [&] {
        return get_ancillary(&pts.lat[k], &pts.lon[k], 1, kYear, kDay, kDay, kMsec,
                             set.f1.c_str(), set.f2.c_str(), set.f3.c_str(), "", 2, &value,
                             &uncert, &qc);
    };
    int32_t failed = call();  // the first thread's reads: the timed requests are cached

    // The threads enter the loop together and leave it together (Google
    // Benchmark holds each at a barrier there), so that each thread's time is
    // that of the whole run, however the lock shared the calls out: the rates
    // summed are the calls of all threads over the run's time.
    std::chrono::steady_clock::time_point start;
    bool first = true;
    for (auto _ : state) {
        if (first) {
            start = std::chrono::steady_clock::now();
            first = false;
        }
        failed |= call();
        benchmark::DoNotOptimize(value);
        if (++k == pts.size()) k = 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed != 0) state.SkipWithError("a request failed");

    // Summed over the threads: the calls per second of all threads.
    const double rate = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
    state.counters["calls_per_s"] = rate;
    if (state.threads() == 1) g_classic_single_rate = rate;
    if (g_classic_single_rate > 0) state.counters["scaling"] = rate / g_classic_single_rate;
}

BENCHMARK(run_classic_threads)
    ->Name("Threads/classic/nrt/press/180x360/scan/1")
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
}  // namespace bench
