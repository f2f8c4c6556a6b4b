// The 5-degree global grid of the archive tests and the matchup benchmark:
// 37 x 72 points, latitudes -90 .. 90, longitudes -177.5 .. 177.5.
#pragma once

#include "writer.hpp"

inline writer::Geometry grid_5deg() {
    writer::Geometry g;
    g.rows = 37;
    g.cols = 72;
    g.lat_step = 5.0f;
    g.lon_step = 5.0f;
    g.sw_lat = -90.0f;
    g.sw_lon = -177.5f;
    return g;
}
