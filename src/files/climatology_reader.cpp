// Climatology reader: the monthly mean grid of one parameter, found through the
// member list of its month's vgroup, read straight into the cache's grid.
#include <hdf/mfhdf.h>

#include <cstring>

#include "common/locks.hpp"
#include "common/messages.hpp"
#include "files/hdf_access.hpp"
#include "files/reader_isolation.hpp"
#include "files/readers.hpp"
#include "getanc.h"

namespace {

constexpr const char *kOp = "get_clim_data";

constexpr const char *clim_datasets[6] = {"z_wind_mean",  "m_wind_mean", "press_mean",
                                          "p_water_mean", "ozone_mean",  "rel_hum_mean"};
constexpr const char *clim_vgps[12] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};

constexpr int32_t kMaxMembers = 255;

// Bytes of one grid of the cache for a parameter: float32, int16 for ozone.
std::size_t grid_capacity(int16_t parm_flag) {
    return static_cast<std::size_t>(MAX_GRID_POINTS) *
           (parm_flag == GETANC_OZONE ? sizeof(int16_t) : sizeof(float));
}

}  // namespace

namespace {

// get_clim_data, with the grid's record in *rec on success; raw is the same file
// for direct reads of the grid.
int32_t clim_data(int32_t fid, int32_t sdfid, getanc::files::RawFile &raw, int16_t parm_flag,
                  int16_t month, getanc::files::GridRecord *rec, int32_t *dims, float *lat,
                  float *lon, void *data) {
    const getanc::IoLock io;
    // The tables are indexed by these two: refuse what lies outside them.
    if (parm_flag < 0 || parm_flag > 5 || month < 1 || month > 12) {
        getanc::set_err(getanc::Category::BadArgument, kOp, "parameter %d or month %d out of range", parm_flag, month);
        return -1;
    }
    const char *vg_name = clim_vgps[month - 1];
    const char *ds_name = clim_datasets[parm_flag];

    const int32_t vg_ref = Vfind(fid, vg_name);
    if (vg_ref <= 0) {
        getanc::set_err(getanc::Category::Layout, kOp, "Vfind failed to find vgroup %s", vg_name);
        return -1;
    }
    getanc::files::VgroupAccess vg(Vattach(fid, vg_ref, "r"));
    if (vg.id() < 0) {
        getanc::set_err(getanc::Category::Layout, kOp, "Vattach failed for vgroup %s", vg_name);
        return -1;
    }
    int32_t tags[kMaxMembers] = {};
    int32_t refs[kMaxMembers] = {};
    if (Vgettagrefs(vg.id(), tags, refs, kMaxMembers) < 0) {
        getanc::set_err(getanc::Category::Layout, kOp, "Vgettagrefs failed for vgroup %s", vg_name);
        return -1;
    }
    int32_t n = Vntagrefs(vg.id());
    if (n < 0) {
        getanc::set_err(getanc::Category::Layout, kOp, "Vntagrefs failed for vgroup %s", vg_name);
        return -1;
    }
    if (n > kMaxMembers) n = kMaxMembers;

    // The first DFTAG_NDG member of the wanted name; members of other tags are
    // never described.
    using getanc::files::SdsAccess;
    SdsAccess sds;
    char name[H4_MAX_NC_NAME + 1] = {};
    int32_t rank = 0;
    int32_t sizes[H4_MAX_VAR_DIMS] = {};
    int32_t type = 0;
    for (int32_t m = 0; m < n && sds.id() < 0; ++m) {
        if (tags[m] != DFTAG_NDG) continue;
        const int32_t index = SDreftoindex(sdfid, refs[m]);
        if (index < 0) {
            getanc::set_err(getanc::Category::Layout, kOp, "SDreftoindex failed for member %d of vgroup %s",
                            static_cast<int>(m), vg_name);
            return -1;
        }
        SdsAccess member(SDselect(sdfid, index));
        if (member.id() < 0) {
            getanc::set_err(getanc::Category::Layout, kOp, "SDselect failed for member %d of vgroup %s",
                            static_cast<int>(m), vg_name);
            return -1;
        }
        int32_t nattrs = 0;
        if (SDgetinfo(member.id(), name, &rank, sizes, &type, &nattrs) < 0) {
            getanc::set_err(getanc::Category::Layout, kOp, "SDgetinfo failed for member %d of vgroup %s",
                            static_cast<int>(m), vg_name);
            return -1;
        }
        if (std::strcmp(name, ds_name) == 0) sds.reset(member.release());
    }
    if (sds.id() < 0) {
        getanc::set_err(getanc::Category::Layout, kOp, "requested dataset %s not found", ds_name);
        return -1;
    }
    // Refused before anything is read, so that the cache's buffers stay in bounds.
    if (!getanc::files::check_grid_shape(kOp, name, rank, sizes) ||
        !getanc::files::check_grid_bytes(kOp, name, type, sizes, grid_capacity(parm_flag)) ||
        !getanc::files::check_grid_type(kOp, name, type, parm_flag))
        return -1;

    // The geometry is built aside and handed over only once the grid is read.
    getanc::files::GridRecord g;
    const int32_t new_dims[2] = {sizes[0], sizes[1]};
    if (getanc::files::read_grid_record(sdfid, new_dims, &g) < 0) return -1;

    if (!getanc::files::read_grid(raw, sds.id(), sizes, type, data)) {
        getanc::set_err(getanc::Category::Layout, kOp, "SDreaddata failed for %s", name);
        return -1;
    }

    dims[0] = new_dims[0];
    dims[1] = new_dims[1];
    getanc::files::build_axes(g, lat, lon);
    *rec = g;
    return 0;
}

}  // namespace

namespace getanc::files {

int32_t read_climatology_grid(const char *fname, int16_t parm_flag, int16_t month,
                              GridRecord *rec, int32_t *dims, float *lat, float *lon, void *data) {
    if (isolation_on())
        return isolated_read_climatology(fname, parm_flag, month, rec, dims, lat, lon, data);
    // The whole file session under the lock of the HDF library.
    const IoLock io;
    HdfFile file(fname);
    if (!file.ok()) return -1;
    RawFile raw(fname);
    if (clim_data(file.fid(), file.sdfid(), raw, parm_flag, month, rec, dims, lat, lon, data) < 0)
        return -1;  // the file closes on the way out
    if (file.close() < 0) {
        set_err("closeHDF", "Cannot close file %s", fname);
        return -1;
    }
    return 0;
}

}  // namespace getanc::files

extern "C" int32_t get_clim_data(int32_t fid, int32_t sdfid, int16_t parm_flag, int16_t month,
                                 int32_t *dims, float *lat, float *lon, void *data) {
    const getanc::ClassicLock classic;
    getanc::files::GridRecord rec;
    getanc::files::RawFile no_path(nullptr);  // identifiers only: read through SDreaddata
    return clim_data(fid, sdfid, no_path, parm_flag, month, &rec, dims, lat, lon, data);
}

extern "C" int32_t read_climatology(const char *fname, int16_t parm_flag, int16_t month,
                                    int32_t *dims, float *lat, float *lon, void *data) {
    const getanc::ClassicLock classic;
    getanc::files::GridRecord rec;
    return getanc::files::read_climatology_grid(fname, parm_flag, month, &rec, dims, lat, lon,
                                                data);
}
