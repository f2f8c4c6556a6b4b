// Points sampled from one time step of a source's grid through the library's
// own sampler (the HDF4 layout's kernel and missing-corner repair), space
// only. For checks of the sources against other tools' interpolation; the
// reader dispatch samples sources through the request path instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sources/source.hpp"

namespace getanc::sources {

// Reads step `step` of the parameter's grid and samples npts points (latitude,
// longitude in degrees) into values, uncert and flags as extract_data_pts
// gives them for a single file. Ozone is refused (the sampler reads int16
// ozone grids). False with a message naming the file.
bool sample_step(Source &src, int16_t parameter, std::size_t step, int16_t npts, const float *lat_pts,
                 const float *lon_pts, float *values, float *uncert, int16_t *flags, std::string *why);

}  // namespace getanc::sources
