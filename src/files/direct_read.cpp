// Direct reads of grids: pread at the offset HDF4 describes, through HDF4's
// own descriptor, the byte order swapped in place or while copying (SSE), and
// the reads deferred or left in the file for the reader process's caller.
// SDgetdatainfo is declared only with this defined.
#define DATAINFO_MASTER
#include <hdf/mfhdf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define GETANC_HAVE_AVX2_SWAP 1
#endif

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/locks.hpp"
#include "common/messages.hpp"
#include "files/direct_read.hpp"
#include "files/readers.hpp"
#include "getanc.h"

namespace getanc::files {

// The first call checks the descriptor and records size_ and id_; later calls return the stored
// answer, -1 included, without another fstat. Callers must therefore run fd() before they use the
// size.
int RawFile::fd() {
    if (tried_) return fd_;
    tried_ = true;
    if (fd_ < 0) return -1;
    struct stat st {};
    // Only a regular file has a fixed size to check offsets against. Anything else sets fd_ to -1
    // for good, so that reads through this object take the SDreaddata way; the descriptor itself
    // is not closed here.
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        fd_ = -1;
        return -1;
    }
    size_ = static_cast<long long>(st.st_size);
    id_ = identity_of(st);
    return fd_;
}

namespace {

// Bytes per value of the types read directly; 0 for any other type (native or
// little-endian types, and wider ones, go through SDreaddata).
int direct_size(int32_t type) {
    // The whole type number is matched. A flag such as DFNT_LITEND or DFNT_NATIVE changes the
    // number, so those types reach the default and give 0.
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
    HDF_CHUNK_DEF chunk;
    int32 flags = 0;
    if (SDgetchunkinfo(sds, &chunk, &flags) == FAIL || flags != HDF_NONE) return false;
    comp_coder_t coder = COMP_CODE_NONE;
    if (SDgetcomptype(sds, &coder) == FAIL || coder != COMP_CODE_NONE) return false;
    // With a buffer size of 0 this gives the length of the external file's name, 0 when the data
    // lies in the file itself. A failure is negative and refuses the block too.
    if (SDgetexternalinfo(sds, 0, nullptr, nullptr, nullptr) != 0) return false;
    // Without arrays the call only counts the data blocks: none when nothing was written, several
    // for linked blocks. Just a count of one can be read with a single offset and length.
    if (SDgetdatainfo(sds, nullptr, 0, 0, nullptr, nullptr) != 1) return false;
    return SDgetdatainfo(sds, nullptr, 0, 1, offset, length) == 1;
}

// pread leaves the file position alone, which matters because HDF4 uses the same descriptor. Short
// reads are continued and EINTR is retried; reaching the end of the file early is a failure, and
// buf may then be partly filled.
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
    const void *buf = nullptr;
    // count and size are nonzero only while a swap is owed; a block left in its file is marked by
    // ref.found instead.
    std::size_t count = 0;
    int size = 0;
    // by_reference: the block left in its file, through a descriptor of its own.
    bool by_reference = false;
    // Owned by the slot: forget() closes it unless take_descriptor() has handed it on.
    int fd = -1;
    BlockRef ref;
};
// The slots belong to the thread, not to a DeferredByteOrder object. A second object on the same
// thread takes them over, and its destructor clears them.
thread_local Deferred t_deferred[4];
thread_local bool t_deferred_failed = false;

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
        // The length must still be the one the caller checked the block against; otherwise nothing
        // is noted and pread_block() goes on to read the block itself.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file_size) return false;
        // The slot needs its own duplicate because the caller closes its descriptor soon after, as
        // read_kept() does, while the block is read later.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return false;
        // A second read into the same buffer replaces the first, whose duplicate would otherwise
        // leak.
        if (d.fd >= 0) ::close(d.fd);
        d.fd = own;
        // No values are in the buffer yet, so no swap may be owed for it.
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

