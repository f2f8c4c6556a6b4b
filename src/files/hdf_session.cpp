// HDF4 sessions: opening and closing through the SD and H/V interfaces, the
// files a request keeps open, global attributes, the grid axes and the vgroup
// lookup.
#include <hdf/mfhdf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/locks.hpp"
#include "common/messages.hpp"
#include "files/file_identity.hpp"
#include "files/hdf_precheck.hpp"
#include "files/hdf_session.hpp"
#include "files/layout_hints.hpp"
#include "files/read_ops.hpp"
#include "files/readers.hpp"
#include "getanc.h"

namespace getanc::files {

namespace {

// Finds attribute `name` and describes it. Returns its index, or -1 with the
// rdancattr message of the failing step.
int32_t find_attr(int32_t sdfid, const char *name, int32_t *type, int32_t *count) {
    const int32_t index = SDfindattr(sdfid, name);
    if (index < 0) {
        set_err(Category::Layout, "rdancattr", missing_attr_detail(sdfid, name), "SDfindattr failed for %s", name);
        return -1;
    }
    char attr_name[H4_MAX_NC_NAME + 1] = {};
    if (SDattrinfo(sdfid, index, attr_name, type, count) < 0) {
        set_err(Category::Layout, "rdancattr", "SDattrinfo failed for %s", name);
        return -1;
    }
    return index;
}

int32_t read_found_attr(int32_t sdfid, int32_t index, const char *name, void *buf, int32_t type) {
    if (SDreadattr(sdfid, index, buf) < 0) {
        set_err(Category::Layout, "rdancattr", "SDreadattr failed for %s", name);
        return -1;
    }
    return type;
}

}  // namespace

int32_t read_attr(int32_t sdfid, const char *name, void *buf, std::size_t size) {
    const IoLock io;
    int32_t type = 0;
    int32_t count = 0;
    const int32_t index = find_attr(sdfid, name, &type, &count);
    if (index < 0) return -1;
    const int elem = DFKNTsize(type);
    if (elem <= 0 || count < 0) {
        set_err(Category::Layout, "rdancattr", "SDattrinfo failed for %s", name);
        return -1;
    }
    const long long bytes = static_cast<long long>(count) * elem;
    if (static_cast<unsigned long long>(bytes) > size) {
        set_err(Category::Layout, "rdancattr", "attribute %s holds %lld bytes, more than the %zu bytes of its field",
                name, bytes, size);
        return -1;
    }
    return read_found_attr(sdfid, index, name, buf, type);
}

bool check_grid_shape(const char *op, const char *name, int32_t rank, const int32_t *sizes) {
    if (rank == 2 && sizes[0] >= 2 && sizes[0] <= MAX_GRID_ROWS && sizes[1] >= 2 &&
        sizes[1] <= MAX_GRID_COLS)
        return true;
    // SDgetinfo reports at most H4_MAX_VAR_DIMS sizes.
    char text[12 * H4_MAX_VAR_DIMS + 1] = {};
    std::size_t n = 0;
    const int32_t shown = rank < 0 ? 0 : (rank > H4_MAX_VAR_DIMS ? H4_MAX_VAR_DIMS : rank);
    for (int32_t k = 0; k < shown && n < sizeof text; ++k) {
        const int w = std::snprintf(text + n, sizeof text - n, k == 0 ? "%d" : " x %d",
                                    static_cast<int>(sizes[k]));
        if (w < 0) break;
        n += static_cast<std::size_t>(w);
    }
    set_err(Category::Layout, op, "data set %s of rank %d and sizes %s is not a grid of 2 to %d rows and 2 to %d columns",
            name, static_cast<int>(rank), text, MAX_GRID_ROWS, MAX_GRID_COLS);
    return false;
}

bool check_grid_bytes(const char *op, const char *name, int32_t type, const int32_t *sizes,
                      std::size_t capacity) {
    const int elem = DFKNTsize(type);
    if (elem <= 0) {
        set_err(Category::Layout, op, "data set %s has the unknown number type %d", name, static_cast<int>(type));
        return false;
    }
    const unsigned long long bytes = static_cast<unsigned long long>(sizes[0]) *
                                     static_cast<unsigned long long>(sizes[1]) *
                                     static_cast<unsigned long long>(elem);
    if (bytes > capacity) {
        set_err(Category::Layout, op, "data set %s of number type %d holds %llu bytes, more than the %zu bytes of its buffer",
                name, static_cast<int>(type), bytes, capacity);
        return false;
    }
    return true;
}

bool same_bits(const GridRecord &a, const GridRecord &b) {
    const float fa[4] = {a.lat_step, a.lon_step, a.sw_lat, a.sw_lon};
    const float fb[4] = {b.lat_step, b.lon_step, b.sw_lat, b.sw_lon};
    return a.rows == b.rows && a.cols == b.cols && std::memcmp(fa, fb, sizeof fa) == 0;
}

bool same_grid(const GridRecord &a, const GridRecord &b) {
    return a.rows == b.rows && a.cols == b.cols && a.lat_step == b.lat_step &&
           a.lon_step == b.lon_step && a.sw_lat == b.sw_lat && a.sw_lon == b.sw_lon;
}

void build_axes(const GridRecord &g, float *lat, float *lon) {
    // Latitudes from the south end, longitudes from the west end, each element
    // formed in float from the previous one. An empty axis writes nothing.
    if (g.rows > 0) {
        lat[g.rows - 1] = g.sw_lat;
        for (int32_t i = g.rows - 2; i >= 0; --i) lat[i] = lat[i + 1] + g.lat_step;
    }
    if (g.cols > 0) {
        lon[0] = g.sw_lon;
        for (int32_t j = 1; j < g.cols; ++j) lon[j] = lon[j - 1] + g.lon_step;
    }
}

int32_t read_grid_record(int32_t sdfid, const int32_t dims[2], GridRecord *g) {
    static const char *const kNames[4] = {"Latitude Step", "Longitude Step", "SW Point Latitude",
                                          "SW Point Longitude"};
    float v[4] = {};
    for (int k = 0; k < 4; ++k) {
        if (read_attr(sdfid, kNames[k], &v[k], sizeof v[k]) < 0) return -1;
    }
    *g = GridRecord{dims[0], dims[1], v[0], v[1], v[2], v[3]};
    return 0;
}

bool same_grid_or_refuse(const char *file1, const char *file2, const GridRecord &g1,
                         const GridRecord &g2) {
    if (same_grid(g1, g2)) return true;
    if (g1.rows != g2.rows || g1.cols != g2.cols) {
        set_err(Category::Layout, "read_NRT", "files %s and %s differ in grid (%d x %d and %d x %d)", file1, file2,
                static_cast<int>(g1.rows), static_cast<int>(g1.cols), static_cast<int>(g2.rows),
                static_cast<int>(g2.cols));
    } else {
        set_err(Category::Layout, "read_NRT",
                "files %s and %s differ in grid axes (south-west point %.9g, %.9g and steps "
                "%.9g, %.9g; south-west point %.9g, %.9g and steps %.9g, %.9g)",
                file1, file2, g1.sw_lat, g1.sw_lon, g1.lat_step, g1.lon_step, g2.sw_lat, g2.sw_lon,
                g2.lat_step, g2.lon_step);
    }
    return false;
}

namespace {

const char *type_name(int32_t type) {
    switch (type) {
    case DFNT_UCHAR8: return "uchar8";
    case DFNT_CHAR8: return "char8";
    case DFNT_FLOAT32: return "float32";
    case DFNT_FLOAT64: return "float64";
    case DFNT_INT8: return "int8";
    case DFNT_UINT8: return "uint8";
    case DFNT_INT16: return "int16";
    case DFNT_UINT16: return "uint16";
    case DFNT_INT32: return "int32";
    case DFNT_UINT32: return "uint32";
    case DFNT_INT64: return "int64";
    case DFNT_UINT64: return "uint64";
    default: return "unknown";
    }
}

}  // namespace

bool check_grid_type(const char *op, const char *name, int32_t type, int16_t parm_flag) {
    const int32_t wanted = parm_flag == GETANC_OZONE ? DFNT_INT16 : DFNT_FLOAT32;
    if (type == wanted) return true;
    set_err(Category::Layout, op, "data set %s is of number type %s (%d), not %s", name, type_name(type),
            static_cast<int>(type), type_name(wanted));
    return false;
}

bool check_quality_type(const char *op, const char *name, int32_t type) {
    // uchar8 holds the same unsigned bytes as uint8.
    if (type == DFNT_UINT8 || type == DFNT_INT8 || type == DFNT_UCHAR8) return true;
    set_err(Category::Layout, op, "quality data set %s is of number type %s (%d), not 8-bit integers", name,
            type_name(type), static_cast<int>(type));
    return false;
}

SdsAccess::~SdsAccess() { reset(); }

void SdsAccess::reset(int32_t id) {
    if (id_ >= 0) SDendaccess(id_);
    id_ = id;
}

int32_t SdsAccess::release() {
    const int32_t id = id_;
    id_ = -1;
    return id;
}

VgroupAccess::~VgroupAccess() {
    if (id_ >= 0) Vdetach(id_);
}

HdfFile::HdfFile(const char *path) {
    const FileCall call;
    int fd = -1;
    open_ = open_hdf(path, &sdfid_, &fid_, &fd) == 0;
    if (open_) raw_.attach(fd);
}

HdfFile::~HdfFile() { close(); }

int32_t HdfFile::close() {
    if (!open_) return 0;
    open_ = false;
    return closeHDF(sdfid_, fid_);
}

namespace {

// Files kept open by the RequestFiles in force on this thread (requests of
// different contexts may run on different threads).
struct KeptFile {
    char path[GETANC_NAME_FIELD];
    int32_t sdfid;  // -1: not opened through HDF4 (yet)
    int fd;         // HDF4's descriptor of it (-1: not known)
    int own_fd;     // a descriptor of it opened here, closed with the request (-1: none)
};
constexpr int kKeptFiles = 4;
thread_local KeptFile g_kept[kKeptFiles];
thread_local int g_nkept = 0;
thread_local bool g_keeping = false;
thread_local uint64_t g_serial = 0;         // of the RequestFiles in force, once asked for
std::atomic<uint64_t> g_next_serial{1};

const KeptFile *kept_file(const char *path) {
    for (int k = 0; k < g_nkept; ++k)
        if (std::strcmp(g_kept[k].path, path) == 0) return &g_kept[k];
    return nullptr;
}

// A failed close step, on standard error with HDF4's own account of the failure
// (errno says nothing about it).
void report_close_failure(const char *what) {
    const int32_t code = HEvalue(1);
    const char *text = code != DFE_NONE ? HEstring(static_cast<hdf_err_code_t>(code)) : nullptr;
    getanc::emitf(getanc::Severity::Warning, "", "%s: %s\n", what,
                  text != nullptr ? text : "HDF call failed");
}

// True when the file is now held by the RequestFiles in force.
bool keep(const char *path, int32_t sdfid, int fd, int own_fd) {
    if (!g_keeping || g_nkept == kKeptFiles) return false;
    const void *end = std::memchr(path, '\0', sizeof g_kept[0].path);
    if (end == nullptr) return false;
    std::memcpy(g_kept[g_nkept].path, path,
                static_cast<std::size_t>(static_cast<const char *>(end) - path) + 1);
    g_kept[g_nkept].sdfid = sdfid;
    g_kept[g_nkept].fd = fd;
    g_kept[g_nkept].own_fd = own_fd;
    ++g_nkept;
    return true;
}

}  // namespace

RequestFiles::RequestFiles(const ReadOps *reads) {
    if (g_keeping) return;
    reads_ = reads;
    g_keeping = true;
    owner_ = true;
}

RequestFiles::~RequestFiles() {
    if (!owner_) return;
    if (g_nkept > 0) {
        const IoLock io;
        for (int k = 0; k < g_nkept; ++k) {
            if (g_kept[k].sdfid >= 0 && SDend(g_kept[k].sdfid) < 0) report_close_failure("closing SDS");
            if (g_kept[k].own_fd >= 0) ::close(g_kept[k].own_fd);
        }
    }
    g_nkept = 0;
    g_keeping = false;
    // What the request's table of reads keeps for it (the reader process's
    // files: numbered only when a read went there).
    if (g_serial != 0) {
        if (reads_ != nullptr && reads_->end_request != nullptr) reads_->end_request(g_serial);
        g_serial = 0;
    }
}

uint64_t request_files_serial() {
    if (g_keeping && g_serial == 0) g_serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
    return g_serial;
}

FilesOfNoRequest::FilesOfNoRequest() : saved_(g_keeping) { g_keeping = false; }

FilesOfNoRequest::~FilesOfNoRequest() { g_keeping = saved_; }

int kept_files() { return g_nkept; }

int request_descriptor(const char *path) {
    if (!g_keeping || path == nullptr) return -1;
    const KeptFile *open = kept_file(path);
    if (open == nullptr) return -1;
    return open->fd >= 0 ? open->fd : open->own_fd;
}

bool keep_descriptor(const char *path, int fd) {
    return path != nullptr && fd >= 0 && kept_file(path) == nullptr && keep(path, -1, -1, fd);
}

SdFile::SdFile(const char *path, int probe) {
    const IoLock io;
    // The probe is this object's: kept with the file, or closed before leaving.
    struct Probe {
        int fd;
        ~Probe() {
            if (fd >= 0) ::close(fd);
        }
    } own{probe};
    if (path == nullptr) {
        set_err(Category::Open, "openHDF", "Cannot open file -- SDstart failed on %s", "(null)");
        return;
    }
    KeptFile *earlier = nullptr;
    if (g_keeping) {
        if (KeptFile *open = const_cast<KeptFile *>(kept_file(path))) {
            if (open->sdfid >= 0) {
                sdfid_ = open->sdfid;
                raw_.attach(open->fd);
                kept_ = true;
                return;
            }
            // Opened without HDF4 earlier in the request: HDF4 parses that file.
            earlier = open;
        }
    }
    // Checked before HDF4 parses it; start_sd writes the message of a failure.
    int fd = -1;
    const int32_t sd =
        earlier != nullptr ? start_sd_checked("openHDF", path, earlier->own_fd, &fd)
        : own.fd >= 0      ? start_sd_checked("openHDF", path, own.fd, &fd)
                           : start_sd("openHDF", path, &fd);
    if (sd < 0) return;
    // What openHDF's Hopen refuses: SD opens netCDF files too.
    if (Hishdf(path) == 0) {
        SDend(sd);
        set_err(Category::Open, "openHDF", open_detail(path, OpenSeen::kNetcdf), "Cannot open file -- Hopen failed on %s", path);
        return;
    }
    sdfid_ = sd;
    raw_.attach(fd);
    if (earlier != nullptr) {
        earlier->sdfid = sd;
        earlier->fd = fd;
        kept_ = true;
        return;
    }
    kept_ = keep(path, sd, fd, own.fd);
    if (kept_) own.fd = -1;
}

SdFile::~SdFile() { close(); }

int32_t SdFile::close() {
    if (sdfid_ < 0) return 0;
    if (kept_) {
        sdfid_ = -1;
        raw_.attach(-1);
        return 0;
    }
    const IoLock io;
    const int32_t rc = SDend(sdfid_);
    sdfid_ = -1;
    raw_.attach(-1);  // HDF4 closed its descriptor
    if (rc < 0) report_close_failure("closing SDS");
    return rc;
}

}  // namespace getanc::files

