// Damaged HDF4 files made from valid ones written by the fixture writer: the
// descriptor blocks are read here on their own (big-endian: int16 count, uint32
// next block; per descriptor uint16 tag, uint16 ref, int32 offset, int32 length)
// and bytes are patched, so that a test names exactly what it breaks.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace damaged {

using Bytes = std::vector<unsigned char>;

inline Bytes load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void save(const std::string &path, const Bytes &b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline uint32_t get_be(const Bytes &b, std::size_t at, int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | b.at(at + k);
    return v;
}

inline void put_be(Bytes &b, std::size_t at, int n, uint32_t v) {
    for (int k = n - 1; k >= 0; --k, v >>= 8) b.at(at + k) = static_cast<unsigned char>(v & 0xff);
}

struct Dd {
    std::size_t at;  // position of the descriptor in the file
    uint16_t tag, ref;
    int32_t offset, length;
};

// Every descriptor of every block, in file order.
inline std::vector<Dd> descriptors(const Bytes &b) {
    std::vector<Dd> out;
    for (std::size_t block = 4, hops = 0; block != 0 && hops < 1000; ++hops) {
        const auto n = static_cast<int16_t>(get_be(b, block, 2));
        for (int k = 0; k < n; ++k) {
            const std::size_t at = block + 6 + 12 * static_cast<std::size_t>(k);
            out.push_back({at, static_cast<uint16_t>(get_be(b, at, 2)),
                           static_cast<uint16_t>(get_be(b, at + 2, 2)),
                           static_cast<int32_t>(get_be(b, at + 4, 4)),
                           static_cast<int32_t>(get_be(b, at + 8, 4))});
        }
        block = get_be(b, block + 2, 4);
    }
    return out;
}

// The first descriptor of tag with data in the file.
inline Dd first_of(const Bytes &b, uint16_t tag) {
    for (const Dd &d : descriptors(b))
        if (d.tag == tag && d.offset >= 0 && d.length > 0) return d;
    throw std::runtime_error("no element of tag " + std::to_string(tag));
}

// Overwrites the data of every element of tag with 0xff bytes: the structure
// stays sound, what HDF4 finds inside does not.
inline Bytes scramble_elements(Bytes b, uint16_t tag) {
    for (const Dd &d : descriptors(b))
        if (d.tag == tag && d.offset >= 0 && d.length > 0)
            for (int32_t k = 0; k < d.length; ++k) b.at(static_cast<std::size_t>(d.offset + k)) = 0xff;
    return b;
}

// Overwrites the data of the n-th element (from 0) of tag that has data with
// `fill` bytes.
inline Bytes fill_element(Bytes b, uint16_t tag, int n, unsigned char fill) {
    for (const Dd &d : descriptors(b))
        if (d.tag == tag && d.offset >= 0 && d.length > 0 && n-- == 0) {
            for (int32_t k = 0; k < d.length; ++k) b.at(static_cast<std::size_t>(d.offset + k)) = fill;
            return b;
        }
    throw std::runtime_error("no such element of tag " + std::to_string(tag));
}

inline constexpr uint16_t kTagVdataHeader = 1962;  // DFTAG_VH
inline constexpr uint16_t kTagVgroup = 1965;       // DFTAG_VG
inline constexpr uint16_t kTagVdata = 1963;        // DFTAG_VS

}  // namespace damaged
