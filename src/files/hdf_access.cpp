// Low-level access to the ancillary HDF4 files: opening and closing through the
// SD and H/V interfaces, global attributes, the grid axes and the vgroup lookup.
// SDgetdatainfo is declared only with this defined.
#define DATAINFO_MASTER
#include <hdf/mfhdf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/locks.hpp"
#include "common/messages.hpp"
#include "files/hdf_access.hpp"
#include "files/hdf_precheck.hpp"
#include "files/layout_hints.hpp"
#include "isolation/isolation.hpp"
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
    // SDattrinfo writes the name back as well, so it needs room for the longest name and its
    // terminator; only the type and count are used.
    char attr_name[H4_MAX_NC_NAME + 1] = {};
    if (SDattrinfo(sdfid, index, attr_name, type, count) < 0) {
        set_err(Category::Layout, "rdancattr", "SDattrinfo failed for %s", name);
        return -1;
    }
    return index;
}

// Returns the attribute's HDF number type, so callers test for a negative result rather than for
// zero. SDreadattr is given no buffer size: buf must hold the whole attribute, which read_attr
// checks before it comes here.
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
    // Formed in 64 bits and compared before anything is read: an attribute of three float32 values
    // makes 12 bytes and is refused for a 4-byte field, with buf left untouched.
    const long long bytes = static_cast<long long>(count) * elem;
    if (static_cast<unsigned long long>(bytes) > size) {
        set_err(Category::Layout, "rdancattr", "attribute %s holds %lld bytes, more than the %zu bytes of its field",
                name, bytes, size);
        return -1;
    }
    return read_found_attr(sdfid, index, name, buf, type);
}

// The rank is tested first, so the sizes are judged only when both of them exist. The bounds are
// inclusive: a grid of 2 x 2 passes and one of 1 x 360 does not. The rest of the function only
// builds the text of the refusal, such as "3 x 180 x 360" for a data set of rank 3.
bool check_grid_shape(const char *op, const char *name, int32_t rank, const int32_t *sizes) {
    if (rank == 2 && sizes[0] >= 2 && sizes[0] <= MAX_GRID_ROWS && sizes[1] >= 2 &&
        sizes[1] <= MAX_GRID_COLS)
        return true;
    // SDgetinfo reports at most H4_MAX_VAR_DIMS sizes.
    char text[12 * H4_MAX_VAR_DIMS + 1] = {};
    std::size_t n = 0;
    const int32_t shown = rank < 0 ? 0 : (rank > H4_MAX_VAR_DIMS ? H4_MAX_VAR_DIMS : rank);
    // snprintf returns the length it wanted to write, so n can pass the end of text after a
    // cut-off. The loop test then stops before sizeof text - n could wrap to a huge size.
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

// Expects sizes that check_grid_shape has accepted: a negative one would turn into a huge unsigned
// factor. A grid of 180 x 360 float32 values needs 259200 bytes, and a buffer of exactly that
// capacity is enough.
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

// Compares the four floats by their bytes, so 0.0 and -0.0 differ here while two NaNs of the same
// bits are equal. same_grid compares by value and decides both cases the other way.
bool same_bits(const GridRecord &a, const GridRecord &b) {
    const float fa[4] = {a.lat_step, a.lon_step, a.sw_lat, a.sw_lon};
    const float fb[4] = {b.lat_step, b.lon_step, b.sw_lat, b.sw_lon};
    return a.rows == b.rows && a.cols == b.cols && std::memcmp(fa, fb, sizeof fa) == 0;
}

bool same_grid(const GridRecord &a, const GridRecord &b) {
    return a.rows == b.rows && a.cols == b.cols && a.lat_step == b.lat_step &&
           a.lon_step == b.lon_step && a.sw_lat == b.sw_lat && a.sw_lon == b.sw_lon;
}

// With 3 rows, a south-west latitude of -90 and a step of 90, lat becomes 90, 0, -90: the last row
// is the southern one. The repeated additions carry their rounding along, so a formula such as
// start + i * step could give other bits. lat must hold rows values and lon cols values.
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
    // The order of the names is tied to the order in which v is passed to GridRecord below; change
    // both together. The record is written only once all four attributes are read, so a failure
    // leaves *g as it was.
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
        // Nine significant digits tell any two different float32 values apart, so axes that differ
        // only in the last bit still show different numbers in the message.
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

// Ozone grids must be int16 and the grids of every other parameter float32. The comparison is
// exact, so a little-endian or native variant of the right type, which has a number of its own, is
// refused too.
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

// Ends the identifier held so far and takes ownership of the new one. Never pass the identifier
// already held: it would be ended and then kept.
void SdsAccess::reset(int32_t id) {
    if (id_ >= 0) SDendaccess(id_);
    id_ = id;
}

// Hands the identifier to the caller, who must end it; the -1 left behind keeps the destructor
// from ending it as well.
int32_t SdsAccess::release() {
    const int32_t id = id_;
    id_ = -1;
    return id;
}

VgroupAccess::~VgroupAccess() {
    if (id_ >= 0) Vdetach(id_);
}

// The descriptor is attached only after a successful open and still belongs to HDF4. After a
// failure open_ stays false, so close() and the destructor do nothing.
HdfFile::HdfFile(const char *path) {
    const FileCall call;
    int fd = -1;
    open_ = open_hdf(path, &sdfid_, &fid_, &fd) == 0;
    if (open_) raw_.attach(fd);
}

HdfFile::~HdfFile() { close(); }

int32_t HdfFile::close() {
    if (!open_) return 0;
    // Cleared before the close, so the destructor running after an explicit close(), or a second
    // close(), does not end the same identifiers twice.
    open_ = false;
    return closeHDF(sdfid_, fid_);
}

// The first call does the fstat and its outcome is remembered, a failure as -1. It also fills
// size_ and id_, so size() means something only after fd() has been called; until then it is -1.
int RawFile::fd() {
    if (tried_) return fd_;
    tried_ = true;
    if (fd_ < 0) return -1;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        fd_ = -1;
        return -1;
    }
    size_ = static_cast<long long>(st.st_size);
    id_ = identity_of(st);
    return fd_;
}

