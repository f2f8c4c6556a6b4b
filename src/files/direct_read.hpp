// Direct reads of the ancillary files' grids: pread through the descriptor
// HDF4 opened the file with, the big-endian values swapped to the host's
// order (with SSE copies for large grids), reads left in the file's byte
// order or in the file for the reader process's caller. Includes no HDF4
// header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/file_identity.hpp"

namespace getanc::files {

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

// Swaps count big-endian values of `size` bytes (2 or 4; others are left as
// they are) in buf to the host's order, in place: 32 bytes at a time where the
// processor has AVX2 (asked at run time) and `wide`, else 16 with SSE2, the
// rest one by one.
void swap_to_host(void *buf, std::size_t count, int size, bool wide = true);

// count values of `size` bytes (1, 2 or 4) in big-endian order from src into
// dst in the host's order, as read_grid's direct reads swap them (size 1: a
// copy). Large grids are written past the cache.
void copy_to_host(void *dst, const void *src, std::size_t count, int size);

}  // namespace getanc::files
