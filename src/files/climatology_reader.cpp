// Climatology reader: the monthly mean grid of one parameter, found through the
// member list of its month's vgroup, read straight into the cache's grid. Where
// each month's grid lies in a file is kept between reads (see KeptMap), so that
// a month change of the same, unchanged file reads the grid and nothing else.
#include <hdf/mfhdf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "common/locks.hpp"
#include "common/messages.hpp"
#include "files/direct_read.hpp"
#include "files/file_identity.hpp"
#include "files/file_memo.hpp"
#include "files/hdf_session.hpp"
#include "files/layout_hints.hpp"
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

// Where a grid was found and how it was read: its sizes and number type, and
// its offset in the file when it was read directly.
struct GridPlace {
    int32_t sizes[2] = {0, 0};
    int32_t type = 0;
    bool direct = false;
    long long offset = 0;
};

// get_clim_data, with the grid's record in *rec on success; raw is the same file
// for direct reads of the grid, *place (when not null) where the grid was found.
int32_t clim_data(int32_t fid, int32_t sdfid, getanc::files::RawFile &raw, int16_t parm_flag,
                  int16_t month, getanc::files::GridRecord *rec, int32_t *dims, float *lat,
                  float *lon, void *data, GridPlace *place = nullptr) {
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
        getanc::set_err(getanc::Category::Layout, kOp, getanc::files::missing_month_detail(fid, sdfid, vg_name), "Vfind failed to find vgroup %s", vg_name);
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

    getanc::files::ReadPath used = getanc::files::ReadPath::Library;
    long long offset = 0;
    if (!getanc::files::read_grid(raw, sds.id(), sizes, type, data, &used, &offset)) {
        getanc::set_err(getanc::Category::Layout, kOp, "SDreaddata failed for %s", name);
        return -1;
    }
    if (place != nullptr) {
        place->sizes[0] = sizes[0];
        place->sizes[1] = sizes[1];
        place->type = type;
        place->direct = used == getanc::files::ReadPath::Direct;
        place->offset = offset;
    }

    dims[0] = new_dims[0];
    dims[1] = new_dims[1];
    getanc::files::build_axes(g, lat, lon);
    *rec = g;
    return 0;
}

// ---- The month-to-grid map kept between reads ----
//
// A climatology file holds one grid per parameter and month. Once a month's
// grid has been read directly (contiguous and uncompressed, read with pread),
// its place in the file, its sizes and type and the file's grid record are
// kept under the file's path and the identity of the descriptor HDF4 read it
// through: device, inode, size, the time of its last modification and that of
// its last status change (which a rewrite in place moves even when it puts the
// size and modification time back). A later
// read of the same
// parameter and month opens the path, and when fstat gives the same identity,
// reads the block with pread into the grid and builds the axes from the
// record, without HDF4. Any other identity, an error, or a read that fails by
// either way forgets everything kept of that path; the read then takes the
// full way through HDF4, with its own results and messages.
//
// File times are coarse (a clock tick on most file systems, seconds on some),
// so a file rewritten within the tick of its last change would keep its
// identity: what is learnt of a file modified less than kSettleSeconds seconds
// before it is read is not kept. No descriptor is kept: the one read from is
// closed before the read returns.
constexpr int kKeptFiles = 2;
constexpr int kParms = 6;
constexpr int kMonths = 12;
constexpr time_t kSettleSeconds = 2;

// The file identity and its status-change time: a file rewritten in place
// with its size and modification time put back keeps the identity, not that.
using Identity = getanc::files::MemoStamp;

// True when the file's last modification is at least kSettleSeconds seconds old.
bool old_enough_to_keep(const Identity &id) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    // The modification's second at most now's second less kSettleSeconds.
    return id.id.mtime_ns < (static_cast<int64_t>(now.tv_sec) - kSettleSeconds + 1) * 1000000000LL;
}

struct KeptGrid {
    bool known = false;
    GridPlace place;
    getanc::files::GridRecord rec;
};

struct KeptMap {
    bool used = false;
    char path[GETANC_NAME_FIELD] = {};
    Identity id;
    KeptGrid grids[kParms][kMonths];
};

// Guarded by the IoLock.
KeptMap g_maps[kKeptFiles];
int g_next_map = 0;
std::atomic<uint64_t> g_kept_reads{0};

KeptMap *kept_map(const char *path) {
    for (KeptMap &m : g_maps)
        if (m.used && std::strcmp(m.path, path) == 0) return &m;
    return nullptr;
}

