// Threads: sources of each form (netCDF-4, netCDF-3, Zarr with Blosc and zlib
// chunks, GRIB2, GRIB1) opened and read on several threads at once give, read
// for read, what one thread reads alone. netCDF-C, HDF5 and ecCodes are not
// thread-safe: the readers serialise their calls, and keep HDF5 from printing
// its error stacks on any thread. Also built with
// ThreadSanitizer (build-tsan), which must report nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "getanc.h"
#include "sources/source.hpp"
#include "test_support.hpp"

using getanc::sources::open_source;

namespace {

struct Read {
    std::string path;
    int16_t parameter;
    std::size_t step;
    std::vector<float> values;
    std::vector<uint8_t> qc;
};

bool read_one(const std::string &path, int16_t parm, std::size_t step, std::vector<float> &v,
              std::vector<uint8_t> &q, std::string *why) {
    auto src = open_source(path, {}, why);
    if (!src) return false;
    const auto *g = src->grid_of(parm);
    if (!g) return false;
    v.assign(static_cast<std::size_t>(g->grid.rows) * static_cast<std::size_t>(g->grid.cols), 0.0f);
    q.assign(v.size(), 0);
    return src->read(parm, step, v.data(), q.data(), why);
}

}  // namespace

TEST(SourceThreads, ConcurrentReadsEqualSingleReads) {
    testsupport::TempDir dir;
    const std::string cmd = std::string("/usr/bin/python3 ") + GETANC_SOURCE_DIR + "/tests/sources/make_sources.py " +
                            dir.path().string() + " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<Read> reads;
    const struct {
        const char *file;
        int16_t parm;
        std::size_t steps;
    } plan[] = {
        {"era5_new.nc", GETANC_PRESS, 3},          {"era5_new.nc", GETANC_REL_HUM, 3},
        {"era5_old.nc", GETANC_Z_WIND, 2},          {"merra2_inst1_2d_asm.nc4", GETANC_OZONE, 3},
        {"era5_blosc.zarr", GETANC_Z_WIND, 2},      {"era5_zlib.zarr", GETANC_PRESS, 2},
        {"gfs.t00z.pgrb2.0p25.f000", GETANC_P_WATER, 2}, {"era5_sfc.grib1", GETANC_OZONE, 2},
    };
    for (const auto &p : plan) {
        for (std::size_t s = 0; s < p.steps; ++s) {
            Read r{dir.file(p.file), p.parm, s, {}, {}};
            std::string why;
            ASSERT_TRUE(read_one(r.path, r.parameter, r.step, r.values, r.qc, &why)) << r.path << ": " << why;
            reads.push_back(std::move(r));
        }
    }
    constexpr int kThreads = 6, kRounds = 3;
    std::vector<int> mismatches(kThreads, 0);
    // HDF5 prints nothing on the worker threads (netCDF-C's probes of absent
    // attributes are errors to HDF5).
    const std::string err = testsupport::capture_stderr([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    for (std::size_t k = 0; k < reads.size(); ++k) {
                        const Read &r = reads[(k + static_cast<std::size_t>(t) * 3) % reads.size()];
                        std::vector<float> v;
                        std::vector<uint8_t> q;
                        std::string why;
                        if (!read_one(r.path, r.parameter, r.step, v, q, &why) || v.size() != r.values.size() ||
                            std::memcmp(v.data(), r.values.data(), v.size() * sizeof(float)) != 0 || q != r.qc)
                            ++mismatches[static_cast<std::size_t>(t)];
                    }
                }
            });
        }
        for (auto &th : threads) th.join();
    });
    EXPECT_EQ(err.find("HDF5-DIAG"), std::string::npos) << err.substr(0, 2000);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}
