/*
 * Finds an installed low-resolution GSHHG shoreline file and turns its binned segments into
 * polylines in degrees. coastline_file supplies a path or an empty string; read_coastlines takes a
 * path, loads the arrays whole through read_var, checks that their lengths agree, and then goes
 * from bin to segment to points. NetCDF errors and inconsistent arrays become std::runtime_error
 * with the path in the message.
 */
#include "coastline.hpp"

#include <netcdf.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace cli {

namespace {

constexpr const char *kFileName = "binned_GSHHS_l.nc";
constexpr const char *kPackage = "gmt-gshhg-low";

// Reads a whole one-dimensional variable, sizing the vector from its dimension. The element size
// selects the netCDF call, so T must be a 32-bit or 16-bit signed integer. netCDF converts from
// the stored type and reports values that do not fit as an error, which is thrown here.
template <class T>
std::vector<T> read_var(int nc, const char *name, const std::string &path) {
    int var = -1, ndims = 0;
    if (nc_inq_varid(nc, name, &var) != NC_NOERR || nc_inq_varndims(nc, var, &ndims) != NC_NOERR || ndims != 1)
        throw std::runtime_error(path + ": no variable " + name);
    int dim = -1;
    std::size_t len = 0;
    if (nc_inq_vardimid(nc, var, &dim) != NC_NOERR || nc_inq_dimlen(nc, dim, &len) != NC_NOERR)
        throw std::runtime_error(path + ": cannot read " + name);
    std::vector<T> v(len);
    int status;
    if constexpr (sizeof(T) == 4)
        status = nc_get_var_int(nc, var, reinterpret_cast<int *>(v.data()));
    else
        status = nc_get_var_short(nc, var, reinterpret_cast<short *>(v.data()));
    if (status != NC_NOERR) throw std::runtime_error(path + ": cannot read " + name + ": " + nc_strerror(status));
    return v;
}

}  // namespace

std::string coastline_file() {
    // The package's own list of installed files names where the shorelines are.
    {
        // On a system without this list the stream does not open, the loop does not run, and the
        // usual folder is tried next.
        std::ifstream in(std::string("/var/lib/dpkg/info/") + kPackage + ".list");
        // 17 is the length of kFileName and must change with it. A line has to be longer than
        // that, so the name comes with a folder before it.
        for (std::string line; std::getline(in, line);)
            if (line.size() > 17 && line.compare(line.size() - 17, 17, kFileName) == 0 &&
                std::filesystem::is_regular_file(line))
                return line;
    }
    const std::filesystem::path usual = std::filesystem::path("/usr/share/gmt-gshhg") / kFileName;
    std::error_code ec;
    if (std::filesystem::is_regular_file(usual, ec)) return usual.string();
    return "";
}

std::vector<Polyline> read_coastlines(const std::string &path) {
    int nc = -1;
    if (const int s = nc_open(path.c_str(), NC_NOWRITE, &nc); s != NC_NOERR)
        throw std::runtime_error("cannot open " + path + ": " + nc_strerror(s));
    // Closes the file on return and on any throw below; it is built only after nc_open has
    // succeeded.
    struct Closer {
        int nc;
        ~Closer() { nc_close(nc); }
    } closer{nc};
    const auto bin_size = read_var<int32_t>(nc, "Bin_size_in_minutes", path);
    const auto nx = read_var<int32_t>(nc, "N_bins_in_360_longitude_range", path);
    const auto first_seg = read_var<int32_t>(nc, "Id_of_first_segment_in_a_bin", path);
    const auto nseg = read_var<int16_t>(nc, "N_segments_in_a_bin", path);
    const auto info = read_var<int32_t>(nc, "Embedded_npts_levels_exit_entry_for_a_segment", path);
    const auto first_pt = read_var<int32_t>(nc, "Id_of_first_point_in_a_segment", path);
    const auto dx = read_var<int16_t>(nc, "Relative_longitude_from_SW_corner_of_bin", path);
    const auto dy = read_var<int16_t>(nc, "Relative_latitude_from_SW_corner_of_bin", path);
    // After this test one index serves both arrays of each pair. A positive nx also keeps the bin
    // arithmetic below from dividing by zero.
    if (bin_size.size() != 1 || nx.size() != 1 || bin_size[0] <= 0 || nx[0] <= 0 || first_seg.size() != nseg.size() ||
        info.size() != first_pt.size() || dx.size() != dy.size())
        throw std::runtime_error(path + ": not a binned shoreline file");
    // Offsets are 16-bit fractions of a bin: 0 is its west or south edge, 65535 the opposite one.
    // With 600-minute bins one step is about 0.00015 degrees.
    const double bin_deg = bin_size[0] / 60.0, scale = bin_deg / 65535.0;
    std::vector<Polyline> out;
    for (std::size_t b = 0; b < nseg.size(); ++b) {
        // Bins run eastward from longitude 0, rows southward from the North Pole.
        const double lon_sw = static_cast<double>(b % static_cast<std::size_t>(nx[0])) * bin_deg;
        // The added 1 takes the row's southern edge. With 10-degree bins and 36 to a row, bin 37
        // is row 1, column 1, so its corner is 10 east, 70 north.
        const double lat_sw = 90.0 - static_cast<double>(b / static_cast<std::size_t>(nx[0]) + 1) * bin_deg;
        for (int k = 0; k < nseg[b]; ++k) {
            const std::size_t s = static_cast<std::size_t>(first_seg[b]) + static_cast<std::size_t>(k);
            if (s >= info.size()) throw std::runtime_error(path + ": segment index out of range");
            const uint32_t word = static_cast<uint32_t>(info[s]);
            // The point count sits above bit 8 and the level in bits 6 to 8; the low six bits are
            // not used here. A word of 5184 is 10 * 512 + 64: ten points at level 1. The unsigned
            // type keeps the shift from spreading a sign bit.
            const uint32_t n = word >> 9, level = (word >> 6) & 7;
            // Level 1 shores (Antarctica's by its ice front, the segments
            // flagged as Antarctic) and level 2 lakes; not the grounding line
            // (level 6) nor islands in lakes and ponds.
            if (!(level == 1 || level == 2)) continue;
            const std::size_t p0 = static_cast<std::size_t>(first_pt[s]);
            // Tested before the reserve and the reads, so a bad count neither allocates nor
            // indexes beyond the arrays.
            if (p0 + n > dx.size()) throw std::runtime_error(path + ": point index out of range");
            Polyline line;
            line.lon.reserve(n);
            line.lat.reserve(n);
            for (std::size_t p = p0; p < p0 + n; ++p) {
                // The offsets arrive as signed shorts; the cast restores the upper half of the
                // range, so a stored -1 means 65535, the bin's far edge.
                line.lon.push_back(static_cast<float>(lon_sw + static_cast<uint16_t>(dx[p]) * scale));
                line.lat.push_back(static_cast<float>(lat_sw + static_cast<uint16_t>(dy[p]) * scale));
            }
            out.push_back(std::move(line));
        }
    }
    return out;
}

}  // namespace cli
