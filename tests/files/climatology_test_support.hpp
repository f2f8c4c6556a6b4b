// What the climatology reader tests share: the fixture's geometry and values,
// and the caller's buffers preset so that what a read leaves untouched shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "getanc.h"
#include "writer.hpp"

namespace climtest {

inline const writer::Geometry kGeom{5, 8, 2.5f, 1.25f, -5.0f, -10.0f};

inline float field(int parm, int month, int32_t row, int32_t col) {
    return static_cast<float>(parm * 1000 + month * 50 + row * 8 + col);
}

// The caller's buffers, preset so that what a read leaves untouched shows.
struct Outputs {
    int32_t dims[2] = {-3, -3};
    std::vector<float> lat = std::vector<float>(MAX_GRID_ROWS, 77.0f);
    std::vector<float> lon = std::vector<float>(MAX_GRID_COLS, 88.0f);
    // Exactly one cache grid of the parameter's type.
    std::vector<unsigned char> data;
    explicit Outputs(int parm)
        : data(static_cast<std::size_t>(MAX_GRID_POINTS) * (parm == 4 ? 2 : 4), 0xAB) {}

    int32_t read(const std::string &path, int parm, int month) {
        return read_climatology(path.c_str(), static_cast<int16_t>(parm), static_cast<int16_t>(month),
                                dims, lat.data(), lon.data(), data.data());
    }
    float value(int parm, std::size_t k) const {
        if (parm == 4) {
            int16_t v;
            std::memcpy(&v, data.data() + 2 * k, 2);
            return v;
        }
        float v;
        std::memcpy(&v, data.data() + 4 * k, 4);
        return v;
    }
    // A read of kGeom's grid: its sizes, its axes (nothing written past
    // them), want(row, col) at every point and nothing written past the grid.
    template <class Want>
    void expect_grid(int parm, Want want) const {
        EXPECT_EQ(dims[0], 5);
        EXPECT_EQ(dims[1], 8);
        EXPECT_EQ(std::vector<float>(lat.begin(), lat.begin() + 5), writer::lat_axis(kGeom));
        EXPECT_EQ(std::vector<float>(lon.begin(), lon.begin() + 8), writer::lon_axis(kGeom));
        EXPECT_EQ(lat[5], 77.0f);
        EXPECT_EQ(lon[8], 88.0f);
        for (int32_t r = 0; r < 5; ++r)
            for (int32_t col = 0; col < 8; ++col)
                EXPECT_EQ(value(parm, static_cast<std::size_t>(r * 8 + col)), want(r, col));
        EXPECT_EQ(data[(parm == 4 ? 2 : 4) * 40], 0xAB);  // nothing beyond the grid
    }
    void expect_untouched() const {
        EXPECT_EQ(dims[0], -3);
        EXPECT_EQ(dims[1], -3);
        EXPECT_EQ(lat, std::vector<float>(MAX_GRID_ROWS, 77.0f));
        EXPECT_EQ(lon, std::vector<float>(MAX_GRID_COLS, 88.0f));
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](unsigned char b) { return b == 0xAB; }));
    }
};

}  // namespace climtest
