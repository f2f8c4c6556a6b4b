// HDF4 sessions of the files room, shared with the time room: opening and
// closing a file through the SD and H/V interfaces, the files a request keeps
// open, data set and vgroup identifiers, global attributes and the checks of
// a grid's shape and type. Includes no HDF4 header, so that callers stay free
// of its macros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/direct_read.hpp"

namespace getanc::files {

struct ReadOps;

// HDF number types the library tests for (values of the HDF4 format).
inline constexpr int32_t kChar8 = 4;
inline constexpr int32_t kFloat32 = 5;
inline constexpr int32_t kInt16 = 22;
inline constexpr int32_t kInt32 = 24;

// rdancattr bounded by the receiving field: reads global attribute `name` into
// buf only when count x size of its value fits `size` bytes. Returns the number
// type, or -1 with a "rdancattr: ..." message in ERR_MSG (the rdancattr texts, or
// one naming the attribute and both sizes when it does not fit).
int32_t read_attr(int32_t sdfid, const char *name, void *buf, std::size_t size);

// True when a data set of this rank and these sizes can be held by the cache:
// rank 2, 2..MAX_GRID_ROWS rows, 2..MAX_GRID_COLS columns. Otherwise writes
// "<op>: data set <name> of rank <r> and sizes <a> x <b> ..." into ERR_MSG.
bool check_grid_shape(const char *op, const char *name, int32_t rank, const int32_t *sizes);

// True when a grid of sizes[0] x sizes[1] values of HDF number type `type` fits
// `capacity` bytes. Otherwise writes "<op>: data set <name> of number type <t>
// holds <n> bytes, more than the <capacity> bytes of its buffer" into ERR_MSG.
bool check_grid_bytes(const char *op, const char *name, int32_t type, const int32_t *sizes,
                      std::size_t capacity);

// True when a grid of parameter parm_flag is stored in the layout's number type:
// float32, int16 for ozone. Otherwise writes "<op>: data set <name> is of number
// type <type name> (<code>), not <wanted>" into ERR_MSG.
bool check_grid_type(const char *op, const char *name, int32_t type, int16_t parm_flag);

// True when a quality grid holds 8-bit integers (int8, uint8, or uchar8). Otherwise writes
// "<op>: quality data set <name> is of number type <type name> (<code>), not 8-bit
// integers" into ERR_MSG.
bool check_quality_type(const char *op, const char *name, int32_t type);

// openHDF, with the descriptor SD reads the file through in *fd (-1 when not
// known). The H and V interfaces are given the same file as SD, even when
// another file was renamed over the path while it was opened.
int32_t open_hdf(const char *fname, int32_t *sdfid, int32_t *fid, int *fd);

// A file opened through openHDF, closed through closeHDF when it goes out of
// scope unless close() was called first.
class HdfFile {
public:
    explicit HdfFile(const char *path);
    // The same file for direct reads of its data (HDF4's own descriptor).
    RawFile &descriptor() { return raw_; }
    ~HdfFile();
    HdfFile(const HdfFile &) = delete;
    HdfFile &operator=(const HdfFile &) = delete;

    bool ok() const { return open_; }
    int32_t sdfid() const { return sdfid_; }
    int32_t fid() const { return fid_; }
    // closeHDF's result; 0 when already closed.
    int32_t close();

private:
    int32_t sdfid_ = -1;
    int32_t fid_ = -1;
    bool open_ = false;
    RawFile raw_;
};

// An SD data set identifier (from SDselect), ended with SDendaccess when it goes
// out of scope or is replaced; release() hands it out without ending it.
class SdsAccess {
public:
    explicit SdsAccess(int32_t id = -1) : id_(id) {}
    ~SdsAccess();
    SdsAccess(const SdsAccess &) = delete;
    SdsAccess &operator=(const SdsAccess &) = delete;

    int32_t id() const { return id_; }
    void reset(int32_t id = -1);
    int32_t release();

private:
    int32_t id_;
};

// A vgroup identifier (from Vattach), detached when it goes out of scope.
class VgroupAccess {
public:
    explicit VgroupAccess(int32_t id) : id_(id) {}
    ~VgroupAccess();
    VgroupAccess(const VgroupAccess &) = delete;
    VgroupAccess &operator=(const VgroupAccess &) = delete;

    int32_t id() const { return id_; }

private:
    int32_t id_;
};

// The files of one request. A near-real-time request opens its files for
// their time ranges and then two of them again for their grids: while a
// RequestFiles is alive, an SdFile of a path opened before in the same
// request takes the identifier already open, and closing an SdFile leaves its
// file open until the RequestFiles ends (then each is ended with SDend, and a
// failure reported as "closing SDS" with HDF4's own text), and then what the
// request's table of reads (`reads`, may be null) keeps for it. One at a time;
// a nested one does nothing.
class RequestFiles {
public:
    explicit RequestFiles(const ReadOps *reads = nullptr);
    ~RequestFiles();
    RequestFiles(const RequestFiles &) = delete;
    RequestFiles &operator=(const RequestFiles &) = delete;

private:
    bool owner_ = false;
    const ReadOps *reads_ = nullptr;
};

// The number of the RequestFiles in force on this thread, unique in the
// process (given on first use); 0 when none is. The reader process keeps a
// request's files open under it.
uint64_t request_files_serial();

// While alive, SdFile neither takes nor keeps files of the RequestFiles in
// force: a read for another request opens and ends its own file.
class FilesOfNoRequest {
public:
    FilesOfNoRequest();
    ~FilesOfNoRequest();
    FilesOfNoRequest(const FilesOfNoRequest &) = delete;
    FilesOfNoRequest &operator=(const FilesOfNoRequest &) = delete;

private:
    bool saved_;
};

// The files the RequestFiles in force keeps open.
int kept_files();

// The descriptor of path that the RequestFiles in force keeps (HDF4's, or one
// opened for a read without HDF4), or -1 when it keeps none; not to be closed.
int request_descriptor(const char *path);
// Hands fd, a descriptor of path opened for a read without HDF4, to the
// RequestFiles in force: later reads of path in the request go through it
// (HDF4 too parses that file) and it is closed with the request. False when
// nothing is kept (the caller closes fd).
bool keep_descriptor(const char *path, int fd);

// A file opened through the SD interface alone, for reads that need no H or V
// identifier (attributes and data sets found by name). Fails as openHDF does,
// with its messages: "SDstart failed" when SD can't open it, "Hopen failed"
// when it is not an HDF file (SD also opens netCDF files). Ended with SDend
// when it goes out of scope unless close() was called first.
class SdFile {
public:
    // probe: a descriptor of path the caller opened (or -1), handed over:
    // HDF4 then parses that file, and it is closed with this one (or with the
    // request that keeps it).
    explicit SdFile(const char *path, int probe = -1);
    ~SdFile();
    SdFile(const SdFile &) = delete;
    SdFile &operator=(const SdFile &) = delete;

    bool ok() const { return sdfid_ >= 0; }
    int32_t sdfid() const { return sdfid_; }
    // SDend's result ("closing SDS" with HDF4's own text when it fails); 0 when
    // already closed.
    int32_t close();
    // The same file for direct reads of its data (HDF4's own descriptor), and
    // its identity.
    RawFile &descriptor() { return raw_; }

private:
    int32_t sdfid_ = -1;
    bool kept_ = false;  // held by the RequestFiles in force: not ended here
    RawFile raw_;
};

}  // namespace getanc::files