using getanc::Category;
using getanc::set_err;

namespace getanc::files {

int32_t open_hdf(const char *fname, int32_t *sdfid, int32_t *fid, int *fd) {
    *fd = -1;
    if (fname == nullptr) {
        set_err(Category::Open, "openHDF", "Cannot open file -- SDstart failed on %s", "(null)");
        return -1;
    }
    // Checked before HDF4 parses it; start_sd writes the message of a failure.
    int sd_fd = -1;
    const int32_t sd = start_sd("openHDF", fname, &sd_fd);
    if (sd < 0) return -1;
    // Hopen takes the record SDstart opened under the path. A file renamed
    // over the path in between has a record of its own: the H and V
    // interfaces then open SD's file itself, through its descriptor.
    int32_t h = Hopen(fname, 0, 1);
    if (h >= 0 && sd_fd >= 0 && hdf4_descriptor(h) != sd_fd) {
        char own[32];
        std::snprintf(own, sizeof own, "/proc/self/fd/%d", sd_fd);
        const int32_t same = Hopen(own, 0, 1);
        if (same >= 0 && same_inode(hdf4_descriptor(same), sd_fd)) {
            Hclose(h);
            h = same;
        } else if (same >= 0) {
            Hclose(same);
        }
    }
    if (h < 0) {
        SDend(sd);
        set_err(Category::Open, "openHDF", getanc::files::open_detail(fname, getanc::files::OpenSeen::kNetcdf), "Cannot open file -- Hopen failed on %s", fname);
        return -1;
    }
    Vinitialize(h);
    *sdfid = sd;
    *fid = h;
    *fd = sd_fd;
    return 0;
}

}  // namespace getanc::files

