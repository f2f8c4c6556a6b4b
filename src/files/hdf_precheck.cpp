// Structural checks of an HDF4 file done with read(2) before any HDF4 call:
// HDF4 trusts the offsets and lengths of its data descriptors and the chain of
// descriptor blocks, and a damaged file makes it read wild memory, allocate
// without bound or loop. A file that fails here never reaches SDstart.
#include "files/hdf_precheck.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "files/hdf_blocks.hpp"

namespace getanc::files {

namespace {

constexpr unsigned char kMagic[4] = {0x0e, 0x03, 0x13, 0x01};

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

}  // namespace

Precheck precheck_hdf(const char *path, char *reason, std::size_t reason_size) {
    Fd fd(path);
    return precheck_hdf_fd(fd.get(), reason, reason_size);
}

Precheck precheck_hdf_fd(int fd, char *reason, std::size_t reason_size) {
    if (reason_size > 0) reason[0] = '\0';
    if (fd < 0) return Precheck::kNotHdf;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Precheck::kNotHdf;
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    unsigned char magic[4];
    if (size < sizeof magic || !blocks::read_at(fd, magic, sizeof magic, 0)) return Precheck::kNotHdf;
    for (std::size_t k = 0; k < sizeof magic; ++k)
        if (magic[k] != kMagic[k]) return Precheck::kNotHdf;
    return walk_dd_blocks(fd, size, reason, reason_size) == BlockWalk::kSound ? Precheck::kValid
                                                                             : Precheck::kDamaged;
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

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// checked: the descriptor the precheck read. HDF4 must parse that very file: when
// another file was renamed over the path since, HDF4 opens the checked one
// through its descriptor's link instead.
int32_t hdf4_sd_start(const char *path, int checked, int *fd) {
    int32_t h = Hopen(path, DFACC_READ, 0);
    char own[32];
    if (h >= 0 && !same_file(hdf4_descriptor(h), checked)) {
        Hclose(h);
        std::snprintf(own, sizeof own, "/proc/self/fd/%d", checked);
        path = own;
        h = Hopen(path, DFACC_READ, 0);
        if (h >= 0 && !same_file(hdf4_descriptor(h), checked)) {
            Hclose(h);
            return -1;
        }
    }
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
    // One descriptor for the checks, so that HDF4 parses the file they passed
    // (not another one renamed over the path in between).
    Fd checked(path);
    return start_sd_checked(op, path, checked.get(), fd);
}

int32_t start_sd_checked(const char *op, const char *path, int checked_fd, int *fd) {
    if (fd != nullptr) *fd = -1;
    struct Checked {
        int fd;
        int get() const { return fd; }
    } checked{checked_fd};
    char reason[256];
    const Precheck pc = precheck_hdf_fd(checked.get(), reason, sizeof reason);
    if (pc == Precheck::kDamaged) {
        set_err(Category::Open, op, "file %s is not a valid HDF4 file (%s)", path, reason);
        return -1;
    }
    const int32_t sd = pc == Precheck::kValid ? hdf4_sd_start(path, checked.get(), fd) : SDstart(path, DFACC_READ);
    if (sd < 0)
        set_err(Category::Open, op, open_detail(path, pc == Precheck::kValid ? OpenSeen::kHdf4 : OpenSeen::kNotHdf4),
                "Cannot open file -- SDstart failed on %s", path);
    return sd;
}

}  // namespace getanc::files
