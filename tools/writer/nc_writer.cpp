// Writes an OzCorrDesc as a netCDF-4 file: one group per instrument with
// "start_time", "end_time" (short) and "correction_array" (float, band x month).
#include "writer.hpp"

#include <netcdf.h>

#include <stdexcept>
#include <string>

namespace writer {

namespace {

void check(int status, const std::string &path, const std::string &call) {
    if (status != NC_NOERR) throw std::runtime_error(path + ": " + call + " failed: " + nc_strerror(status));
}

// Closes the file when it goes out of scope, unless closed already.
class NcFile {
public:
    explicit NcFile(const std::string &path) : path_(path) {
        // When nc_create fails, check throws out of the constructor and the destructor does not
        // run, so no close is tried on an id that was not opened.
        check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &id_), path, "nc_create");
        open_ = true;
    }
    NcFile(const NcFile &) = delete;
    NcFile &operator=(const NcFile &) = delete;
    ~NcFile() {
        if (open_) (void)nc_close(id_);
    }
    int id() const { return id_; }
    void close() {
        // Cleared before the call so that a failing nc_close, which throws here, is not repeated
        // by the destructor.
        open_ = false;
        check(nc_close(id_), path_, "nc_close");
    }

private:
    std::string path_;
    int id_ = -1;
    bool open_ = false;
};

// The dimension that holds n year-month values: "date" for the usual pair.
int date_dim(int grp, std::size_t n, const std::string &path, const std::string &where) {
    const std::string name = n == 2 ? "date" : "date" + std::to_string(n);
    int dim = -1;
    // start_time and end_time of equal length share one dimension: the second call finds the one
    // the first defined. Another length gets its own name, so 2 values use "date" and 3 use
    // "date3".
    if (nc_inq_dimid(grp, name.c_str(), &dim) == NC_NOERR) return dim;
    check(nc_def_dim(grp, name.c_str(), n, &dim), path, "nc_def_dim " + name + " in " + where);
    return dim;
}

void put_date(int grp, const char *var, const std::vector<int16_t> &v, const std::string &path,
              const std::string &where) {
    // A length of 0 would reach nc_def_dim as NC_UNLIMITED, not as an empty dimension.
    if (v.empty()) throw std::runtime_error(path + ": " + where + "/" + var + " has no values");
    const int dim = date_dim(grp, v.size(), path, where);
    int id = -1;
    check(nc_def_var(grp, var, NC_SHORT, 1, &dim, &id), path, std::string("nc_def_var ") + var + " in " + where);
    check(nc_put_var_short(grp, id, v.data()), path, std::string("nc_put_var_short ") + var + " in " + where);
}

void put_group(int ncid, const OzGroup &g, const std::string &path) {
    int grp = -1;
    check(nc_def_grp(ncid, g.name.c_str(), &grp), path, "nc_def_grp " + g.name);
    if (g.start_time) put_date(grp, "start_time", *g.start_time, path, g.name);
    if (g.end_time) put_date(grp, "end_time", *g.end_time, path, g.name);
    if (!g.correction) return;
    // nc_put_var_float gets a bare pointer and reads nbands x nmonths floats from it, so the size
    // must match: 36 x 12 needs exactly 432.
    if (g.nbands < 1 || g.nmonths < 1 ||
        g.correction->size() != static_cast<std::size_t>(g.nbands) * static_cast<std::size_t>(g.nmonths)) {
        throw std::runtime_error(path + ": " + g.name + "/correction_array holds " +
                                 std::to_string(g.correction->size()) + " values for " +
                                 std::to_string(g.nbands) + " bands x " + std::to_string(g.nmonths) +
                                 " months");
    }
    // The last dimension varies fastest in netCDF, so the order band, month matches the vector's
    // layout. No nc_enddef is needed before the write, because netCDF-4 files leave define mode by
    // themselves.
    int dims[2] = {-1, -1};
    check(nc_def_dim(grp, "band", static_cast<std::size_t>(g.nbands), &dims[0]), path,
          "nc_def_dim band in " + g.name);
    check(nc_def_dim(grp, "month", static_cast<std::size_t>(g.nmonths), &dims[1]), path,
          "nc_def_dim month in " + g.name);
    int id = -1;
    check(nc_def_var(grp, "correction_array", NC_FLOAT, 2, dims, &id), path,
          "nc_def_var correction_array in " + g.name);
    check(nc_put_var_float(grp, id, g.correction->data()), path, "nc_put_var_float correction_array in " + g.name);
}

}  // namespace

void write_ozone_correction(const std::string &path, const OzCorrDesc &desc) {
    NcFile f(path);
    for (const OzGroup &g : desc.groups) put_group(f.id(), g, path);
    // Closed explicitly because nc_close may still write data and its failure must reach the
    // caller; the destructor, which closes the file after an exception, discards that status.
    f.close();
}

}  // namespace writer
