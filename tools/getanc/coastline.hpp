// Coastlines for the map, from the binned GSHHG shorelines that Debian ships
// (package gmt-gshhg-low: netCDF files of 10-degree bins holding polyline
// segments). Read with netCDF-C; no HDF4 here.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct Polyline {
    std::vector<float> lon, lat;  // degrees; longitudes 0 to 360
};

// The low-resolution shoreline file of the installed package, or "" when the
// package is not installed.
std::string coastline_file();

// The shore segments of levels 1 (land against sea) and 2 (lakes); throws
// std::runtime_error naming the file when it cannot be read.
std::vector<Polyline> read_coastlines(const std::string &path);

}  // namespace cli