extern "C" int32_t openHDF(const char *fname, int32_t *sdfid, int32_t *fid) {
    const getanc::FileCall call;
    int fd = -1;
    return getanc::files::open_hdf(fname, sdfid, fid, &fd);
}

extern "C" int32_t closeHDF(int32_t sdfid, int32_t fid) {
    const getanc::FileCall call;
    if (Vfinish(fid) < 0) getanc::files::report_close_failure("closing V file");
    if (SDend(sdfid) < 0) getanc::files::report_close_failure("closing SDS");
    const int32_t rc = Hclose(fid);
    if (rc < 0) getanc::files::report_close_failure("closing H file");
    return rc;
}

extern "C" int32_t rdancattr(int32_t sdfid, const char *attr_name, void *attr_buf) {
    const getanc::FileCall call;
    int32_t type = 0;
    int32_t count = 0;
    const int32_t index = getanc::files::find_attr(sdfid, attr_name, &type, &count);
    if (index < 0) return -1;
    return getanc::files::read_found_attr(sdfid, index, attr_name, attr_buf, type);
}

extern "C" int32_t rdlatlon(int32_t sdfid, const int32_t dims[2], float *lat, float *lon) {
    const getanc::FileCall call;
    getanc::files::GridRecord g;
    if (getanc::files::read_grid_record(sdfid, dims, &g) < 0) return -1;
    getanc::files::build_axes(g, lat, lon);
    return 0;
}