#if defined(GETANC_HAVE_AVX2_SWAP)
// The in-place swap 32 bytes at a time, for processors with AVX2 (chosen at
// run time: the library is built for the baseline); the tail is left to the
// caller. Returns the values done.
__attribute__((target("avx2"))) std::size_t swap_avx2(unsigned char *p, std::size_t count,
                                                       int size) {
    // The shuffle works within each 16-byte half, so the pattern is written twice. For 4-byte
    // values the bytes 01 02 03 04 become 04 03 02 01.
    const __m256i mask =
        size == 4 ? _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,
                                     0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)
                  : _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3,
                                     2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const std::size_t per = 32 / static_cast<std::size_t>(size);
    std::size_t k = 0;
    // Each round takes two registers, 64 bytes. With 20 values of 4 bytes, per is 8, one round
    // does 16 and 4 are left to the caller.
    for (; k + 2 * per <= count; k += 2 * per) {
        auto *at = reinterpret_cast<__m256i *>(p + k * static_cast<std::size_t>(size));
        const __m256i a = _mm256_loadu_si256(at);
        const __m256i b = _mm256_loadu_si256(at + 1);
        _mm256_storeu_si256(at, _mm256_shuffle_epi8(a, mask));
        _mm256_storeu_si256(at + 1, _mm256_shuffle_epi8(b, mask));
    }
    return k;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") != 0;
    return yes;
}
#endif

#if defined(__SSE2__)
// Declared ahead because swap_to_host() uses it before its definition further down.
__m128i swap_bytes(__m128i v, int size);
#endif

}  // namespace

