// Reads a netCDF matchup output back for getanc matchup --update.
#include <netcdf.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "matchup_update.hpp"

namespace archive_cli {

namespace {

// A text attribute, "" when there is none.
std::string read_text_attr(int nc, int var, const char *name) {
    std::size_t len = 0;
    nc_type type = NC_NAT;
    // An attribute that is not plain characters counts as absent. The length found here sizes the
    // buffer exactly, since netCDF stores no terminating zero for it.
    if (nc_inq_att(nc, var, name, &type, &len) != NC_NOERR || type != NC_CHAR) return "";
    std::string s(len, '\0');
    nc_check(nc_get_att_text(nc, var, name, s.data()), std::string("attribute ") + name);
    return s;
}

// The run's record: the global attribute getanc_metadata, or the scalar string
// variable of that name that holds a record too long for an attribute; "" when
// the file has neither.
std::string read_run_record(int nc, const std::string &path) {
    std::string record = read_text_attr(nc, NC_GLOBAL, "getanc_metadata");
    int var = -1, ndims = -1;
    nc_type type = NC_NAT;
    // The attribute wins; the variable is looked up only when the attribute is absent or empty.
    if (!record.empty() || nc_inq_varid(nc, "getanc_metadata", &var) != NC_NOERR) return record;
    // A variable of another type or shape is no run record, so the result stays empty and the
    // caller reports missing metadata.
    if (nc_inq_vartype(nc, var, &type) != NC_NOERR || nc_inq_varndims(nc, var, &ndims) != NC_NOERR ||
        type != NC_STRING || ndims != 0)
        return record;
    char *text = nullptr;
    nc_check(nc_get_var_string(nc, var, &text), path + ": variable getanc_metadata");
    if (text != nullptr) record = text;
    // The library allocated the string, so it is copied into record first and then handed back to
    // the library.
    nc_free_string(1, &text);
    return record;
}

}  // namespace

NcOutput read_netcdf_output(const std::string &path) {
    int nc = -1;
    nc_check(nc_open(path.c_str(), NC_NOWRITE, &nc), "cannot open " + path);
    NcOutput out;
    // nc_check and the allocations below can throw, and the handler closes the file before passing
    // the exception on.
    try {
        out.metadata = read_run_record(nc, path);
        int obs = -1;
        nc_check(nc_inq_dimid(nc, "obs", &obs), path + ": dimension obs");
        std::size_t n = 0;
        nc_check(nc_inq_dimlen(nc, obs, &n), path + ": dimension obs");
        int nvars = 0;
        nc_check(nc_inq_nvars(nc, &nvars), path);
        for (int v = 0; v < nvars; ++v) {
            char name[NC_MAX_NAME + 1] = {};
            nc_type type = NC_NAT;
            int ndims = 0, dims[NC_MAX_VAR_DIMS] = {};
            nc_check(nc_inq_var(nc, v, name, &type, &ndims, dims, nullptr), path + ": a variable");
            // Keeps one-dimensional variables along obs, which gives them all n values; a scalar
            // such as the run record is passed over.
            if (ndims != 1 || dims[0] != obs) continue;
            NcVariable var;
            var.name = name;
            var.long_name = read_text_attr(nc, v, "long_name");
            if (type == NC_STRING) {
                var.text = true;
                // The library allocates each string and nc_free_string releases them after the
                // copy. A null pointer is read as an empty string.
                std::vector<char *> s(n, nullptr);
                if (n > 0) nc_check(nc_get_var_string(nc, v, s.data()), path + ": variable " + var.name);
                for (char *p : s) var.strings.emplace_back(p ? p : "");
                if (n > 0) nc_free_string(n, s.data());
            } else if (type == NC_CHAR) {
                continue;
            } else {
                var.numbers.assign(n, 0.0);
                if (n > 0) nc_check(nc_get_var_double(nc, v, var.numbers.data()), path + ": variable " + var.name);
                // Without a _FillValue attribute the numbers stay as read. A fill value that is
                // itself NaN matches nothing, but those values are NaN already.
                double fill = 0;
                if (nc_get_att_double(nc, v, "_FillValue", &fill) == NC_NOERR)
                    for (double &x : var.numbers)
                        if (x == fill) x = std::numeric_limits<double>::quiet_NaN();
            }
            out.vars.push_back(std::move(var));
        }
    } catch (...) {
        nc_close(nc);
        throw;
    }
    nc_close(nc);
    return out;
}

}  // namespace archive_cli
