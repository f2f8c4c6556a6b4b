// getanc info on a netCDF-4 ozone correction file: its instrument groups, their
// record months and the size of their correction arrays.
#include <netcdf.h>

#include <cstdio>
#include <string>
#include <vector>

#include "info.hpp"
#include "options.hpp"

namespace cli {

namespace {

// Reads a whole short variable of at most `max` values; empty when missing.
std::vector<short> read_shorts(int grp, const char *name, std::size_t max) {
    int var = -1, ndims = 0;
    if (nc_inq_varid(grp, name, &var) != NC_NOERR) return {};
    // The dimension count is checked against NC_MAX_VAR_DIMS first because the next inquiry fills
    // the fixed array dimids without knowing its size.
    if (nc_inq_varndims(grp, var, &ndims) != NC_NOERR || ndims > NC_MAX_VAR_DIMS) return {};
    int dimids[NC_MAX_VAR_DIMS];
    if (nc_inq_vardimid(grp, var, dimids) != NC_NOERR) return {};
    // The product starts at 1, so a variable without dimensions counts as one value.
    std::size_t n = 1;
    for (int d = 0; d < ndims; ++d) {
        std::size_t len = 0;
        if (nc_inq_dimlen(grp, dimids[d], &len) != NC_NOERR) return {};
        n *= len;
    }
    // The size is settled before anything is allocated: with max 2, a variable of length 3 gives n
    // = 3 and comes back empty, just like a missing one.
    if (n == 0 || n > max) return {};
    std::vector<short> v(n);
    if (nc_get_var_short(grp, var, v.data()) != NC_NOERR) return {};
    return v;
}

// Describes the dimensions in file order: lengths 12 and 180 named a and b give "12 (a) x 180
// (b)". A scalar gives an empty string, a variable that is not there "missing".
std::string shape_of(int grp, const char *name) {
    int var = -1, ndims = 0;
    if (nc_inq_varid(grp, name, &var) != NC_NOERR) return "missing";
    if (nc_inq_varndims(grp, var, &ndims) != NC_NOERR || ndims > NC_MAX_VAR_DIMS) return "unreadable";
    int dimids[NC_MAX_VAR_DIMS];
    if (nc_inq_vardimid(grp, var, dimids) != NC_NOERR) return "unreadable";
    std::string out;
    for (int d = 0; d < ndims; ++d) {
        std::size_t len = 0;
        // The results of the two inquiries are not checked, so len and dname start as 0 and "" to
        // have something defined to print.
        char dname[NC_MAX_NAME + 1] = "";
        nc_inq_dimlen(grp, dimids[d], &len);
        nc_inq_dimname(grp, dimids[d], dname);
        out += (d ? " x " : "") + std::to_string(len) + " (" + dname + ")";
    }
    return out;
}

}  // namespace

// False only when the file cannot be opened. A netCDF file without groups is still described, and
// returns true.
bool describe_netcdf(const std::string &path) {
    int nc = -1;
    if (nc_open(path.c_str(), NC_NOWRITE, &nc) != NC_NOERR) return false;
    int ngrps = 0;
    // The group ids are fetched in two calls: the first asks only for the count, the second fills
    // a vector of that size.
    nc_inq_grps(nc, &ngrps, nullptr);
    std::vector<int> grps(static_cast<std::size_t>(ngrps > 0 ? ngrps : 0));
    if (ngrps > 0) nc_inq_grps(nc, nullptr, grps.data());
    if (ngrps > 0)
        std::printf("%s: netCDF ozone correction file, %d instrument group%s\n", path.c_str(), ngrps,
                    ngrps == 1 ? "" : "s");
    else
        std::printf("%s: netCDF file without groups (not an ozone correction file)\n", path.c_str());
    for (int g : grps) {
        char name[NC_MAX_NAME + 1] = "";
        nc_inq_grpname(g, name);
        // With a limit of 2, a longer start_time or end_time is returned empty and ends in the
        // "missing or not two values" branch below.
        const auto st = read_shorts(g, "start_time", 2), en = read_shorts(g, "end_time", 2);
        std::printf("  %-16s", name);
        if (std::string(name) == "Extrap_AURAOMI") {
            // Used for AURAOMI beyond the end of its record: its month positions
            // are calendar months, whatever start_time and end_time say.
            std::printf(" indexed by calendar month (January first), used for AURAOMI after its record ends");
        } else if (st.size() == 2 && en.size() == 2) {
            // Both end months count, hence the + 1: 2004-10 to 2005-01 is 12 * 1 + (1 - 10) + 1 =
            // 4 months.
            const int months = 12 * (en[0] - st[0]) + (en[1] - st[1]) + 1;
            std::printf(" %04d-%02d to %04d-%02d (%d months)", st[0], st[1], en[0], en[1], months);
        } else {
            std::printf(" start_time/end_time missing or not two values");
        }
        std::printf(", correction_array %s\n", shape_of(g, "correction_array").c_str());
    }
    nc_close(nc);
    return true;
}

}  // namespace cli
