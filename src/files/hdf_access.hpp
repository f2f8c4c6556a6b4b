// Internal HDF4 helpers of the files room, shared with the time room. Includes no
// HDF4 header, so that callers stay free of its macros.
#pragma once

#include <cstddef>
#include <cstdint>

struct stat;

namespace getanc::files {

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

// The file identity of a read: what fstat says of the descriptor the bytes
// are read through, in the fields a rewrite or a replacement changes (device,
// inode, size, modification time). A link or unlink of the same inode by
// another process changes only its status-change time and keeps the identity.
struct FileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileIdentity &) const = default;
};

// The identity of the file fstat or stat described.
FileIdentity identity_of(const struct stat &st);

// The descriptor HDF4 reads an open file through, for direct reads of its
// data: the bytes then come from the very file whose layout HDF4 described,
// never from a second open of its path (which a rename may have given to
// another file). Not owned: valid while the HDF4 file stays open. fstat is
// asked once, on first use. A RawFile of descriptor -1 stands for no file
// (reads then go through SDreaddata).
class RawFile {
public:
    explicit RawFile(int fd = -1) : fd_(fd) {}
    RawFile(const RawFile &) = delete;
    RawFile &operator=(const RawFile &) = delete;

    // -1 when there is no descriptor (or it is not of a regular file).
    int fd();
    long long size() const { return size_; }
    // The file's identity when fd() is not -1.
    const FileIdentity &identity() {
        fd();
        return id_;
    }
    void attach(int fd) {
        fd_ = fd;
        tried_ = false;
        size_ = -1;
        id_ = {};
    }

private:
    int fd_;
    bool tried_ = false;
    long long size_ = -1;
    FileIdentity id_;
};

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
    RawFile &raw() { return raw_; }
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
// failure reported as "closing SDS" with HDF4's own text). One at a time; a nested
// one does nothing.
class RequestFiles {
public:
    RequestFiles();
    ~RequestFiles();
    RequestFiles(const RequestFiles &) = delete;
    RequestFiles &operator=(const RequestFiles &) = delete;

private:
    bool owner_ = false;
};

// The number of the RequestFiles in force on this thread, unique in the
// process (given on first use); 0 when none is. The reader process keeps a
// request's files open under it.
uint64_t request_files_serial();

// While alive, SdFile neither takes nor keeps files of the RequestFiles in
// force: a read for another request opens and ends its own file.
class UnkeptFiles {
public:
    UnkeptFiles();
    ~UnkeptFiles();
    UnkeptFiles(const UnkeptFiles &) = delete;
    UnkeptFiles &operator=(const UnkeptFiles &) = delete;

private:
    bool saved_;
};

// The files the RequestFiles in force keeps open.
int kept_files();

// A file opened through the SD interface alone, for reads that need no H or V
// identifier (attributes and data sets found by name). Fails as openHDF does,
// with its messages: "SDstart failed" when SD can't open it, "Hopen failed"
// when it is not an HDF file (SD also opens netCDF files). Ended with SDend
// when it goes out of scope unless close() was called first.
class SdFile {
public:
    explicit SdFile(const char *path);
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
    RawFile &raw() { return raw_; }

private:
    int32_t sdfid_ = -1;
    bool kept_ = false;  // held by the RequestFiles in force: not ended here
    RawFile raw_;
};

// How read_grid read a data set.
enum class ReadPath { Direct, Library };

// Reads a whole data set of rank 2, sizes[0] x sizes[1] values of HDF number
// type `type`, into buf, bytes as SDreaddata with start (0, 0) and these
// edges gives them. Contiguous, uncompressed data stored in the file itself,
// of a big-endian float32, int16/uint16 or 8-bit type, are read with pread at
// the offset SDgetdatainfo gives (checked against the file's size) and
// swapped in place; anything else, or a direct read that comes up short,
// through SDreaddata. False when SDreaddata fails (no message written).
// *offset: where a direct read found the data (untouched otherwise).
bool read_grid(RawFile &file, int32_t sds, const int32_t *sizes, int32_t type, void *buf,
               ReadPath *used = nullptr, long long *offset = nullptr);

// The direct read of read_grid at a known offset of an open file of
// file_size bytes: sizes[0] x sizes[1] big-endian values of `type` (a type
// read_grid reads directly) read with pread and swapped to the host's order.
// False, reading nothing, when the type is not one of those or the block does
// not lie inside the file; false when pread comes up short.
bool read_grid_at(int fd, long long file_size, long long offset, const int32_t *sizes,
                  int32_t type, void *buf);

// A grid left in its file: count values of `size` bytes (1, 2 or 4),
// big-endian, at `offset` of the file `file`. `found` is 0 when the grid was
// read into its buffer instead.
struct BlockRef {
    int32_t found = 0;
    int32_t size = 0;
    int64_t offset = 0;
    uint64_t count = 0;
    FileIdentity file;
};

// While alive on a thread, read_grid's direct reads into `a` or `b` leave the
// values in the file's big-endian order and note their size here instead of
// swapping them: the reader process's caller swaps them while it copies them
// out of the shared memory (one pass over the grid instead of two). Anything
// that uses the values in this process calls settle_byte_order() first.
// With by_reference, direct reads into any of the four buffers read nothing:
// the block's place and its file's identity are noted (reference()), with a
// duplicate of the descriptor it was found through (take_descriptor()), for
// the caller to read it from that file; settle_byte_order() reads them in
// then. failed(): such a late read came up short (the buffer is not valid).
class DeferredByteOrder {
public:
    explicit DeferredByteOrder(const void *a, const void *b = nullptr);
    DeferredByteOrder(bool by_reference, const void *a, const void *b, const void *c,
                      const void *d);
    ~DeferredByteOrder();
    DeferredByteOrder(const DeferredByteOrder &) = delete;
    DeferredByteOrder &operator=(const DeferredByteOrder &) = delete;

    // Bytes per value still in big-endian order in buf (2 or 4), 0 when none.
    int pending(const void *buf) const;
    // The block left in its file for buf (found 0 when none).
    BlockRef reference(const void *buf) const;
    // The descriptor the block for buf was found through, handed to the
    // caller (who closes it); -1 when none was left in its file.
    int take_descriptor(const void *buf) const;
    bool failed() const;
};

// Reads the block `ref` describes into buf, in the host's byte order (the
// swap in place of read_grid's direct reads), through fd: the descriptor the
// block was found through (handed over by the process that found it), which
// the caller closes. False, with the reason in why, when fd is -1, is not of
// the file the block was found in (device, inode, size, modification time) or
// the read comes up short (buf may then be partly written).
bool read_referenced_block(int fd, const BlockRef &ref, void *buf, const char **why);

// Swaps in place what a DeferredByteOrder in force left in the file's order.
void settle_byte_order();

// count values of `size` bytes (1, 2 or 4) in big-endian order from src into
// dst in the host's order, as read_grid's direct reads swap them (size 1: a
// copy). Large grids are written past the cache.
void copy_to_host(void *dst, const void *src, std::size_t count, int size);

}  // namespace getanc::files
