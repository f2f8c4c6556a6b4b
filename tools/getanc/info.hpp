// getanc info: descriptions of ancillary files. HDF4 and netCDF live in two
// translation units (their headers collide).
#pragma once

#include <string>

namespace cli {

// Prints a description of an ozone correction file; false (nothing printed)
// when the file is not a netCDF file.
bool describe_netcdf(const std::string &path);

}  // namespace cli