namespace {

// Files kept open by the RequestFiles in force on this thread (requests of
// different contexts may run on different threads).
struct KeptFile {
    char path[GETANC_NAME_FIELD];
    int32_t sdfid;
    int fd;  // HDF4's descriptor of it (-1: not known)
};
constexpr int kKeptFiles = 4;
thread_local KeptFile g_kept[kKeptFiles];
thread_local int g_nkept = 0;
thread_local bool g_keeping = false;
thread_local uint64_t g_serial = 0;         // of the RequestFiles in force, once asked for
// Starts at 1, so that a g_serial of 0 can stand for a request that has not been numbered.
std::atomic<uint64_t> g_next_serial{1};

// Paths are compared as text, so two spellings of one file's path count as two files.
const KeptFile *kept_file(const char *path) {
    for (int k = 0; k < g_nkept; ++k)
        if (std::strcmp(g_kept[k].path, path) == 0) return &g_kept[k];
    return nullptr;
}

// A failed close step, on standard error with HDF4's own account of the failure
// (errno says nothing about it).
void report_close_failure(const char *what) {
    // Level 1 is the newest entry of HDF4's error stack. When the stack is empty a general text is
    // printed instead.
    const int32_t code = HEvalue(1);
    const char *text = code != DFE_NONE ? HEstring(static_cast<hdf_err_code_t>(code)) : nullptr;
    getanc::emitf(getanc::Severity::Warning, "", "%s: %s\n", what,
                  text != nullptr ? text : "HDF call failed");
}

// True when the file is now held by the RequestFiles in force.
bool keep(const char *path, int32_t sdfid, int fd) {
    // With false the file stays with the SdFile that opened it, which then closes it itself. That
    // happens when no RequestFiles is in force, when all four places are taken or when the path
    // does not fit its field.
    if (!g_keeping || g_nkept == kKeptFiles) return false;
    const void *end = std::memchr(path, '\0', sizeof g_kept[0].path);
    if (end == nullptr) return false;
    std::memcpy(g_kept[g_nkept].path, path,
                static_cast<std::size_t>(static_cast<const char *>(end) - path) + 1);
    g_kept[g_nkept].sdfid = sdfid;
    g_kept[g_nkept].fd = fd;
    ++g_nkept;
    return true;
}

}  // namespace

