// The run's metadata in the netCDF form of a matchup: global attributes with the
// library's version, the index's state and the whole record (JSON), and one
// entry of the dimension "file" per file used. A record too long for an
// attribute (netCDF-4 cannot write one above 64 KiB: the file then fails to
// close) goes into the scalar string variable getanc_metadata instead.
#include <netcdf.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "getanc.h"
#include "matchup.hpp"

namespace archive_cli {

namespace {

// The longest record kept as a global attribute, with room to spare below the
// 64 KiB an HDF5 attribute may take.
constexpr std::size_t kLongestAttribute = 60000;

bool record_in_variable(const MatchupTable &t) { return t.metadata.size() > kLongestAttribute; }

}  // namespace

void define_run_metadata(int nc, const MatchupTable &t, int vars[5]) {
    if (t.metadata.empty()) return;
    nc_text_attr(nc, NC_GLOBAL, "getanc_version", getanc_version());
    nc_text_attr(nc, NC_GLOBAL, "getanc_index_sha256", t.index_sha256);
    vars[4] = -1;
    if (record_in_variable(t)) {
        nc_check(nc_def_var(nc, "getanc_metadata", NC_STRING, 0, nullptr, &vars[4]), "variable getanc_metadata");
        nc_text_attr(nc, vars[4], "long_name", "the run's record as JSON");
    } else {
        nc_text_attr(nc, NC_GLOBAL, "getanc_metadata", t.metadata);
    }
    int dim = -1;
    nc_check(nc_def_dim(nc, "file", t.used_files.size(), &dim), "dimension file");
    const char *names[4] = {"file_path", "file_size", "file_mtime_ns", "file_sha256"};
    const nc_type types[4] = {NC_STRING, NC_INT64, NC_INT64, NC_STRING};
    const char *long_names[4] = {"path of an ancillary file used", "size of the file, bytes",
                                 "modification time of the file, nanoseconds since 1970-01-01 00:00:00 UTC",
                                 "SHA-256 of the file's bytes, recorded when it was indexed"};
    for (int k = 0; k < 4; ++k) {
        nc_check(nc_def_var(nc, names[k], types[k], 1, &dim, &vars[k]), std::string("variable ") + names[k]);
        nc_text_attr(nc, vars[k], "long_name", long_names[k]);
    }
}

void put_run_metadata(int nc, const MatchupTable &t, const int vars[5]) {
    if (t.metadata.empty()) return;
    if (vars[4] >= 0) {
        const char *record = t.metadata.c_str();
        nc_check(nc_put_var_string(nc, vars[4], &record), "writing getanc_metadata");
    }
    if (t.used_files.empty()) return;
    std::vector<const char *> path, sha;
    std::vector<long long> size, mtime;
    for (const UsedFile &f : t.used_files) {
        path.push_back(f.path.c_str());
        sha.push_back(f.sha256.c_str());
        size.push_back(f.size);
        mtime.push_back(f.mtime_ns);
    }
    nc_check(nc_put_var_string(nc, vars[0], path.data()), "writing file_path");
    nc_check(nc_put_var_longlong(nc, vars[1], size.data()), "writing file_size");
    nc_check(nc_put_var_longlong(nc, vars[2], mtime.data()), "writing file_mtime_ns");
    nc_check(nc_put_var_string(nc, vars[3], sha.data()), "writing file_sha256");
}

}  // namespace archive_cli
