// The netCDF-4 form of a matchup: one dimension "obs", lat/lon/time with their CF
// attributes, the other input columns as numbers or strings, and per parameter its value,
// uncertainty, flag, source tier (a byte with flag_values and flag_meanings) and
// the row's reason (with provenance, the files chosen).
#include <netcdf.h>
#include <netcdf_mem.h>

#include <cstdlib>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "matchup.hpp"

namespace archive_cli {

// Every failed netCDF call passed through here becomes an exception, which write_netcdf relies on
// to leave its work midway and discard the unfinished file.
void nc_check(int rc, const std::string &what) {
    if (rc != NC_NOERR) throw std::runtime_error(what + ": " + nc_strerror(rc));
}

void nc_text_attr(int nc, int var, const char *name, const std::string &value) {
    // The length is given explicitly, so the attribute holds the text without a closing NUL.
    nc_check(nc_put_att_text(nc, var, name, value.size(), value.c_str()), std::string("attribute ") + name);
}

namespace {

// A variable name netCDF accepts: letters, digits and underscores, not starting with a digit.
std::string var_name(const std::string &column, const std::vector<std::string> &taken) {
    std::string s;
    // The replacement goes byte by byte: "wind speed (m/s)" becomes "wind_speed__m_s_". The cast
    // matters because isalnum is undefined for negative char values.
    for (char c : column) s += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    // A column "2m" becomes "col_2m", and an empty heading becomes "col_".
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s = "col_" + s;
    std::string out = s;
    // The suffix is always added to the base name s, not to the last attempt: with "wind" and
    // "wind_2" taken, the next is "wind_3", not "wind_2_3".
    for (int k = 2;; ++k) {
        bool clash = false;
        for (const auto &t : taken) clash = clash || t == out;
        if (!clash) return out;
        out = s + "_" + std::to_string(k);
    }
}

void put_strings(int nc, int var, const std::vector<std::string> &v) {
    // These pointers refer to the strings in v, so v must stay unchanged until the write returns.
    std::vector<const char *> p;
    p.reserve(v.size());
    for (const auto &s : v) p.push_back(s.c_str());
    if (!p.empty()) nc_check(nc_put_var_string(nc, var, p.data()), "writing strings");
}

}  // namespace

void write_netcdf(std::FILE *out, const std::string &path, const MatchupTable &t) {
    // The file is built in memory and written through the caller's checked
    // stream: a write that fails (a full disk) is the stream's to report, and
    // HDF5 never holds a file it could not write, whose clean-up at exit would
    // crash the command.
    int nc = -1;
    // The path only names the dataset in memory and appears in error messages; the bytes reach the
    // output through out at the end. The size given is a starting size of 1 MiB.
    nc_check(nc_create_mem(path.c_str(), NC_NETCDF4, 1 << 20, &nc), "cannot create " + path);
    try {
        // The number of latitudes sets the length of every per-row variable. The put calls below
        // read n elements from each array, so the rows and all result vectors must have that many.
        const std::size_t n = t.lat.size();
        int dim = -1;
        // A length of 0 is NC_UNLIMITED to netCDF, so a table without rows gets an unlimited
        // dimension with no records, and the data writes below are skipped.
        nc_check(nc_def_dim(nc, "obs", n, &dim), "dimension obs");
        nc_text_attr(nc, NC_GLOBAL, "Conventions", "CF-1.8");
        nc_text_attr(nc, NC_GLOBAL, "featureType", "point");
        nc_text_attr(nc, NC_GLOBAL, "title", "ancillary values at observations (getanc matchup)");
        // Reserving these names first means that an input column called "time" that is not the
        // matchup's own time is stored as "time_2".
        std::vector<std::string> taken = {"lat", "lon", "time"};
        // An entry of -1 marks a column without a variable of its own, which the writing loop
        // further down skips.
        std::vector<int> column_vars(t.columns.size(), -1);
        std::vector<ColumnType> column_types(t.columns.size(), ColumnType::text);
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            if (t.place_or_time[c]) continue;  // written as lat, lon and time
            const std::string name = var_name(t.columns[c], taken);
            taken.push_back(name);
            // A column of numbers is int64 (all integers) or double, empty cells the fill value.
            const ColumnType type = column_type(t, c);
            int v = -1;
            nc_check(nc_def_var(nc, name.c_str(),
                             type == ColumnType::integer ? NC_INT64 : type == ColumnType::real ? NC_DOUBLE : NC_STRING,
                             1, &dim, &v),
                  "variable " + name);
            if (type == ColumnType::real) {
                // This must stay the value written for empty cells further down, or readers would
                // not see those cells as missing.
                const double nan = std::numeric_limits<double>::quiet_NaN();
                nc_check(nc_put_att_double(nc, v, "_FillValue", NC_DOUBLE, 1, &nan), "fill value");
            } else if (type == ColumnType::integer) {
                // Only a column with empty cells names its fill value, so that readers
                // which mask by the attribute keep a full column whole numbers.
                bool empty = false;
                int64_t x = 0;
                // column_type has already found this column to be all integers apart from empty
                // cells, so a failing cell_integer can only mean an empty cell here. The value in
                // x is not used.
                for (const auto &row : t.rows) empty = empty || !cell_integer(row[c], x);
                const long long fill = NC_FILL_INT64;
                if (empty) nc_check(nc_put_att_longlong(nc, v, "_FillValue", NC_INT64, 1, &fill), "fill value");
            }
            nc_text_attr(nc, v, "long_name", "input column " + t.columns[c]);
            column_vars[c] = v;
            column_types[c] = type;
        }
        int vlat = -1, vlon = -1, vtime = -1;
        nc_check(nc_def_var(nc, "lat", NC_FLOAT, 1, &dim, &vlat), "variable lat");
        nc_text_attr(nc, vlat, "standard_name", "latitude");
        nc_text_attr(nc, vlat, "units", "degrees_north");
        nc_check(nc_def_var(nc, "lon", NC_FLOAT, 1, &dim, &vlon), "variable lon");
        nc_text_attr(nc, vlon, "standard_name", "longitude");
        nc_text_attr(nc, vlon, "units", "degrees_east");
        nc_check(nc_def_var(nc, "time", NC_DOUBLE, 1, &dim, &vtime), "variable time");
        nc_text_attr(nc, vtime, "standard_name", "time");
        nc_text_attr(nc, vtime, "units", "seconds since 1970-01-01 00:00:00");
        nc_text_attr(nc, vtime, "calendar", "standard");
        // The netCDF ids of one parameter's variables. Without provenance, files and choice stay
        // -1 and are not written.
        struct Vars {
            int value, uncert, flag, files, choice, tier, reason;
        };
        // Filled in the order of t.results, so the same index k finds a parameter's ids when the
        // data is written.
        std::vector<Vars> pv;
        const float fill = std::numeric_limits<float>::quiet_NaN();
        for (const auto &r : t.results) {
            const Parm &p = kParmTable[r.parm];
            Vars v{-1, -1, -1, -1, -1, -1, -1};
            const std::string base = p.name;
            nc_check(nc_def_var(nc, base.c_str(), NC_FLOAT, 1, &dim, &v.value), "variable " + base);
            nc_check(nc_put_att_float(nc, v.value, "_FillValue", NC_FLOAT, 1, &fill), "fill value");
            nc_text_attr(nc, v.value, "long_name", p.long_name);
            nc_text_attr(nc, v.value, "units", p.units);
            nc_text_attr(nc, v.value, "coordinates", "time lat lon");
            // This links the value to its companion variables by name, so the suffixes must match
            // those of the variables defined below.
            nc_text_attr(nc, v.value, "ancillary_variables", base + "_uncertainty " + base + "_flag " + base + "_tier");
            nc_check(nc_def_var(nc, (base + "_uncertainty").c_str(), NC_FLOAT, 1, &dim, &v.uncert), "variable");
            nc_check(nc_put_att_float(nc, v.uncert, "_FillValue", NC_FLOAT, 1, &fill), "fill value");
            nc_text_attr(nc, v.uncert, "long_name", std::string("uncertainty of ") + p.long_name);
            nc_text_attr(nc, v.uncert, "units", p.units);
            nc_check(nc_def_var(nc, (base + "_flag").c_str(), NC_SHORT, 1, &dim, &v.flag), "variable");
            const short flag_values[3] = {-1, 0, 1};
            nc_check(nc_put_att_short(nc, v.flag, "flag_values", NC_SHORT, 3, flag_values), "flag values");
            nc_text_attr(nc, v.flag, "flag_meanings", "no_value interpolated default_in_place_of_missing_corners");
            nc_text_attr(nc, v.flag, "long_name", std::string("flag of ") + p.long_name);
            nc_check(nc_def_var(nc, (base + "_tier").c_str(), NC_BYTE, 1, &dim, &v.tier), "variable");
            // Values and meanings pair up by position, and the data is the row's tier cast to a
            // byte, so both lists must follow the tier's numbering: a stored 3 reads as forecast.
            const signed char tier_values[6] = {0, 1, 2, 3, 4, 5};
            nc_check(nc_put_att_schar(nc, v.tier, "flag_values", NC_BYTE, 6, tier_values), "flag values");
            nc_text_attr(nc, v.tier, "flag_meanings", "none nrt nrt_nearest forecast climatology default");
            nc_text_attr(nc, v.tier, "long_name", std::string("source of ") + p.long_name);
            nc_check(nc_def_var(nc, (base + "_reason").c_str(), NC_STRING, 1, &dim, &v.reason), "variable");
            nc_text_attr(nc, v.reason, "long_name", std::string("why ") + p.long_name + " came from its source");
            if (t.provenance) {
                nc_check(nc_def_var(nc, (base + "_files").c_str(), NC_STRING, 1, &dim, &v.files), "variable");
                nc_text_attr(nc, v.files, "long_name", std::string("ancillary files of ") + p.long_name);
                nc_check(nc_def_var(nc, (base + "_choice").c_str(), NC_STRING, 1, &dim, &v.choice), "variable");
                nc_text_attr(nc, v.choice, "long_name", std::string("why these files were chosen for ") + p.long_name);
            }
            pv.push_back(v);
        }
        // define_run_metadata fills these ids and put_run_metadata uses them after the header is
        // closed. Both return at once when the table has no metadata, so the ids then stay -1.
        int meta_vars[5] = {-1, -1, -1, -1, -1};
        define_run_metadata(nc, t, meta_vars);
        // Dimensions, variables and fill values must all be defined by now; from here on only data
        // is written.
        nc_check(nc_enddef(nc), "header");
        put_run_metadata(nc, t, meta_vars);
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            if (column_vars[c] < 0) continue;
            if (n == 0) continue;
            if (column_types[c] == ColumnType::integer) {
                std::vector<long long> col(n);
                for (std::size_t i = 0; i < n; ++i) {
                    int64_t x = 0;
                    // An empty cell gets the same number that the column's _FillValue attribute
                    // names.
                    col[i] = cell_integer(t.rows[i][c], x) ? x : NC_FILL_INT64;
                }
                nc_check(nc_put_var_longlong(nc, column_vars[c], col.data()), "writing " + t.columns[c]);
            } else if (column_types[c] == ColumnType::real) {
                // In a column of mixed numbers a whole number is stored as a double too: "3"
                // beside "2.5" becomes 3.0. Cells that cell_real rejects, here the empty ones,
                // become NaN.
                std::vector<double> col(n);
                for (std::size_t i = 0; i < n; ++i)
                    if (!cell_real(t.rows[i][c], col[i])) col[i] = std::numeric_limits<double>::quiet_NaN();
                nc_check(nc_put_var_double(nc, column_vars[c], col.data()), "writing " + t.columns[c]);
            } else {
                std::vector<std::string> col(n);
                // The cell is copied as it stands, blanks included; trimming served only to decide
                // the column's type.
                for (std::size_t i = 0; i < n; ++i) col[i] = t.rows[i][c];
                put_strings(nc, column_vars[c], col);
            }
        }
        if (n > 0) {
            nc_check(nc_put_var_float(nc, vlat, t.lat.data()), "writing lat");
            nc_check(nc_put_var_float(nc, vlon, t.lon.data()), "writing lon");
            std::vector<double> secs(n);
            for (std::size_t i = 0; i < n; ++i) secs[i] = epoch_seconds(t.time[i]);
            nc_check(nc_put_var_double(nc, vtime, secs.data()), "writing time");
        }
        for (std::size_t k = 0; k < t.results.size(); ++k) {
            const auto &r = t.results[k];
            if (n == 0) break;
            nc_check(nc_put_var_float(nc, pv[k].value, r.value.data()), "writing values");
            nc_check(nc_put_var_float(nc, pv[k].uncert, r.uncert.data()), "writing uncertainties");
            nc_check(nc_put_var_short(nc, pv[k].flag, r.flag.data()), "writing flags");
            {
                std::vector<signed char> tiers(n);
                // The texts are collected in a vector first because put_strings passes netCDF
                // pointers, which need strings that live until the write is done.
                std::vector<std::string> why(n);
                for (std::size_t i = 0; i < n; ++i) {
                    tiers[i] = static_cast<signed char>(r.tier[i]);
                    why[i] = r.why(i);
                }
                nc_check(nc_put_var_schar(nc, pv[k].tier, tiers.data()), "writing tiers");
                put_strings(nc, pv[k].reason, why);
            }
            if (t.provenance) {
                // Rows without a choice keep empty strings in both variables, so each still has
                // one entry per row.
                std::vector<std::string> files(n), why(n);
                for (std::size_t i = 0; i < n; ++i)
                    if (r.choice[i] >= 0) {
                        files[i] = files_text(r.files[static_cast<std::size_t>(r.choice[i])]);
                        why[i] = r.reason[static_cast<std::size_t>(r.choice[i])];
                    }
                put_strings(nc, pv[k].files, files);
                put_strings(nc, pv[k].choice, why);
            }
        }
    } catch (...) {
        // Discards the dataset and its memory before the original error goes on to the caller.
        nc_abort(nc);
        throw;
    }
    NC_memio mem{};
    // Closing completes the file's image and hands its buffer to mem. The buffer then belongs to
    // this function, which must free it after the bytes have gone to the stream.
    nc_check(nc_close_memio(nc, &mem), "closing " + path);
    // A failed write is kept by the stream and reported with its cause when the
    // output is committed.
    std::fwrite(mem.memory, 1, mem.size, out);
    std::free(mem.memory);
}

}  // namespace archive_cli
