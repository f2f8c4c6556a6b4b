// Structural checks of an HDF4 file done with read(2) before any HDF4 call:
// HDF4 trusts the offsets and lengths of its data descriptors and the chain of
// descriptor blocks, and a damaged file makes it read wild memory, allocate
// without bound or loop. A file that fails here never reaches SDstart.
#include "files/hdf_precheck.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace getanc::files {

namespace {

constexpr unsigned char kMagic[4] = {0x0e, 0x03, 0x13, 0x01};
constexpr uint16_t kTagNull = 1;         // a free descriptor
constexpr std::size_t kBlockHead = 6;    // int16 count, uint32 offset of the next block
constexpr std::size_t kDdSize = 12;      // uint16 tag, uint16 ref, int32 offset, int32 length
constexpr int32_t kNoData = -1;          // offset and length of an element without data

class Fd {
public:
    explicit Fd(const char *path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool read_at(int fd, unsigned char *buf, std::size_t n, uint64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

Precheck precheck_hdf(const char *path, char *reason, std::size_t reason_size) {
    auto damaged = [&](const char *fmt, auto... args) {
        std::snprintf(reason, reason_size, fmt, args...);
        return Precheck::kDamaged;
    };
    if (reason_size > 0) reason[0] = '\0';

    Fd fd(path);
    if (fd.get() < 0) return Precheck::kNotHdf;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Precheck::kNotHdf;
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    unsigned char magic[4];
    if (size < sizeof magic || !read_at(fd.get(), magic, sizeof magic, 0)) return Precheck::kNotHdf;
    for (std::size_t k = 0; k < sizeof magic; ++k)
        if (magic[k] != kMagic[k]) return Precheck::kNotHdf;

    // The chain of descriptor blocks, walked without memory of its own (no
    // allocation here): Brent's cycle search over the offsets finds a chain
    // that returns to a block it visited.
    uint64_t block = sizeof magic;
    uint64_t mark = block;  // the block the walk compares with
    uint64_t power = 1;
    uint64_t steps = 0;
    unsigned char dds[64 * kDdSize];
    while (true) {
        unsigned char head[kBlockHead];
        if (block + kBlockHead > size || !read_at(fd.get(), head, kBlockHead, block))
            return damaged("descriptor block at offset %llu lies beyond the end of the file (%llu bytes)",
                           static_cast<unsigned long long>(block),
                           static_cast<unsigned long long>(size));
        const int16_t count = static_cast<int16_t>(be16(head));
        const uint32_t next = be32(head + 2);
        if (count <= 0)
            return damaged("descriptor block at offset %llu holds %d descriptors",
                           static_cast<unsigned long long>(block), static_cast<int>(count));
        const uint64_t bytes = static_cast<uint64_t>(count) * kDdSize;
        if (block + kBlockHead + bytes > size)
            return damaged("descriptor block at offset %llu of %d descriptors runs past the end of the file (%llu bytes)",
                           static_cast<unsigned long long>(block), static_cast<int>(count),
                           static_cast<unsigned long long>(size));
        for (uint64_t done = 0; done < bytes;) {
            const uint64_t chunk = bytes - done < sizeof dds ? bytes - done : sizeof dds;
            if (!read_at(fd.get(), dds, static_cast<std::size_t>(chunk), block + kBlockHead + done))
                return damaged("descriptor block at offset %llu can't be read",
                               static_cast<unsigned long long>(block));
            for (uint64_t k = 0; k < chunk; k += kDdSize) {
                const unsigned char *dd = dds + k;
                const uint16_t tag = be16(dd);
                if (tag == kTagNull) continue;
                const int32_t offset = static_cast<int32_t>(be32(dd + 4));
                const int32_t length = static_cast<int32_t>(be32(dd + 8));
                if (offset == kNoData && length == kNoData) continue;
                if (offset < 0 || length < 0 ||
                    static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > size)
                    return damaged("element of tag %u ref %u at offset %d of %d bytes lies outside the file (%llu bytes)",
                                   static_cast<unsigned>(tag), static_cast<unsigned>(be16(dd + 2)),
                                   static_cast<int>(offset), static_cast<int>(length),
                                   static_cast<unsigned long long>(size));
            }
            done += chunk;
        }
        if (next == 0) break;
        if (next == mark)
            return damaged("the chain of descriptor blocks returns to offset %llu",
                           static_cast<unsigned long long>(next));
        if (++steps == power) {
            mark = next;
            power *= 2;
            steps = 0;
        }
        block = next;
    }
    return Precheck::kValid;
}

}  // namespace getanc::files

// ---- The open itself ----

#include <hdf/mfhdf.h>
// The file record, to release what a failed SDstart keeps of it.
#include <hdf/hfile.h>

#include "common/messages.hpp"
#include "files/layout_hints.hpp"

namespace getanc::files {

// A failed SDstart returns without closing the H-level file it opened: the file
// record keeps its descriptor and an access element attached, and stays in
// HDF4's table of open files under the path, so that every later open of the
// same path reuses the stale record. The file is therefore opened here with
// Hopen first: SDstart then shares that record, and on failure the file ids it
// registered for the record (those after ours) are removed, its attached access
// elements (unreachable now) are forgotten, and our Hclose closes the file and
// frees the record. On success our id is simply closed again.
namespace {

int32_t hdf4_sd_start(const char *path, int *fd) {
    const int32_t h = Hopen(path, DFACC_READ, 0);
    if (h < 0) return -1;
    const int32_t sd = SDstart(path, DFACC_READ);
    if (sd >= 0) {
        // SDstart found our record open under the path and took it (a second
        // reference): the descriptor of that record is the one HDF4 reads the
        // SD file through, for as long as the SD file is open.
        if (fd != nullptr) {
            const auto *rec = static_cast<const filerec_t *>(HAatom_object(h));
            *fd = rec != nullptr && rec->refcount > 1 ? hdf4_descriptor(h) : -1;
        }
        Hclose(h);
        return sd;
    }
    auto *rec = static_cast<filerec_t *>(HAatom_object(h));
    if (rec != nullptr) {
        // Ids are issued in sequence; SDstart registers its own within a few.
        constexpr int32_t kProbe = 64;
        for (int32_t id = h + 1; id <= h + kProbe && rec->refcount > 1; ++id) {
            if (HAatom_object(id) == rec && HAremove_atom(id) != nullptr) --rec->refcount;
        }
        if (rec->refcount == 1) rec->attach = 0;
    }
    Hclose(h);
    return -1;
}

}  // namespace

int hdf4_descriptor(int32_t h) {
    const auto *rec = static_cast<const filerec_t *>(HAatom_object(h));
    if (rec == nullptr || rec->refcount < 1) return -1;
#if FILELIB == UNIXBUFIO
    return rec->file != nullptr ? fileno(rec->file) : -1;
#elif FILELIB == UNIXUNBUFIO
    return rec->file;
#else
    return -1;
#endif
}

int32_t start_sd(const char *op, const char *path, int *fd) {
    if (fd != nullptr) *fd = -1;
    int32_t sd = -1;
    const bool hdf4 = Hishdf(path) != 0;
    if (hdf4) {
        char reason[256];
        if (precheck_hdf(path, reason, sizeof reason) == Precheck::kDamaged) {
            set_err(Category::Open, op, "file %s is not a valid HDF4 file (%s)", path, reason);
            return -1;
        }
        sd = hdf4_sd_start(path, fd);
    } else {
        sd = SDstart(path, DFACC_READ);
    }
    if (sd < 0)
        set_err(Category::Open, op, open_detail(path, hdf4 ? OpenSeen::kHdf4 : OpenSeen::kNotHdf4),
                "Cannot open file -- SDstart failed on %s", path);
    return sd;
}

}  // namespace getanc::files
