// The file identity of a read, and the tests of whether two descriptors are
// of one file. Includes no HDF4 header.
#pragma once

#include <cstdint>

struct stat;

namespace getanc::files {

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

// True when descriptors a and b are of one file (device and inode).
bool same_inode(int a, int b);

}  // namespace getanc::files
