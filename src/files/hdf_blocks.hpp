// The walk of an HDF4 file's chain of data descriptor blocks with pread(2), no
// HDF4 call and no allocation: every block and every element it describes must
// lie inside the file, and the chain must end without returning to a block it
// visited. Shared by the library's check before SDstart (hdf_precheck.cpp) and
// the archive's scan of a file for its index, so that a file the index calls
// readable passes the library's check. Header only: the archive library links
// the library's exported names alone.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace getanc::files {

enum class BlockWalk {
    kSound,      // every block and element inside the file, the chain ends
    kBeyondEnd,  // a block or an element lies past the end of the file (cut short)
    kDamaged,    // counts, offsets or the chain itself cannot be right
};

namespace blocks {

constexpr uint16_t kTagNull = 1;         // a free descriptor
constexpr std::size_t kBlockHead = 6;    // int16 count, uint32 offset of the next block
constexpr std::size_t kDdSize = 12;      // uint16 tag, uint16 ref, int32 offset, int32 length
constexpr int32_t kNoData = -1;          // offset and length of an element without data

inline bool read_at(int fd, unsigned char *buf, std::size_t n, uint64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

inline uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace blocks

// Walks the blocks of the file open on fd, of `size` bytes, from offset 4 (after
// the magic number, which the caller has checked). reason receives a short text
// for any result but kSound ("" then).
inline BlockWalk walk_dd_blocks(int fd, uint64_t size, char *reason, std::size_t reason_size) {
    using namespace blocks;
    auto fail = [&](BlockWalk kind, const char *fmt, auto... args) {
        if (reason_size > 0) std::snprintf(reason, reason_size, fmt, args...);
        return kind;
    };
    if (reason_size > 0) reason[0] = '\0';
    // Brent's cycle search over the offsets finds a chain that returns to a
    // block it visited, without memory of the blocks seen.
    uint64_t block = 4;
    uint64_t mark = block;  // the block the walk compares with
    uint64_t power = 1;
    uint64_t steps = 0;
    unsigned char dds[64 * kDdSize];
    while (true) {
        unsigned char head[kBlockHead];
        if (block + kBlockHead > size || !read_at(fd, head, kBlockHead, block))
            return fail(BlockWalk::kBeyondEnd, "descriptor block at offset %llu lies beyond the end of the file (%llu bytes)",
                        static_cast<unsigned long long>(block), static_cast<unsigned long long>(size));
        const int16_t count = static_cast<int16_t>(be16(head));
        const uint32_t next = be32(head + 2);
        if (count <= 0)
            return fail(BlockWalk::kDamaged, "descriptor block at offset %llu holds %d descriptors",
                        static_cast<unsigned long long>(block), static_cast<int>(count));
        const uint64_t bytes = static_cast<uint64_t>(count) * kDdSize;
        if (block + kBlockHead + bytes > size)
            return fail(BlockWalk::kBeyondEnd,
                        "descriptor block at offset %llu of %d descriptors runs past the end of the file (%llu bytes)",
                        static_cast<unsigned long long>(block), static_cast<int>(count),
                        static_cast<unsigned long long>(size));
        for (uint64_t done = 0; done < bytes;) {
            const uint64_t chunk = bytes - done < sizeof dds ? bytes - done : sizeof dds;
            if (!read_at(fd, dds, static_cast<std::size_t>(chunk), block + kBlockHead + done))
                return fail(BlockWalk::kDamaged, "descriptor block at offset %llu can't be read",
                            static_cast<unsigned long long>(block));
            for (uint64_t k = 0; k < chunk; k += kDdSize) {
                const unsigned char *dd = dds + k;
                const uint16_t tag = be16(dd);
                if (tag == kTagNull) continue;
                const int32_t offset = static_cast<int32_t>(be32(dd + 4));
                const int32_t length = static_cast<int32_t>(be32(dd + 8));
                if (offset == kNoData && length == kNoData) continue;
                if (offset < 0 || length < 0)
                    return fail(BlockWalk::kDamaged,
                                "element of tag %u ref %u at offset %d of %d bytes lies outside the file (%llu bytes)",
                                static_cast<unsigned>(tag), static_cast<unsigned>(be16(dd + 2)),
                                static_cast<int>(offset), static_cast<int>(length),
                                static_cast<unsigned long long>(size));
                if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > size)
                    return fail(BlockWalk::kBeyondEnd,
                                "element of tag %u ref %u at offset %d of %d bytes lies outside the file (%llu bytes)",
                                static_cast<unsigned>(tag), static_cast<unsigned>(be16(dd + 2)),
                                static_cast<int>(offset), static_cast<int>(length),
                                static_cast<unsigned long long>(size));
            }
            done += chunk;
        }
        if (next == 0) break;
        if (next == mark)
            return fail(BlockWalk::kDamaged, "the chain of descriptor blocks returns to offset %llu",
                        static_cast<unsigned long long>(next));
        if (++steps == power) {
            mark = next;
            power *= 2;
            steps = 0;
        }
        block = next;
    }
    return BlockWalk::kSound;
}

}  // namespace getanc::files
