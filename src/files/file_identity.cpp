// The file identity of a descriptor, and the same-file tests.
#include <sys/stat.h>

#include <cstdint>

#include "files/file_identity.hpp"

namespace getanc::files {

FileIdentity identity_of(const struct stat &st) {
    FileIdentity id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    // Joined into one count, so 5 s and 20 ns become 5000000020; the seconds are widened to 64
    // bits before they are multiplied.
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return id;
}

bool same_inode(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    // The checks run left to right: a negative descriptor or a failed fstat gives false.
    return a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace getanc::files
