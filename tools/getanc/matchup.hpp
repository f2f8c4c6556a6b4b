// The table of a matchup: the observations as read (every input column), their
// places and times, and per parameter the values, uncertainties, flags and the
// files chosen. Shared by matchup_cmd.cpp and the netCDF writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive_util.hpp"

namespace archive_cli {

struct ParmResult {
    int parm = 0;
    std::vector<float> value, uncert;
    std::vector<int16_t> flag;
    std::vector<int32_t> choice;         // per observation: index into files/reason, -1 for none
    std::vector<std::vector<std::string>> files;  // per choice: the files
    std::vector<std::string> reason;     // per choice: why
    std::vector<int32_t> tier;           // per observation: GETANC_TIER_*
    std::vector<int32_t> row_reason;     // per observation: index into row_reasons
    std::vector<std::string> row_reasons;  // the distinct reasons of the rows
    const std::string &why(std::size_t i) const { return row_reasons[static_cast<std::size_t>(row_reason[i])]; }
};

struct MatchupTable {
    std::vector<std::string> columns;
    std::vector<bool> place_or_time;  // per column: lat, lon, time, date or msec
    std::vector<std::vector<std::string>> rows;
    std::vector<float> lat, lon;
    std::vector<UtcTime> time;
    std::vector<ParmResult> results;
    bool provenance = false;
};

// The files of a choice as one text: ';' between them, a name that holds ';' or
// '"' in double quotes with its quotes doubled (as a CSV field), so that the
// names can be told apart again.
std::string files_text(const std::vector<std::string> &files);

// netCDF-4 with CF attributes, written to out (path names it in messages);
// throws std::runtime_error naming the failure.
void write_netcdf(std::FILE *out, const std::string &path, const MatchupTable &t);

}  // namespace archive_cli