void forget_map(const char *path) {
    if (KeptMap *m = kept_map(path)) *m = KeptMap{};
}

// Keeps where the grid of (parm, month) lies in the file of this identity.
void keep_grid(const char *path, const Identity &id, int16_t parm, int16_t month,
               const GridPlace &place, const getanc::files::GridRecord &rec) {
    const void *end = std::memchr(path, '\0', GETANC_NAME_FIELD);
    if (end == nullptr) return;  // longer than a name field: not kept
    KeptMap *m = kept_map(path);
    if (m != nullptr && !(m->id == id)) {
        *m = KeptMap{};
        m = nullptr;
    }
    if (m == nullptr) {
        m = &g_maps[g_next_map];
        g_next_map = (g_next_map + 1) % kKeptFiles;
        *m = KeptMap{};
        m->used = true;
        std::memcpy(m->path, path, static_cast<std::size_t>(static_cast<const char *>(end) - path) + 1);
        m->id = id;
    }
    m->grids[parm][month - 1] = {true, place, rec};
}

// The read of a kept grid; false (the map of the path forgotten when it was
// there) when nothing is kept for it, the file's identity changed or the
// read failed.
bool read_kept(const char *path, int16_t parm, int16_t month, getanc::files::GridRecord *rec,
               int32_t *dims, float *lat, float *lon, void *data) {
    if (parm < 0 || parm >= kParms || month < 1 || month > kMonths) return false;
    KeptMap *m = kept_map(path);
    if (m == nullptr) return false;
    const KeptGrid &k = m->grids[parm][month - 1];
    if (!k.known) return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *m = KeptMap{};
        return false;
    }
    Identity now;
    const bool same = getanc::files::stamp_of(fd, &now) && now == m->id;
    const bool read =
        same && getanc::files::read_grid_at(fd, static_cast<long long>(now.id.size),
                                            k.place.offset, k.place.sizes, k.place.type, data);
    ::close(fd);
    if (!read) {
        *m = KeptMap{};
        return false;
    }
    dims[0] = k.place.sizes[0];
    dims[1] = k.place.sizes[1];
    getanc::files::build_axes(k.rec, lat, lon);
    *rec = k.rec;
    g_kept_reads.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The identity of the file open on fd now; false when it is not a regular file.
bool fd_identity(int fd, Identity *id) { return getanc::files::stamp_of(fd, id); }

}  // namespace

namespace getanc::files {

uint64_t kept_climatology_reads() { return g_kept_reads.load(std::memory_order_relaxed); }

int32_t read_climatology_grid(const char *fname, int16_t parm_flag, int16_t month,
                              GridRecord *rec, int32_t *dims, float *lat, float *lon, void *data) {
    const MessageFile about(fname);  // named in the clear text of its messages
    if (fname != nullptr && read_kept(fname, parm_flag, month, rec, dims, lat, lon, data))
        return 0;
    // The identity of the descriptor the grid was read through, before and
    // after the full read: what is learnt is kept only when the file stayed
    // the same throughout (not rewritten in place).
    Identity before;
    Identity after;
    bool unchanged = false;
    GridPlace place;
    {
        HdfFile file(fname);
        if (!file.ok()) {
            if (fname != nullptr) forget_map(fname);
            return -1;
        }
        RawFile &raw = file.descriptor();
        const bool have_before = fd_identity(raw.fd(), &before);
        if (clim_data(file.fid(), file.sdfid(), raw, parm_flag, month, rec, dims, lat, lon, data,
                      &place) < 0) {
            forget_map(fname);
            return -1;  // the file closes on the way out
        }
        unchanged = have_before && fd_identity(raw.fd(), &after) && before == after;
        if (file.close() < 0) {
            forget_map(fname);
            set_err("closeHDF", "Cannot close file %s", fname);
            return -1;
        }
    }
    if (unchanged && place.direct && old_enough_to_keep(after))
        keep_grid(fname, after, parm_flag, month, place, *rec);
    return 0;
}

}  // namespace getanc::files

extern "C" int32_t get_clim_data(int32_t fid, int32_t sdfid, int16_t parm_flag, int16_t month,
                                 int32_t *dims, float *lat, float *lon, void *data) {
    const getanc::ClassicLock classic;
    getanc::files::GridRecord rec;
    getanc::files::RawFile no_path;  // identifiers only: read through SDreaddata
    return clim_data(fid, sdfid, no_path, parm_flag, month, &rec, dims, lat, lon, data);
}
