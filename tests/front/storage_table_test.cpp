// The process-wide cache's storage requests to allocateMemory: names, sizes and
// order, each once per process and when its owner first needs it; and the
// grids land in the blocks of the layout (press slot A is float grid 2).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "getanc.h"
#include "recorded_allocations.hpp"
#include "test_support.hpp"
#include "writer.hpp"

namespace {

using testsupport::capture_stdout;
using testsupport::g_allocations;

std::vector<std::pair<std::string, std::size_t>> asked_since(std::size_t from) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (std::size_t k = from; k < g_allocations.size(); ++k)
        out.emplace_back(g_allocations[k].name, g_allocations[k].size);
    return out;
}

int32_t request(const std::string &f1, const std::string &f2, const std::string &f3, int16_t parm,
                float *value) {
    const float lat = 0.5f, lon = 0.5f;
    float uncert = 0;
    int16_t qc = 0;
    int32_t rc = -9;
    capture_stdout([&] {
        rc = get_ancillary(&lat, &lon, 1, 2004, 100, 100, 3 * 3600000, f1.c_str(), f2.c_str(),
                           f3.c_str(), "", parm, value, &uncert, &qc);
    });
    return rc;
}

TEST(StorageTable, EachBlockIsAskedForOnceWhenItsOwnerFirstNeedsIt) {
    using Table = std::vector<std::pair<std::string, std::size_t>>;
    testsupport::TempDir dir;
    writer::Geometry g;
    g.rows = 2, g.cols = 2, g.lat_step = 1, g.lon_step = 1, g.sw_lat = 0, g.sw_lon = 0;
    const std::string clim = dir.file("clim.hdf"), missing = dir.file("missing.hdf");
    writer::write_hdf(clim, writer::climatology_file(g, {2}, [](int, int mo, int32_t, int32_t) {
                          return 1000.0f + static_cast<float>(mo);
                      }));
    std::string f[3];
    for (int k = 0; k < 3; ++k) {
        f[k] = dir.file("p" + std::to_string(k) + ".hdf");
        writer::TimeRange t;
        t.start_day = t.end_day = 100;
        t.start_msec = t.end_msec = 6 * 3600000 * k;
        writer::write_hdf(f[k], writer::nrt_file(2, g, t, std::vector<float>(4, 990.0f + k),
                                                 std::vector<uint8_t>(4, 0)));
    }
    float value = 0;
    g_allocations.clear();

    // The first request, refused at once: the nine cache stores, in order.
    EXPECT_EQ(request("", "", "", 2, &value), -1);
    const Table nine = {{"qc_buf", 12467532},     {"uvpph_buf", 41558440}, {"c_uvpph_lat", 2884},
                        {"c_uvpph_lon", 5764},    {"nrt_uvpph_lat", 2884}, {"nrt_uvpph_lon", 5764},
                        {"oz_lat", 2884},         {"oz_lon", 5764},        {"oz_buf", 4155844}};
    EXPECT_EQ(asked_since(0), nine);
    EXPECT_EQ(request("", "", "", 2, &value), -1);
    EXPECT_EQ(g_allocations.size(), 9u);

    // The first check of the cache that passes: names and months.
    EXPECT_EQ(request(clim, "", "", 2, &value), 0);
    EXPECT_EQ(value, 1004.0f);  // April
    EXPECT_EQ(asked_since(9), (Table{{"p_files1", 1530}, {"p_files2", 1530}, {"prev_mth", 12}}));
    // The grid read lies in press's slot A: float grid 2 of "uvpph_buf".
    const auto *uvpph = static_cast<const float *>(g_allocations[1].block);
    EXPECT_EQ(uvpph[2u * MAX_GRID_POINTS], 1004.0f);

    // The first file time range: the time table; the first near-real-time read:
    // the saved ozone longitudes.
    EXPECT_EQ(request(missing, f[1], f[2], 2, &value), -1);
    EXPECT_EQ(asked_since(12), (Table{{"ftime", 288}}));
    EXPECT_EQ(request(f[0], f[1], f[2], 2, &value), 0);
    EXPECT_EQ(value, 990.5f);
    EXPECT_EQ(asked_since(13), (Table{{"lon_buf_p4", 5764}}));

    // Nothing more, whatever is asked next.
    EXPECT_EQ(request(f[0], f[1], f[2], 4, &value), -1);  // no ozone grid in these files
    EXPECT_EQ(request(clim, "", "", 0, &value), -1);      // no z_wind_mean either
    EXPECT_EQ(g_allocations.size(), 14u);
}

}  // namespace
