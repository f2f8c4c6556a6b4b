// Points sampled from one time step of a source's grid through the library's
// own sampler (space only, as for a single file), for checks of a source's
// grids against other tools' interpolation. No netCDF, ecCodes or HDF4 header.
#include <vector>

#include "getanc.h"
#include "interp/sampler.hpp"
#include "sources/sample.hpp"

namespace getanc::sources {

bool sample_step(Source &src, int16_t parameter, std::size_t step, int16_t npts, const float *lat_pts,
                 const float *lon_pts, float *values, float *uncert, int16_t *flags, std::string *why) {
    const SourceGrid *g = src.grid_of(parameter);
    if (!g) {
        *why = src.path() + ": " + parameter_name(parameter) + " is not given by this file";
        return false;
    }
    if (parameter == GETANC_OZONE) {
        // The sampler takes ozone corners as int16 (the layout's whole Dobson
        // units); a source's float ozone has no path through it yet.
        *why = src.path() + ": ozone is not sampled here (the sampler reads int16 ozone grids)";
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(g->grid.rows) * static_cast<std::size_t>(g->grid.cols);
    std::vector<float> data(n), lat(static_cast<std::size_t>(g->grid.rows)), lon(static_cast<std::size_t>(g->grid.cols));
    std::vector<uint8_t> qc(n);
    if (!src.read(parameter, step, data.data(), qc.data(), why)) return false;
    files::build_axes(g->grid, lat.data(), lon.data());
    const int32_t dims[2] = {g->grid.rows, g->grid.cols};
    float clat[4], clon[4];
    interp::AxisMemo memo;
    // Both files are this step at time distance 0: the space-only mode.
    interp::sample_points(0, parameter, npts, lat_pts, lon_pts, lat.data(), 0.0, 0.0, 0.0, 0.0, lon.data(), dims,
                          qc.data(), qc.data(), data.data(), data.data(), 0, clat, clon, flags, values, uncert, memo);
    return true;
}

}  // namespace getanc::sources
