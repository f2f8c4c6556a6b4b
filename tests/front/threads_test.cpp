// Threads: requests made from several threads at once give the values of the
// same requests made one by one. Also built with ThreadSanitizer (build-tsan),
// which must report nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

namespace {

constexpr int16_t kYear = 2004;
constexpr int16_t kDay = 100;
constexpr int16_t kPress = GETANC_PRESS;

writer::TimeRange snapshot(int hour) {
    writer::TimeRange t;
    t.start_year = t.end_year = kYear;
    t.start_day = t.end_day = kDay;
    t.start_msec = t.end_msec = hour * 3600000;
    return t;
}

// Three near-real-time press files at 0, 6 and 12 h on a 2-degree grid, their
// field shifted by `seed`, so that every set gives other values.
struct FileSet {
    std::string f[3];
};
FileSet write_set(const testsupport::TempDir &dir, int seed) {
    writer::Geometry g;
    g.rows = 90;
    g.cols = 180;
    g.lat_step = 2.0f;
    g.lon_step = 2.0f;
    g.sw_lat = -89.0f;
    g.sw_lon = -179.0f;
    const std::vector<float> lat = writer::lat_axis(g), lon = writer::lon_axis(g);
    FileSet s;
    for (int k = 0; k < 3; ++k) {
        std::vector<float> v;
        std::vector<uint8_t> q;
        for (int32_t r = 0; r < g.rows; ++r)
            for (int32_t c = 0; c < g.cols; ++c) {
                v.push_back(static_cast<float>(1000.0 + 10.0 * std::sin(0.05 * lat[r] + 0.02 * lon[c] + seed) +
                                               3.0 * k + 0.1 * seed));
                q.push_back((r * 7 + c * 3 + seed) % 29 == 0 ? QC_MISSING : 0);
            }
        s.f[k] = dir.file("set" + std::to_string(seed) + "_" + std::to_string(k) + ".hdf");
        writer::write_hdf(s.f[k], writer::nrt_file(kPress, g, snapshot(6 * k), v, q));
    }
    return s;
}

std::vector<float> points(int seed, bool lat) {
    std::vector<float> out;
    for (int i = 0; i < 50; ++i) {
        const float a = std::fmod(37.7f * static_cast<float>(i + seed), 170.0f) - 85.0f;
        const float b = std::fmod(91.3f * static_cast<float>(i + 3 * seed), 358.0f) - 179.0f;
        out.push_back(lat ? a : b);
    }
    return out;
}

struct Sample {
    int32_t rc = -9;
    std::vector<float> values, uncert;
    std::vector<int16_t> qc;
    bool operator==(const Sample &o) const {
        // Bit for bit.
        return rc == o.rc && qc == o.qc &&
               std::memcmp(values.data(), o.values.data(), values.size() * sizeof(float)) == 0 &&
               std::memcmp(uncert.data(), o.uncert.data(), uncert.size() * sizeof(float)) == 0;
    }
};

Sample classic(const FileSet &s, int seed, int32_t msec) {
    const std::vector<float> lat = points(seed, true), lon = points(seed, false);
    Sample out;
    out.values.assign(lat.size(), 0.0f);
    out.uncert.assign(lat.size(), 0.0f);
    out.qc.assign(lat.size(), 0);
    out.rc = get_ancillary(lat.data(), lon.data(), static_cast<int16_t>(lat.size()), kYear, kDay,
                           kDay, msec, s.f[0].c_str(), s.f[1].c_str(), s.f[2].c_str(), "", kPress,
                           out.values.data(), out.uncert.data(), out.qc.data());
    return out;
}

// Two threads on the classic calls, each with its own files for the same
// parameter: the calls are serialised on the default context, so each gets the
// values of its own files, as it would alone.
TEST(ClassicFromTwoThreads, SerialisedAndEachGetsItsOwnFilesValues) {
    testsupport::TempDir dir;
    getanc_set_message_handler(getanc_quiet_handler, nullptr);
    const FileSet sets[2] = {write_set(dir, 1), write_set(dir, 2)};
    const int32_t times[2] = {3 * 3600000, 9 * 3600000};
    Sample want[2][2];
    for (int t = 0; t < 2; ++t)
        for (int m = 0; m < 2; ++m) {
            want[t][m] = classic(sets[t], t, times[m]);
            ASSERT_EQ(want[t][m].rc, 0);
        }
    ASSERT_FALSE(want[0][0] == want[1][0]);

    int mismatches[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (!(classic(sets[t], t, times[i % 2]) == want[t][i % 2])) ++mismatches[t];
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
    getanc_set_message_handler(nullptr, nullptr);
}

}  // namespace
