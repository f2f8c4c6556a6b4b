// corr_oz: adds an instrument's monthly, latitude-band ozone correction, read
// from a netCDF-4 file with one group per instrument, to a near-real-time int16
// ozone grid. Includes the netCDF header, and no HDF4 header.
#include <netcdf.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/hdf5_leftovers.hpp"
#include "common/locks.hpp"
#include "common/messages.hpp"
#include "getanc.h"

namespace {

constexpr const char *kGroupNames[4] = {"N7TOMS", "EPTOMS", "AURAOMI", "Extrap_AURAOMI"};
constexpr const char *kExtrapGroup = "Extrap_AURAOMI";
constexpr int32_t kAuraInst = 2;

constexpr int kBands = 36;   // latitude bands read, centred on -87.5 + 5 * b
constexpr int kPair = 2;     // early and late month of one read
constexpr uint8_t kMissing = QC_MISSING;

// Closes the netCDF file on every path; close() ends it early.
class NcFile {
public:
    NcFile() = default;
    NcFile(const NcFile &) = delete;
    NcFile &operator=(const NcFile &) = delete;
    ~NcFile() { close(); }

    // A netCDF-4 file is an HDF5 file. When the open fails after HDF5 opened
    // it (a damaged object header of the root group, for one), netCDF returns
    // without closing it, and the HDF5 file id would keep its descriptor and
    // metadata cache (about 0.5 MB) for the life of the process: the HDF5
    // files that the failed open left are closed here. Every netCDF and HDF5
    // call runs under the I/O lock, so the files new since the call are its own.
    int open(const char *path) {
        const std::vector<int64_t> before = getanc::open_hdf5_files();
        const int rc = nc_open(path, NC_NOWRITE, &id_);
        if (rc != NC_NOERR) {
            id_ = -1;
            getanc::close_hdf5_files_since(before);
        }
        return rc;
    }
    int id() const { return id_; }
    void close() {
        if (id_ >= 0) nc_close(id_);
        id_ = -1;
    }

private:
    int id_ = -1;
};

// Reads variable `name` of group grp, which must hold exactly two values, as
// two int16. Refusing any other size keeps the read inside out[2].
bool read_pair(int grp, const char *name, int16_t out[2]) {
    int var = 0;
    if (nc_inq_varid(grp, name, &var) != NC_NOERR) return false;
    int ndims = 0;
    if (nc_inq_varndims(grp, var, &ndims) != NC_NOERR || ndims < 1 || ndims > NC_MAX_VAR_DIMS)
        return false;
    int dimids[NC_MAX_VAR_DIMS];
    if (nc_inq_vardimid(grp, var, dimids) != NC_NOERR) return false;
    std::size_t total = 1;
    for (int k = 0; k < ndims; ++k) {
        std::size_t len = 0;
        if (nc_inq_dimlen(grp, dimids[k], &len) != NC_NOERR) return false;
        if (len > 2) return false;  // also keeps the product from overflowing
        total *= len;
    }
    if (total != 2) return false;
    short buf[2];
    if (nc_get_var_short(grp, var, buf) != NC_NOERR) return false;
    out[0] = buf[0];
    out[1] = buf[1];
    return true;
}

// Reads the 36 bands of month positions p and p + 1 of "correction_array",
// band by band: c[2 * b] early month, c[2 * b + 1] late month. The variable must
// have exactly the two dimensions (band, month) that start and count describe.
bool read_corrections(int grp, std::size_t p, float c[kBands * kPair]) {
    int var = 0;
    if (nc_inq_varid(grp, "correction_array", &var) != NC_NOERR) return false;
    int ndims = 0;
    if (nc_inq_varndims(grp, var, &ndims) != NC_NOERR || ndims != 2) return false;
    const std::size_t start[2] = {0, p};
    const std::size_t count[2] = {kBands, kPair};
    const std::ptrdiff_t stride[2] = {1, 1};
    return nc_get_vars_float(grp, var, start, count, stride, c) == NC_NOERR;
}

// Length of the month dimension (the second) of "correction_array", or 0 when
// it can't be told.
std::size_t month_positions(int grp) {
    int var = 0;
    int ndims = 0;
    if (nc_inq_varid(grp, "correction_array", &var) != NC_NOERR ||
        nc_inq_varndims(grp, var, &ndims) != NC_NOERR || ndims != 2)
        return 0;
    int dimids[2];
    std::size_t len = 0;
    if (nc_inq_vardimid(grp, var, dimids) != NC_NOERR ||
        nc_inq_dimlen(grp, dimids[1], &len) != NC_NOERR)
        return 0;
    return len;
}

// December and January of a group of twelve calendar months: the 36 bands of
// positions 11 and 0, laid out as read_corrections lays out a pair.
bool read_december_january(int grp, float c[kBands * kPair]) {
    int var = 0;
    if (nc_inq_varid(grp, "correction_array", &var) != NC_NOERR) return false;
    const std::size_t count[2] = {kBands, 1};
    const std::ptrdiff_t stride[2] = {1, 1};
    float december[kBands];
    float january[kBands];
    const std::size_t at_december[2] = {0, 11};
    const std::size_t at_january[2] = {0, 0};
    if (nc_get_vars_float(grp, var, at_december, count, stride, december) != NC_NOERR ||
        nc_get_vars_float(grp, var, at_january, count, stride, january) != NC_NOERR)
        return false;
    for (int b = 0; b < kBands; ++b) {
        c[b * kPair] = december[b];
        c[b * kPair + 1] = january[b];
    }
    return true;
}

// value + (c + 0.5) in double, truncated toward zero, kept inside int16.
// A NaN correction leaves the value as it is.
int16_t corrected(int16_t value, float c) {
    const double v = std::trunc(static_cast<double>(value) + (static_cast<double>(c) + 0.5));
    if (std::isnan(v)) return value;
    if (v >= INT16_MAX) return INT16_MAX;
    if (v <= INT16_MIN) return INT16_MIN;
    return static_cast<int16_t>(v);
}

// Adds the interpolated correction to every present value, row by row.
void apply(int16_t *grid, const uint8_t *grid_qc, int32_t rows, int32_t cols,
           const float c[kBands * kPair], float early_w, float late_w) {
    if (rows <= 0 || cols <= 0) return;
    auto C = [c](int band, int month) { return c[band * kPair + month]; };
    const float s = static_cast<float>(-180.0 / rows);
    const float lat0 = 90.0f + s / 2.0f;
    for (int32_t i = 0; i < rows; ++i) {
        const float lat = static_cast<float>(i) * s + lat0;
        const float beta = static_cast<float>((static_cast<double>(lat) + 87.5) / 5.0);
        // Integer part of beta + 1, formed exactly, minus one: beta rounded down.
        int j = static_cast<int>(static_cast<double>(beta) + 1.0) - 1;
        float a;  // weight of band j
        float b;  // weight of band j + 1
        if (j < 0) {
            j = 0;
            a = 1.0f;
            b = 0.0f;
        } else if (j > kBands - 2) {
            j = kBands - 2;
            a = 0.0f;
            b = 1.0f;
        } else {
            a = static_cast<float>(j + 1) - beta;
            b = beta - static_cast<float>(j);
        }
        const float corr = (C(j, 1) * a + C(j + 1, 1) * b) * late_w +
                           (C(j + 1, 0) * b + C(j, 0) * a) * early_w;
        const std::int64_t base = static_cast<std::int64_t>(i) * cols;
        for (int32_t k = 0; k < cols; ++k) {
            const std::int64_t at = base + k;
            if (grid_qc[at] == kMissing) continue;
            grid[at] = corrected(grid[at], corr);
        }
    }
}

}  // namespace

