// getanc info and the checks of the request files: descriptions of ancillary
// files. HDF4 and netCDF live in two translation units (their headers collide).
#pragma once

#include <string>
#include <vector>

namespace cli {

// Prints a description of an ozone correction file; false (nothing printed)
// when the file is not a netCDF file.
bool describe_netcdf(const std::string &path);

// What an HDF4 file holds: month vgroups (a climatology) and the grids of the
// six parameters by name (a near-real-time file).
struct HdfContents {
    bool opened = false;
    int months = 0;
    std::vector<std::string> grids;
};
HdfContents hdf_contents(const std::string &path);

// The same as a few lines of text ("opened 1", "months 12", "grid press", ...,
// "end"), between a reader process and the command, and back.
std::string contents_text(const HdfContents &c);
bool parse_contents(const std::string &text, HdfContents &c);

}  // namespace cli