extern "C" int32_t get_refs(int32_t fid, int32_t sdfid, int32_t vg_ref, const char *name1,
                            const char *name2, int32_t *vdata_ref, int32_t *sds_id1,
                            int32_t *sds_id2, int32_t *dims) {
    const getanc::FileCall call;
    constexpr int32_t kMaxMembers = 255;
    getanc::files::VgroupAccess vg(Vattach(fid, vg_ref, "r"));
    if (vg.id() < 0) return -1;

    int32_t tags[kMaxMembers] = {};
    int32_t refs[kMaxMembers] = {};
    Vgettagrefs(vg.id(), tags, refs, kMaxMembers);
    int32_t n = Vntagrefs(vg.id());
    if (n <= 0) return 0;
    if (n > kMaxMembers) n = kMaxMembers;

    // Room for every member fetched, so the list can never overflow.
    int32_t sds_refs[kMaxMembers];
    int32_t nsds = 0;
    for (int32_t m = 0; m < n; ++m) {
        if (tags[m] == DFTAG_NDG || tags[m] == DFTAG_SD) {
            sds_refs[nsds++] = refs[m];
        } else if (tags[m] == DFTAG_VH || tags[m] == DFTAG_VS) {
            *vdata_ref = refs[m];
        }
    }

    // Identifiers stored through sds_id1 / sds_id2 by this call: one that a
    // later data set of the same name replaces is ended, as the caller never sees it.
    int32_t given1 = -1;
    int32_t given2 = -1;
    const int32_t before1 = *sds_id1;
    const int32_t before2 = *sds_id2;
    for (int32_t k = 0; k < nsds; ++k) {
        const int32_t id = SDselect(sdfid, SDreftoindex(sdfid, sds_refs[k]));
        char name[H4_MAX_NC_NAME + 1] = {};
        int32_t rank = 0;
        int32_t sizes[H4_MAX_VAR_DIMS] = {};
        int32_t type = 0;
        int32_t nattrs = 0;
        if (SDgetinfo(id, name, &rank, sizes, &type, &nattrs) < 0) {
            // A failed walk hands nothing out: the data sets it selected are
            // ended and both outputs get their values back.
            if (id >= 0) SDendaccess(id);
            if (given1 >= 0) SDendaccess(given1);
            if (given2 >= 0) SDendaccess(given2);
            *sds_id1 = before1;
            *sds_id2 = before2;
            return -1;
        }
        dims[0] = sizes[0];
        dims[1] = sizes[1];
        if (name1 != nullptr && std::strcmp(name, name1) == 0) {
            if (given1 >= 0) SDendaccess(given1);
            *sds_id1 = given1 = id;
        } else if (name2 != nullptr && std::strcmp(name, name2) == 0) {
            if (given2 >= 0) SDendaccess(given2);
            *sds_id2 = given2 = id;
        } else {
            SDendaccess(id);
        }
    }
    return 0;
}