// Only the outermost RequestFiles on a thread owns the kept files. One created while another is in
// force does nothing, at its end too, so the files stay open until the outer one goes.
RequestFiles::RequestFiles() {
    if (g_keeping) return;
    g_keeping = true;
    owner_ = true;
}

RequestFiles::~RequestFiles() {
    if (!owner_) return;
    // The lock is taken only when there is something to close. A failed SDend is reported and the
    // loop goes on, so one bad file does not keep the others open.
    if (g_nkept > 0) {
        const IoLock io;
        for (int k = 0; k < g_nkept; ++k)
            if (SDend(g_kept[k].sdfid) < 0) report_close_failure("closing SDS");
    }
    g_nkept = 0;
    g_keeping = false;
    // The files the reader process keeps for this request (numbered only
    // when a read went there).
    if (g_serial != 0) {
        end_reader_request(g_serial);
        // Back to 0, so the next RequestFiles on this thread draws a number of its own.
        g_serial = 0;
    }
}

// The first call while files are being kept draws the number and later calls in the same request
// return it. Relaxed order is enough, as the number only has to be unique and guards no other
// data.
uint64_t request_files_serial() {
    if (g_keeping && g_serial == 0) g_serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
    return g_serial;
}

// Turns keeping off for a scope. Files already kept stay open, but kept_file is not consulted and
// nothing is added meanwhile. Restoring the saved value, rather than setting true, lets these
// objects nest.
UnkeptFiles::UnkeptFiles() : saved_(g_keeping) { g_keeping = false; }

UnkeptFiles::~UnkeptFiles() { g_keeping = saved_; }

int kept_files() { return g_nkept; }

SdFile::SdFile(const char *path) {
    const IoLock io;
    if (path == nullptr) {
        set_err(Category::Open, "openHDF", "Cannot open file -- SDstart failed on %s", "(null)");
        return;
    }
    if (g_keeping) {
        // A file this request already has open is used again under the same identifier, without
        // another SDstart. kept_ then makes close() leave the closing to RequestFiles.
        if (const KeptFile *open = kept_file(path)) {
            sdfid_ = open->sdfid;
            raw_.attach(open->fd);
            kept_ = true;
            return;
        }
    }
    // Checked before HDF4 parses it; start_sd writes the message of a failure.
    int fd = -1;
    const int32_t sd = getanc::files::start_sd("openHDF", path, &fd);
    if (sd < 0) return;
    // What openHDF's Hopen refuses: SD opens netCDF files too.
    if (Hishdf(path) == 0) {
        // The SD interface has already opened the file, so it must be ended here; sdfid_ is not
        // set yet and the destructor would not do it.
        SDend(sd);
        set_err(Category::Open, "openHDF", open_detail(path, OpenSeen::kNetcdf), "Cannot open file -- Hopen failed on %s", path);
        return;
    }
    sdfid_ = sd;
    raw_.attach(fd);
    kept_ = keep(path, sd, fd);
}

SdFile::~SdFile() { close(); }

