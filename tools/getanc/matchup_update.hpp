// getanc matchup --update OLD: an earlier output read back (CSV, JSON or
// netCDF, with its metadata), and only the rows whose files changed, were added
// or were removed since sampled again.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "getanc_archive.h"
#include "matchup.hpp"

namespace archive_cli {

// The observations of a CSV text, read as --points reads them; throws
// std::runtime_error naming the bad row.
MatchupTable points_from_csv(const std::string &text, const std::string &source);
// A matchup output of the format (csv, json or netcdf) to out.
void write_matchup(std::FILE *out, const std::string &format, const std::string &path, const MatchupTable &t);

// The variables along "obs" of a netCDF matchup output, in the order of their
// definition, and its global attribute getanc_metadata.
struct NcVariable {
    std::string name, long_name;
    bool text = false;
    std::vector<std::string> strings;
    std::vector<double> numbers;  // NaN where the fill value stands
};
struct NcOutput {
    std::string metadata;
    std::vector<NcVariable> vars;
};
// Throws std::runtime_error naming what cannot be read.
NcOutput read_netcdf_output(const std::string &path);

// Re-samples the rows of OLD whose files changed and writes the whole table to
// output (OLD's format); prints "N rows re-sampled". The command's exit code.
int run_update(getanc_archive *a, const std::string &old_path, const std::string &output);

}  // namespace archive_cli
