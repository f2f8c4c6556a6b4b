// The table of a matchup: the observations as read (every input column), their
// places and times, and per parameter the values, uncertainties, flags and the
// files chosen. Shared by matchup_cmd.cpp and the netCDF writer.
#pragma once

#include <cstddef>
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

// One file a matchup used, as the index recorded it.
struct UsedFile {
    std::string path;
    int64_t size = 0, mtime_ns = 0;
    std::string sha256;
    int32_t kind = 0;
    uint32_t parms = 0;
    double start_jd = 0, end_jd = 0;
};

struct MatchupTable {
    std::vector<std::string> columns;
    std::vector<bool> place_or_time;  // per column: lat, lon, time, date or msec
    std::vector<std::vector<std::string>> rows;
    std::vector<long> line;  // per row: the CSV line it ends on (0 when not read from CSV)
    std::vector<float> lat, lon;
    std::vector<UtcTime> time;
    std::vector<ParmResult> results;
    bool provenance = false;
    // What made the output (matchup_meta.cpp): the files used, the index's
    // state over them and the whole record as one JSON object.
    std::vector<UsedFile> used_files;
    std::string index_sha256, metadata;
};

// The files of a choice as one text: ';' between them, a name that holds ';' or
// '"' in double quotes with its quotes doubled (as a CSV field), so that the
// names can be told apart again.
std::string files_text(const std::vector<std::string> &files);

// The netCDF calls of the matchup's writers and reader (matchup_nc.cpp): a
// failed call throws std::runtime_error naming `what` and netCDF's own text.
void nc_check(int rc, const std::string &what);
void nc_text_attr(int nc, int var, const char *name, const std::string &value);

// The observations' times as getanc_archive_sample takes them.
struct ObsTimes {
    std::vector<int16_t> year, day;
    std::vector<int32_t> msec;
};
ObsTimes obs_times(const MatchupTable &t);

// netCDF-4 with CF attributes, written to out (path names it in messages);
// throws std::runtime_error naming the failure.
void write_netcdf(std::FILE *out, const std::string &path, const MatchupTable &t);
// The run's metadata in a netCDF file being defined (global attributes, a
// dimension "file" and its variables), then its values once defined.
void define_run_metadata(int nc, const MatchupTable &t, int vars[5]);
void put_run_metadata(int nc, const MatchupTable &t, const int vars[5]);

}  // namespace archive_cli

namespace archive_cli {

// How JSON and netCDF write an input column: as numbers when every non-empty
// value is one (and one at least is), as whole numbers when every value is an
// integer that int64 holds; else as text. CSV writes every column as read.
enum class ColumnType { text, integer, real };
ColumnType column_type(const MatchupTable &t, std::size_t column);

// A cell of a numeric column as a JSON value: null when empty, else the number
// as written, with only what JSON cannot hold normalised: a leading '+' and
// leading zeros dropped, a bare '.' given its digit or removed (+007 -> 7,
// .5 -> 0.5, 5. -> 5, -00.25e3 -> -0.25e3).
std::string json_number(const std::string &cell);

// A cell of a numeric column as a number (empty or not a number: false).
bool cell_integer(const std::string &cell, int64_t &out);
bool cell_real(const std::string &cell, double &out);

// strtod of s: the value, and the count of characters read. std::from_chars
// where it reads the whole text (it then gives strtod's value, correctly
// rounded), strtod itself for what from_chars does not read (a leading '+',
// white space, hexadecimal, a value beyond double).
double text_to_double(const std::string &s, std::size_t &read);

// The text of "%.*g" with `precision` digits of v, as printf writes it.
std::string general_text(float v, int precision);
// The float of strtof(text) (text as general_text writes it: no white space,
// no '+' before the number).
float text_to_float(const std::string &text);

}  // namespace archive_cli