int32_t SdFile::close() {
    if (sdfid_ < 0) return 0;
    // A kept file is only let go of here: the identifier and descriptor are dropped from this
    // object, while the file stays open for the next SdFile of the same path.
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

namespace {

// Bytes per value of the types read directly; 0 for any other type (native or
// little-endian types, and wider ones, go through SDreaddata).
int direct_size(int32_t type) {
    switch (type) {
    case DFNT_FLOAT32: return 4;
    case DFNT_INT16:
    case DFNT_UINT16: return 2;
    case DFNT_INT8:
    case DFNT_UINT8:
    case DFNT_CHAR8:
    case DFNT_UCHAR8: return 1;
    default: return 0;
    }
}

// Offset and length of a data set's data when it lies in one contiguous,
// uncompressed block of the file itself; false otherwise.
bool contiguous_block(int32_t sds, int32_t *offset, int32_t *length) {
    // Each test rules out a layout that a single pread could not read: chunks, compression, data
    // in an external file, and data in several blocks or none. Called with no room for results,
    // SDgetdatainfo returns the number of blocks; only when that is 1 does the second call fetch
    // the offset and length. A failed query counts as not contiguous, which sends the caller to
    // SDreaddata.
    HDF_CHUNK_DEF chunk;
    int32 flags = 0;
    if (SDgetchunkinfo(sds, &chunk, &flags) == FAIL || flags != HDF_NONE) return false;
    comp_coder_t coder = COMP_CODE_NONE;
    if (SDgetcomptype(sds, &coder) == FAIL || coder != COMP_CODE_NONE) return false;
    if (SDgetexternalinfo(sds, 0, nullptr, nullptr, nullptr) != 0) return false;
    if (SDgetdatainfo(sds, nullptr, 0, 0, nullptr, nullptr) != 1) return false;
    return SDgetdatainfo(sds, nullptr, 0, 1, offset, length) == 1;
}

// pread may return fewer bytes than asked, so it is repeated from where it stopped, and an
// interrupted call is tried again. Reaching the end of the file early gives false with buf partly
// written. The descriptor's file position, which HDF4 shares, is not moved.
bool pread_all(int fd, void *buf, std::size_t n, long long offset) {
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// The grids whose byte order is left to the caller (DeferredByteOrder).
struct Deferred {
    // The address serves as the key by which a read finds its entry; the memory belongs to the
    // caller. A nonzero size marks values that are in buf but not yet swapped, and ref.found marks
    // a block that has not been read at all.
    const void *buf = nullptr;
    std::size_t count = 0;
    int size = 0;
    // by_reference: the block left in its file, through a descriptor of its own.
    bool by_reference = false;
    int fd = -1;
    BlockRef ref;
};
thread_local Deferred t_deferred[4];
thread_local bool t_deferred_failed = false;

// The duplicate descriptor must be closed before the entry is cleared, as its number is kept
// nowhere else.
void forget(Deferred &d) {
    if (d.fd >= 0) ::close(d.fd);
    d = {};
}

// Notes the block instead of reading it when buf is one to be read by
// reference; false (nothing noted) otherwise.
bool note_reference(int fd, long long file_size, long long offset, std::size_t count, int size,
                    const void *buf) {
    for (Deferred &d : t_deferred) {
        if (!d.by_reference || buf == nullptr || d.buf != buf) continue;
        struct stat st{};
        // The caller checked the block against file_size, so the reference is good only while the
        // file still has that size. With false, pread_block goes on to read the block in the
        // ordinary way.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file_size) return false;
        // A duplicate stays usable after HDF4 closes its own descriptor, so the block can still be
        // read once the data file has been closed. F_DUPFD_CLOEXEC keeps it from passing to a
        // program started by exec.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return false;
        // A second read into the same buffer replaces the first reference, whose descriptor would
        // otherwise stay open.
        if (d.fd >= 0) ::close(d.fd);
        d.fd = own;
        // Nothing is in the buffer yet, so no swap may be pending for it: pending() returns 0 and
        // the caller looks at reference() instead.
        d.count = 0;
        d.size = 0;
        d.ref.found = 1;
        d.ref.size = size;
        d.ref.offset = offset;
        d.ref.count = count;
        d.ref.file = identity_of(st);
        return true;
    }
    return false;
}

// Big-endian values to the host's order, in place.
void to_host(void *buf, std::size_t count, int size) {
    if constexpr (std::endian::native == std::endian::big) return;
    auto *p = static_cast<unsigned char *>(buf);
    if (size == 4) {
        for (std::size_t k = 0; k < count; ++k) {
            uint32_t v;
            std::memcpy(&v, p + 4 * k, 4);
            // For example, 1.0f lies in the file as the bytes 3F 80 00 00 and becomes 00 00 80 3F.
            // The copies through v let buf have any alignment.
            v = __builtin_bswap32(v);
            std::memcpy(p + 4 * k, &v, 4);
        }
    } else if (size == 2) {
        for (std::size_t k = 0; k < count; ++k) {
            uint16_t v;
            std::memcpy(&v, p + 2 * k, 2);
            v = __builtin_bswap16(v);
            std::memcpy(p + 2 * k, &v, 2);
        }
    }
}

// Bytes of a grid read directly; 0 when its type is not read directly.
unsigned long long direct_bytes(const int32_t *sizes, int32_t type) {
    const int size = direct_size(type);
    if (size == 0 || sizes[0] <= 0 || sizes[1] <= 0) return 0;
    // Cannot wrap: even two sizes of 2147483647 with 4-byte values stay below 2^64.
    return static_cast<unsigned long long>(sizes[0]) * static_cast<unsigned long long>(sizes[1]) *
           static_cast<unsigned long long>(size);
}

// pread of the block at offset (inside the file's size) and the swap.
bool pread_block(int fd, long long file_size, long long offset, const int32_t *sizes,
                 int32_t type, unsigned long long bytes, void *buf) {
    if (fd < 0 || offset < 0 || file_size < 0) return false;
    // A block may end exactly at the end of the file: at offset 1000, 259200 bytes need a file of
    // at least 260200.
    if (static_cast<unsigned long long>(offset) + bytes > static_cast<unsigned long long>(file_size))
        return false;
    const std::size_t count =
        static_cast<std::size_t>(sizes[0]) * static_cast<std::size_t>(sizes[1]);
    const int size = direct_size(type);
    // Asked before the read, because a noted reference takes its place. The true returned here
    // then means that the block is known, not that buf holds its values.
    if (note_reference(fd, file_size, offset, count, size, buf)) return true;
    if (!pread_all(fd, buf, static_cast<std::size_t>(bytes), offset)) return false;
    // Single bytes have no order to defer, so size 1 makes no entry. The entry is filled in only
    // after the whole block has been read, and the return skips to_host, which would otherwise
    // swap values the caller is going to swap again.
    for (Deferred &d : t_deferred)
        if (size > 1 && buf != nullptr && d.buf == buf) {
            d.count = count;
            d.size = size;
            return true;
        }
    to_host(buf, count, size);
    return true;
}

bool read_direct(RawFile &file, int32_t sds, const int32_t *sizes, int32_t type, void *buf,
                 long long *at) {
    const unsigned long long bytes = direct_bytes(sizes, type);
    if (bytes == 0) return false;
    int32_t offset = 0;
    int32_t length = 0;
    if (!contiguous_block(sds, &offset, &length)) return false;
    // HDF4's stored length must equal the length worked out from the shape and type. A data set
    // whose block is shorter or longer is left to SDreaddata.
    if (offset < 0 || length < 0 || static_cast<unsigned long long>(length) != bytes) return false;
    // fd() has to come before file.size() below: it is the call that asks fstat and sets the size.
    const int fd = file.fd();
    if (!pread_block(fd, file.size(), offset, sizes, type, bytes, buf)) return false;
    *at = offset;
    return true;
}

}  // namespace

FileIdentity identity_of(const struct stat &st) {
    FileIdentity id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return id;
}

// Goes through pread_block as read_grid does, so a DeferredByteOrder in force applies here as
// well: buf may be left unswapped, or unread, with true returned.
bool read_grid_at(int fd, long long file_size, long long offset, const int32_t *sizes,
                  int32_t type, void *buf) {
    const unsigned long long bytes = direct_bytes(sizes, type);
    if (bytes == 0) return false;
    return pread_block(fd, file_size, offset, sizes, type, bytes, buf);
}

DeferredByteOrder::DeferredByteOrder(const void *a, const void *b)
    : DeferredByteOrder(false, a, b, nullptr, nullptr) {}

// The state lives in the thread's table, not in the object, so it must be used on the thread that
// made it. A second object on the same thread takes over all four entries and closes their
// descriptors; they do not nest. Null buffers match no read.
DeferredByteOrder::DeferredByteOrder(bool by_reference, const void *a, const void *b,
                                     const void *c, const void *d) {
    const void *bufs[4] = {a, b, c, d};
    for (int k = 0; k < 4; ++k) {
        forget(t_deferred[k]);
        t_deferred[k].buf = bufs[k];
        t_deferred[k].by_reference = by_reference && bufs[k] != nullptr;
    }
    t_deferred_failed = false;
}

// Closes the descriptors nobody took. Values still in the file's order stay that way and the
// record of it is gone, so settle_byte_order() or the caller's own swap must be arranged before
// this.
DeferredByteOrder::~DeferredByteOrder() {
    for (Deferred &d : t_deferred) forget(d);
    t_deferred_failed = false;
}

int DeferredByteOrder::pending(const void *buf) const {
    for (const Deferred &d : t_deferred)
        if (buf != nullptr && d.buf == buf) return d.size;
    return 0;
}

BlockRef DeferredByteOrder::reference(const void *buf) const {
    for (const Deferred &d : t_deferred)
        if (buf != nullptr && d.buf == buf && d.ref.found != 0) return d.ref;
    return {};
}

bool DeferredByteOrder::failed() const { return t_deferred_failed; }

// The reference itself stays readable after the descriptor is taken, but a second call gives -1.
// Taking it is final: a later settle_byte_order() has nothing to read through and sets the failed
// flag.
int DeferredByteOrder::take_descriptor(const void *buf) const {
    for (Deferred &d : t_deferred)
        if (buf != nullptr && d.buf == buf && d.ref.found != 0) {
            const int fd = d.fd;
            d.fd = -1;
            return fd;
        }
    return -1;
}

// After this call each buffer can be used as ordinary host values, unless failed() says that a
// late read came up short. The entries keep their buffers, so a later read into one of them is
// done at once but may leave its swap pending again, and this must then be called once more.
void settle_byte_order() {
    for (Deferred &d : t_deferred) {
        if (d.ref.found != 0) {
            // The values are wanted here: the block is read in after all.
            const std::size_t n = static_cast<std::size_t>(d.ref.count) * static_cast<std::size_t>(d.ref.size);
            if (pread_all(d.fd, const_cast<void *>(d.buf), n, d.ref.offset))
                to_host(const_cast<void *>(d.buf), static_cast<std::size_t>(d.ref.count), d.ref.size);
            else
                t_deferred_failed = true;
            ::close(d.fd);
            d.fd = -1;
            d.ref = {};
        }
        // The size is cleared right after the swap because a second swap would undo the first;
        // calling this function twice in a row is therefore harmless.
        if (d.size != 0) to_host(const_cast<void *>(d.buf), d.count, d.size);
        d.count = 0;
        d.size = 0;
        // Read from here on (the values are changed in this process).
        d.by_reference = false;
    }
}

// The checks go from the cheapest to the costliest: the description, the descriptor, the file's
// identity, the bounds, then the read. buf is not touched before the last of them, and it must
// hold count x size bytes. *why is an empty text on success.
bool read_referenced_block(int fd, const BlockRef &ref, void *buf, const char **why) {
    *why = "";
    if (ref.found == 0 || (ref.size != 1 && ref.size != 2 && ref.size != 4) || ref.offset < 0) {
        *why = "the reader process described its block wrongly";
        return false;
    }
    if (fd < 0) {
        *why = "the reader process did not hand over its descriptor";
        return false;
    }
    struct stat st{};
    // The identity is taken afresh from the descriptor. If the size or modification time has moved
    // since the block was noted, its offset may no longer point at the same data, so nothing is
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(identity_of(st) == ref.file)) {
        *why = "it changed while it was read";
        return false;
    }
    const unsigned long long bytes = static_cast<unsigned long long>(ref.count) * static_cast<unsigned long long>(ref.size);
    if (static_cast<unsigned long long>(ref.offset) + bytes > static_cast<unsigned long long>(st.st_size)) {
        *why = "its data set lies past its end";
        return false;
    }
    if (!pread_all(fd, buf, static_cast<std::size_t>(bytes), ref.offset)) {
        *why = "reading its data set came up short";
        return false;
    }
    to_host(buf, static_cast<std::size_t>(ref.count), ref.size);
    return true;
}

namespace {

// One value of `size` bytes, swapped unless size is 1.
void copy_value(unsigned char *out, const unsigned char *in, int size) {
    // Swaps without asking the host's order, so it may be called on little-endian hosts only, as
    // copy_to_host does. Going through v allows any alignment of in and out.
    if (size == 4) {
        uint32_t v;
        std::memcpy(&v, in, 4);
        v = __builtin_bswap32(v);
        std::memcpy(out, &v, 4);
    } else if (size == 2) {
        uint16_t v;
        std::memcpy(&v, in, 2);
        v = __builtin_bswap16(v);
        std::memcpy(out, &v, 2);
    } else {
        *out = *in;
    }
}

#if defined(__SSE2__)
// Grids of at least this many bytes are copied past the cache: the copy would
// otherwise first read every line of the destination it overwrites.
constexpr std::size_t kStreamBytes = 512 * 1024;

// For 4-byte values the shuffles first exchange the two 16-bit halves of each value, then the
// shifts exchange the bytes in each half: 3F 80 00 00 becomes 00 00 3F 80 and then 00 00 80 3F.
// For 2-byte values the second step alone does it, and single bytes pass unchanged.
__m128i swap_bytes(__m128i v, int size) {
    if (size == 4) {
        v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
        v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    }
    if (size >= 2) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    return v;
}

// copy_to_host 16 bytes at a time, the values swapped in registers; large
// grids (stream, for a destination aligned to its values) are written with
// streaming stores. The same bytes as the loop below.
void vector_to_host(unsigned char *out, const unsigned char *in, std::size_t count, int size,
                    bool stream) {
    const auto step = static_cast<std::size_t>(size);
    std::size_t k = 0;
    const std::size_t per_block = 16 / step;
    if (stream) {
        // _mm_stream_si128 needs an address that is a multiple of 16, so values are copied singly
        // up to one. With 4-byte values and a destination 8 bytes past such an address, two go
        // this way. The loop can reach the boundary only because the destination is aligned to the
        // value size.
        while (k < count && reinterpret_cast<std::uintptr_t>(out + k * step) % 16 != 0) {
            copy_value(out + k * step, in + k * step, size);
            ++k;
        }
        for (; k + per_block <= count; k += per_block) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + k * step));
            _mm_stream_si128(reinterpret_cast<__m128i *>(out + k * step), swap_bytes(v, size));
        }
        // Streaming stores are weakly ordered. The fence puts them before any later store, such as
        // one that tells another thread or process that the grid is ready.
        _mm_sfence();
    } else {
        for (; k + per_block <= count; k += per_block) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + k * step));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k * step), swap_bytes(v, size));
        }
    }
    // What does not fill a block of 16 bytes is copied singly: of 10 floats, two blocks take 8 and
    // this loop takes 2. This also keeps the loads from running past the end of in.
    for (; k < count; ++k) copy_value(out + k * step, in + k * step, size);
}
#endif

}  // namespace