// Swaps in place in up to three stages, with done counting the values finished so far. With wide
// set and AVX2 present, 43 values of 2 bytes split into 32 by AVX2, 8 by SSE2 and 3 by the plain
// loop. A second call on the same buffer would undo the first, so each block must be swapped
// exactly once.
void swap_to_host(void *buf, std::size_t count, int size, bool wide) {
    if constexpr (std::endian::native == std::endian::big) return;
    if (size != 2 && size != 4) return;
    auto *p = static_cast<unsigned char *>(buf);
    std::size_t done = 0;
#if defined(GETANC_HAVE_AVX2_SWAP)
    if (wide && has_avx2()) done = swap_avx2(p, count, size);
#else
    (void)wide;
#endif
#if defined(__SSE2__)
    const std::size_t per = 16 / static_cast<std::size_t>(size);
    for (; done + per <= count; done += per) {
        auto *at = reinterpret_cast<__m128i *>(p + done * static_cast<std::size_t>(size));
        _mm_storeu_si128(at, swap_bytes(_mm_loadu_si128(at), size));
    }
#endif
    p += done * static_cast<std::size_t>(size);
    count -= done;
    if (size == 4) {
        for (std::size_t k = 0; k < count; ++k) {
            uint32_t v;
            // memcpy keeps the access valid for a buffer that is not aligned to its values.
            std::memcpy(&v, p + 4 * k, 4);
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

namespace {

void to_host(void *buf, std::size_t count, int size) { swap_to_host(buf, count, size); }

// Bytes of a grid read directly; 0 when its type is not read directly.
unsigned long long direct_bytes(const int32_t *sizes, int32_t type) {
    // A 181 x 360 grid of int16 gives 130320 bytes. Two positive int32 sizes times at most 4 stay
    // below 2^64, so the product cannot wrap. An empty or negative size gives 0, which callers
    // take as not readable directly.
    const int size = direct_size(type);
    if (size == 0 || sizes[0] <= 0 || sizes[1] <= 0) return 0;
    return static_cast<unsigned long long>(sizes[0]) * static_cast<unsigned long long>(sizes[1]) *
           static_cast<unsigned long long>(size);
}

// pread of the block at offset (inside the file's size) and the swap.
bool pread_block(int fd, long long file_size, long long offset, const int32_t *sizes,
                 int32_t type, unsigned long long bytes, void *buf) {
    if (fd < 0 || offset < 0 || file_size < 0) return false;
    // Checked before the read, so that a block reaching past the end of the file is refused with
    // buf untouched; a block ending exactly at the end passes.
    if (static_cast<unsigned long long>(offset) + bytes > static_cast<unsigned long long>(file_size))
        return false;
    const std::size_t count =
        static_cast<std::size_t>(sizes[0]) * static_cast<std::size_t>(sizes[1]);
    const int size = direct_size(type);
    // Tried before the read: for a buffer kept by reference, success means that the block was
    // noted and buf holds no data yet.
    if (note_reference(fd, file_size, offset, count, size, buf)) return true;
    if (!pread_all(fd, buf, static_cast<std::size_t>(bytes), offset)) return false;
    for (Deferred &d : t_deferred)
        if (size > 1 && buf != nullptr && d.buf == buf) {
            // The values stay in file order, and pending() reports their size until someone swaps
            // them. One-byte values owe no swap and are not noted.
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
    // The stored length must match the shape and type exactly; a block shorter or longer than the
    // grid is left to SDreaddata.
    if (offset < 0 || length < 0 || static_cast<unsigned long long>(length) != bytes) return false;
    // Called before file.size(), since fd() is what fills in the size.
    const int fd = file.fd();
    if (!pread_block(fd, file.size(), offset, sizes, type, bytes, buf)) return false;
    *at = offset;
    return true;
}

}  // namespace

// Reads a grid at an offset learnt earlier, without any HDF4 call. Nothing here can tell whether
// the offset still fits the file, so the caller compares the identity first, as read_kept() does,
// and buf must have room for the whole grid.
bool read_grid_at(int fd, long long file_size, long long offset, const int32_t *sizes,
                  int32_t type, void *buf) {
    const unsigned long long bytes = direct_bytes(sizes, type);
    if (bytes == 0) return false;
    return pread_block(fd, file_size, offset, sizes, type, bytes, buf);
}

// This form defers only the swap; the blocks are still read into the buffers.
DeferredByteOrder::DeferredByteOrder(const void *a, const void *b)
    : DeferredByteOrder(false, a, b, nullptr, nullptr) {}

DeferredByteOrder::DeferredByteOrder(bool by_reference, const void *a, const void *b,
                                     const void *c, const void *d) {
    const void *bufs[4] = {a, b, c, d};
    for (int k = 0; k < 4; ++k) {
        // Closes a descriptor still held from an earlier use of the slot before the slot gets its
        // new buffer.
        forget(t_deferred[k]);
        t_deferred[k].buf = bufs[k];
        t_deferred[k].by_reference = by_reference && bufs[k] != nullptr;
    }
    t_deferred_failed = false;
}

DeferredByteOrder::~DeferredByteOrder() {
    // Owed swaps are dropped, not carried out, and descriptors not taken are closed. Whoever needs
    // the values in host order must call pending() or settle_byte_order() before the scope ends.
    for (Deferred &d : t_deferred) forget(d);
    t_deferred_failed = false;
}

// 0 means that no swap is owed: the values are single bytes, were already settled, were left in
// the file, or the buffer is not registered.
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

// Ownership passes to the caller, who must close the descriptor; a second call gives -1. The
// reference stays noted, but settle_byte_order() can no longer read that block afterwards and
// would set the failure flag.
int DeferredByteOrder::take_descriptor(const void *buf) const {
    for (Deferred &d : t_deferred)
        if (buf != nullptr && d.buf == buf && d.ref.found != 0) {
            const int fd = d.fd;
            d.fd = -1;
            return fd;
        }
    return -1;
}

// Brings the registered buffers to host order in this process. Clearing ref, count and size makes
// a repeated call harmless, but buf stays registered, so a later read into it again leaves its
// swap pending.
void settle_byte_order() {
    for (Deferred &d : t_deferred) {
        if (d.ref.found != 0) {
            // The values are wanted here: the block is read in after all.
            const std::size_t n = static_cast<std::size_t>(d.ref.count) * static_cast<std::size_t>(d.ref.size);
            // On failure the buffer holds no usable values; the loop still settles the other
            // slots, and failed() reports it afterwards.
            if (pread_all(d.fd, const_cast<void *>(d.buf), n, d.ref.offset))
                to_host(const_cast<void *>(d.buf), static_cast<std::size_t>(d.ref.count), d.ref.size);
            else
                t_deferred_failed = true;
            ::close(d.fd);
            d.fd = -1;
            d.ref = {};
        }
        if (d.size != 0) to_host(const_cast<void *>(d.buf), d.count, d.size);
        d.count = 0;
        d.size = 0;
        // Read from here on (the values are changed in this process).
        d.by_reference = false;
    }
}

bool read_referenced_block(int fd, const BlockRef &ref, void *buf, const char **why) {
    *why = "";
    // The description comes from another process, so its fields are checked before they are used
    // to compute a range.
    if (ref.found == 0 || (ref.size != 1 && ref.size != 2 && ref.size != 4) || ref.offset < 0) {
        *why = "the reader process described its block wrongly";
        return false;
    }
    if (fd < 0) {
        *why = "the reader process did not hand over its descriptor";
        return false;
    }
    struct stat st{};
    // The descriptor must show the same file in the same state as when the block was noted;
    // otherwise the offset could point at other data.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(identity_of(st) == ref.file)) {
        *why = "it changed while it was read";
        return false;
    }
    const unsigned long long bytes = static_cast<unsigned long long>(ref.count) * static_cast<unsigned long long>(ref.size);
    if (static_cast<unsigned long long>(ref.offset) + bytes > static_cast<unsigned long long>(st.st_size)) {
        *why = "its data set lies past its end";
        return false;
    }
    // buf must have room for ref.count values of ref.size bytes, which is not checked here. fd
    // stays open and remains the caller's.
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
    // Swaps without asking for the host's byte order; copy_to_host() gets here only on
    // little-endian hosts.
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

// Works in two steps for 4-byte values: 01 02 03 04 becomes 03 04 01 02 when the 16-bit halves
// trade places, then 04 03 02 01 when the bytes within each half do. Single bytes pass unchanged.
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
        // Streaming stores need a 16-byte aligned destination, so values are copied singly up to
        // one: from an address 8 past a boundary, two values of 4 bytes. This ends at a boundary
        // only because out is aligned to its values.
        while (k < count && reinterpret_cast<std::uintptr_t>(out + k * step) % 16 != 0) {
            copy_value(out + k * step, in + k * step, size);
            ++k;
        }
        for (; k + per_block <= count; k += per_block) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + k * step));
            _mm_stream_si128(reinterpret_cast<__m128i *>(out + k * step), swap_bytes(v, size));
        }
        // Streaming stores are weakly ordered; the fence puts them before any later store, such as
        // one telling another thread that the grid is ready.
        _mm_sfence();
    } else {
        for (; k + per_block <= count; k += per_block) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + k * step));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k * step), swap_bytes(v, size));
        }
    }
    for (; k < count; ++k) copy_value(out + k * step, in + k * step, size);
}
#endif

}  // namespace

