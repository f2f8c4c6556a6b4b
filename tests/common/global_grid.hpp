// Geometry of a regular grid of cell centres covering the whole globe.
#pragma once

#include <cstdint>

#include "writer.hpp"

namespace testsupport {

// rows x cols cells spanning -90..90 and -180..180, the first centre half a step
// inside the south-west corner.
inline writer::Geometry global_geometry(int32_t rows, int32_t cols) {
    writer::Geometry g;
    g.rows = rows;
    g.cols = cols;
    g.lat_step = 180.0f / static_cast<float>(rows);
    g.lon_step = 360.0f / static_cast<float>(cols);
    g.sw_lat = -90.0f + g.lat_step / 2;
    g.sw_lon = -180.0f + g.lon_step / 2;
    return g;
}

}  // namespace testsupport