void copy_to_host(void *dst, const void *src, std::size_t count, int size) {
    if (size < 1) size = 1;
#if defined(__SSE2__)
    if constexpr (std::endian::native == std::endian::little) {
        // A float32 grid of 180 x 360 is 259200 bytes, below the limit of 524288, and is stored
        // normally; one of 721 x 1440 is 4152960 bytes and is streamed if dst is aligned to its
        // values. Small grids of single bytes take neither vector path and go to memcpy below.
        const bool stream =
            count * static_cast<std::size_t>(size) >= kStreamBytes &&
            reinterpret_cast<std::uintptr_t>(dst) % static_cast<std::uintptr_t>(size) == 0;
        if (stream || size == 2 || size == 4) {
            vector_to_host(static_cast<unsigned char *>(dst), static_cast<const unsigned char *>(src),
                           count, size, stream);
            return;
        }
    }
#endif
    if (std::endian::native == std::endian::big || size == 1) {
        std::memcpy(dst, src, count * static_cast<std::size_t>(size));
        return;
    }
    auto *out = static_cast<unsigned char *>(dst);
    const auto *in = static_cast<const unsigned char *>(src);
    const auto step = static_cast<std::size_t>(size);
    for (std::size_t k = 0; k < count; ++k) copy_value(out + k * step, in + k * step, size);
}