extern "C" int32_t corr_oz(const char *oz_corr_file, int16_t *grid, const uint8_t *grid_qc,
                           const int32_t grid_dims[2], int16_t grid_year, int16_t grid_day,
                           int32_t inst) {
    const getanc::FileCall call;
    if (inst < 0 || inst > 3) {
        GETANC_SRC_ERROR(Ozone, "corr_oz", "Invalid ozone instrument index %d for ozone correction file: %s",
                          static_cast<int>(inst), oz_corr_file);
        return -1;
    }

    NcFile file;
    if (file.open(oz_corr_file) != NC_NOERR) {
        GETANC_SRC_ERROR(Ozone, "corr_oz", "Unable to open ozone correction file: %s", oz_corr_file);
        return -1;
    }

    const char *group_name = kGroupNames[inst];
    int grp = 0;
    if (nc_inq_grp_ncid(file.id(), group_name, &grp) != NC_NOERR) {
        GETANC_SRC_ERROR(Ozone, "corr_oz", "Unable to set group: %s for ozone correction file: %s",
                          group_name, oz_corr_file);
        return -1;
    }

    GETANC_SRC_MESSAGE_DETAIL(Info,
                       getanc::detail("I: Correcting ozone using file %s, ozone instrument %s", oz_corr_file, group_name),
                       "I: Correcting ozone using file:\n"
                       "          %s\n"
                       "          ozone inst: %s\n",
                       oz_corr_file, group_name);

    int16_t start_time[2];
    if (!read_pair(grp, "start_time", start_time)) {
        GETANC_SRC_ERROR(Ozone, "corr_oz", "Unable to read 'start_time' from correction file: %s",
                          oz_corr_file);
        return -1;
    }
    int16_t end_time[2];
    if (!read_pair(grp, "end_time", end_time)) {
        GETANC_SRC_ERROR(Ozone, "corr_oz", "Unable to read 'end_time' from correction file: %s",
                          oz_corr_file);
        return -1;
    }
    const int start_year = start_time[0];
    const int start_month = start_time[1];
    const int months = 12 * (end_time[0] - start_year) + (end_time[1] - start_month) + 1;
    if (months < 2) {
        // Every read takes a pair of months.
        GETANC_SRC_ERROR(Ozone, "corr_oz", "Ozone correction record of %d month(s) in %s needs at least two",
                          months, oz_corr_file);
        return -1;
    }

    // The early and late month around the grid's date, every month 30 days long
    // with its middle on the 15th.
    int16_t month = 0;
    int16_t mday = 0;
    gregor(grid_day, grid_year, &month, &mday);
    int early_year = grid_year;
    int early_month = month;
    float early_w;
    float late_w;
    if (mday <= 15) {
        if (month == 1) {
            early_month = 12;
            early_year = grid_year - 1;
        } else {
            early_month = month - 1;
        }
        early_w = static_cast<float>((15 - mday) / 30.0);
        late_w = static_cast<float>((mday + 15) / 30.0);
    } else {
        early_w = static_cast<float>((45 - mday) / 30.0);
        late_w = static_cast<float>((mday - 15) / 30.0);
    }

    int p = 12 * (early_year - start_year) + (early_month - start_month);
    bool december_january = false;
    if (p < 0) {
        p = 0;
        early_w = 1.0f;
        late_w = 0.0f;
    } else if (p >= months - 1) {
        if (inst == kAuraInst) {
            // Past the end of its record AURAOMI continues with the extrapolated
            // group, indexed by calendar month.
            if (nc_inq_grp_ncid(file.id(), kExtrapGroup, &grp) != NC_NOERR) {
                GETANC_SRC_ERROR(Ozone, "corr_oz", "Unable to set group: %s for ozone correction file: %s",
                                  kExtrapGroup, oz_corr_file);
                return -1;
            }
            GETANC_SRC_MESSAGE(Info, "I: Extrapolated ozone correction used, name: %s\n", kExtrapGroup);
            p = early_month - 1;
            // A group of twelve calendar months has no position 12: December's
            // late month is January, position 0.
            december_january = p == 11 && month_positions(grp) == 12;
        } else {
            p = months - 2;
            early_w = 0.0f;
            late_w = 1.0f;
        }
    }

    float c[kBands * kPair];
    const bool read = december_january ? read_december_january(grp, c)
                                       : read_corrections(grp, static_cast<std::size_t>(p), c);
    if (!read) {
        GETANC_SRC_ERROR(Ozone, "corr_oz", "Unable to read 'correction_array' from correction file: %s",
                          oz_corr_file);
        return -1;
    }
    file.close();

    apply(grid, grid_qc, grid_dims[0], grid_dims[1], c, early_w, late_w);
    return 0;
}