void copy_to_host(void *dst, const void *src, std::size_t count, int size) {
    // A size of 0, as pending() gives when no swap is owed, makes this a plain copy, and count
    // then counts bytes.
    if (size < 1) size = 1;
#if defined(__SSE2__)
    if constexpr (std::endian::native == std::endian::little) {
        // The limit is 524288 bytes: a 181 x 360 float32 grid, 260640 bytes, is copied with
        // ordinary stores.
        const bool stream =
            count * static_cast<std::size_t>(size) >= kStreamBytes &&
            reinterpret_cast<std::uintptr_t>(dst) % static_cast<std::uintptr_t>(size) == 0;
        // One-byte values need no swap, so below the streaming limit they are left to memcpy.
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
    // A failed direct read may leave buf partly written; SDreaddata below then fills it afresh.
    if (read_direct(file, sds, sizes, type, buf, &at)) {
        if (used != nullptr) *used = ReadPath::Direct;
        // Set for a direct read only, so callers must look at the read path before using the
        // offset.
        if (offset != nullptr) *offset = at;
        return true;
    }
    if (used != nullptr) *used = ReadPath::Library;
    int32_t start[2] = {0, 0};
    int32_t edge[2] = {sizes[0], sizes[1]};
    // The null stride reads every value, and the library delivers them in host order, so no swap
    // is noted on this way.
    return SDreaddata(sds, start, nullptr, edge, buf) >= 0;
}

}  // namespace getanc::files