bool read_grid(RawFile &file, int32_t sds, const int32_t *sizes, int32_t type, void *buf,
               ReadPath *used, long long *offset) {
    long long at = 0;
    // A direct read that fails part of the way may have written some of buf; SDreaddata then
    // overwrites the whole grid. The library path returns values already in the host's order and
    // makes no deferred entry, so pending() must decide whether a swap is due, not the type of the
    // data set.
    if (read_direct(file, sds, sizes, type, buf, &at)) {
        if (used != nullptr) *used = ReadPath::Direct;
        if (offset != nullptr) *offset = at;
        return true;
    }
    if (used != nullptr) *used = ReadPath::Library;
    int32_t start[2] = {0, 0};
    int32_t edge[2] = {sizes[0], sizes[1]};
    return SDreaddata(sds, start, nullptr, edge, buf) >= 0;
}

}  // namespace getanc::files

using getanc::Category;
using getanc::set_err;

namespace getanc::files {

namespace {

// True when descriptors a and b are of one file (device and inode).
bool same_inode(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// *fd is -1 on every failure, while *sdfid and *fid are written only on success. The descriptor
// stays HDF4's, valid until the file is closed, and is not for the caller to close.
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
        // On Linux this path leads to the file the descriptor is open on, whatever its old name
        // refers to by now. The result is used only if same_inode confirms it, and the record it
        // replaces is closed first.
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
        // The SD side is already open here and its identifier has not been handed out, so it has
        // to be ended before returning.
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

// The V interface is finished first because it works on the H file, which Hclose closes last.
// Every step is tried even if an earlier one failed; failures of the first two are only reported,
// and the result is that of Hclose alone.
extern "C" int32_t closeHDF(int32_t sdfid, int32_t fid) {
    const getanc::FileCall call;
    if (Vfinish(fid) < 0) getanc::files::report_close_failure("closing V file");
    if (SDend(sdfid) < 0) getanc::files::report_close_failure("closing SDS");
    const int32_t rc = Hclose(fid);
    if (rc < 0) getanc::files::report_close_failure("closing H file");
    return rc;
}

// Unlike read_attr it is not told the size of attr_buf, so the caller must provide room for the
// whole attribute. Returns the attribute's number type, or -1.
extern "C" int32_t rdancattr(int32_t sdfid, const char *attr_name, void *attr_buf) {
    const getanc::FileCall call;
    int32_t type = 0;
    int32_t count = 0;
    const int32_t index = getanc::files::find_attr(sdfid, attr_name, &type, &count);
    if (index < 0) return -1;
    return getanc::files::read_found_attr(sdfid, index, attr_name, attr_buf, type);
}

// lat must have room for dims[0] values and lon for dims[1]. Neither is written when one of the
// four attributes cannot be read.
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
    // Vntagrefs counts all members of the vgroup, while Vgettagrefs filled in at most kMaxMembers
    // of them; without the clamp the loop would run past both arrays.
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
        // If the reference is not found, the -1 passes through SDselect to SDgetinfo, whose
        // failure ends the walk below.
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
        // name1 is tested first, so if both names are the same, every match goes to sds_id1 and
        // sds_id2 keeps its value. The caller has to end the identifiers it receives; those
        // matching neither name are ended here.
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
