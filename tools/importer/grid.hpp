// Grid geometry of the importer: checks that coordinate axes are regular,
// orders rows north to south and columns west to east within -180..180 (by
// reordering the input's rows and columns, never by resampling), and averages
// blocks of N x N points. No netCDF, HDF4 or UDUNITS here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace importer {

// Where the rows (or columns) of the layout's grid come from: element k of the
// output axis is element index[k] of the input axis, at coordinate coord[k].
struct AxisPlan {
    std::vector<std::size_t> index;
    std::vector<double> coord;
    double step = 0;  // positive, degrees
    std::string note; // what was done ("rows reversed", "columns rotated by 180"), or empty
    bool operator==(const AxisPlan &o) const { return coord == o.coord; }
};

// The spacing of an evenly spaced axis (signed: negative when it falls); throws
// ImportError with `what` ("latitude of FILE") when it has fewer than two
// values or is not evenly spaced.
double regular_step(const std::vector<double> &c, const std::string &what);

// Rows north to south; throws ImportError for an irregular axis or one beyond +-90.
AxisPlan latitude_plan(const std::vector<double> &lat, const std::string &what);
// Columns ascending within -180..180: an axis in 0..360 (or any other range) is
// rotated so that it starts at its westernmost column; a global axis that
// repeats its first column at the end keeps that column as the eastern edge.
// Throws ImportError for an irregular axis or a regional one that crosses 180.
AxisPlan longitude_plan(const std::vector<double> &lon, const std::string &what);

// A grid of doubles in the layout's order, NaN where a value is missing.
struct Grid {
    std::size_t rows = 0, cols = 0;
    std::vector<double> v;
};

// Means of n x n blocks of the present values (missing where a whole block is
// missing); rows and columns beyond the last whole block are dropped.
Grid coarsen(const Grid &g, std::size_t n);
// The axis of block means that goes with coarsen.
AxisPlan coarsen(const AxisPlan &a, std::size_t n);

}  // namespace importer
