// Import of CF-convention netCDF fields (reanalyses, forecasts) into the
// library's ancillary HDF4 layout: one near-real-time file per time step (the
// met parameters in one file, ozone in another), or a monthly-mean climatology
// file from a multi-year monthly series. Includes no netCDF, HDF4 or UDUNITS
// header. Every failure throws importer::ImportError with a message naming the
// input and the cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace importer {

struct Options {
    std::string out_dir;
    // Parameter code (0..5) -> variable name, in place of the search.
    std::map<int, std::string> map;
    // The vertical level of variables that have one: "850", "850 hPa", "2 m";
    // without a unit the level is in the units of the input's vertical coordinate.
    // Without it, the level nearest the surface is taken.
    std::optional<std::string> level;
    bool mslp = false;        // mean sea level pressure in place of surface pressure
    std::size_t coarsen = 1;  // N x N block means
    bool climatology = false; // a monthly-mean climatology in place of per-step files
    // Messages for people: which variable was taken for which parameter, and how.
    std::function<void(const std::string &)> note;
    // Called after each file written, with the number written so far and the total.
    std::function<void(std::size_t done, std::size_t total)> progress;
    // Called with the temporary file beside each output before it is written
    // (true) and once it was renamed into place or removed (false), so that the
    // caller can remove it when stopped by a signal.
    std::function<void(const std::string &path, bool in_use)> temporary;
};

struct Written {
    std::string path;
    std::vector<int> parms;      // parameter codes in the file
    std::string time;            // "2004-07-18 06:00:00" (climatology: the years)
    std::size_t rows = 0, cols = 0;
};

// Parameter code of a name ("z_wind" ... "rel_hum") or -1.
int parm_code(const std::string &name);
const char *parm_name(int parm);

// Imports the inputs; returns the files written, in the order written.
std::vector<Written> import_files(const std::vector<std::string> &inputs, const Options &options);

}  // namespace importer
