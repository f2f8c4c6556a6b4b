// What the command tests of the archive share: the 10-degree test grid of their
// files and a split of the command's CSV lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "writer.hpp"

// 19 x 36 points: latitudes -90 .. 90, longitudes -175 .. 175.
inline writer::Geometry grid_10deg() {
    writer::Geometry g;
    g.rows = 19;
    g.cols = 36;
    g.lat_step = 10.0f;
    g.lon_step = 10.0f;
    g.sw_lat = -90.0f;
    g.sw_lon = -175.0f;
    return g;
}

// The fields of one CSV line, quotes removed and doubled quotes made single.
inline std::vector<std::string> csv_fields(const std::string &line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t k = 0; k < line.size(); ++k) {
        const char c = line[k];
        if (quoted) {
            if (c == '"' && k + 1 < line.size() && line[k + 1] == '"') {
                out.back() += '"';
                ++k;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}
