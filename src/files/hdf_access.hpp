// Internal HDF4 helpers of the files room, shared with the time room. Includes no
// HDF4 header, so that callers stay free of its macros.
#pragma once

#include <cstddef>
#include <cstdint>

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

// A file opened through openHDF, closed through closeHDF when it goes out of
// scope unless close() was called first.
class HdfFile {
public:
    explicit HdfFile(const char *path);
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
};

}  // namespace getanc::files
