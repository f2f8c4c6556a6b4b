// Whole data sets read straight from the file (pread and an in-place byte
// swap) give the bytes SDreaddata gives, and everything that can't be read so
// (compressed, chunked, never written, other number types, a file shorter
// than the data's offset says, no path) goes through SDreaddata with the same
// bytes. The SD-only open fails with openHDF's messages.
#include <gtest/gtest.h>
#define DATAINFO_MASTER
#include <fcntl.h>
#include <hdf/mfhdf.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "files/direct_read.hpp"
#include "files/hdf_session.hpp"
#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

namespace {

using getanc::files::RawFile;
using getanc::files::ReadPath;
using getanc::files::SdFile;

constexpr int32_t kRows = 37;
constexpr int32_t kCols = 53;

enum class Layout { Contiguous, Deflate, Chunked, Unwritten };

struct Case {
    const char *name;
    int32_t type;
    Layout layout;
    ReadPath expected;
};

// Values of every kind the types allow: for float32 also NaN with a payload,
// both zeros, infinities and subnormals, so that any conversion would show.
std::vector<unsigned char> values_of(int32_t type) {
    const std::size_t n = static_cast<std::size_t>(kRows) * kCols;
    const int size = DFKNTsize(type);
    std::vector<unsigned char> bytes(n * static_cast<std::size_t>(size));
    for (std::size_t k = 0; k < n; ++k) {
        unsigned char *p = bytes.data() + k * static_cast<std::size_t>(size);
        if (type == DFNT_FLOAT32 || type == DFNT_LFLOAT32) {
            float v = static_cast<float>(std::sin(0.37 * static_cast<double>(k)) * 1000.0);
            uint32_t special[] = {0x7fc12345u, 0x80000000u, 0x00000000u, 0x7f800000u,
                                  0xff800000u, 0x00000001u, 0x807fffffu, 0xffc00001u};
            if (k < std::size(special)) std::memcpy(&v, &special[k], 4);
            std::memcpy(p, &v, 4);
        } else if (type == DFNT_FLOAT64) {
            const double v = std::cos(0.11 * static_cast<double>(k)) * 1e5;
            std::memcpy(p, &v, 8);
        } else if (type == DFNT_INT16) {
            const auto v = static_cast<int16_t>(static_cast<int32_t>(k * 2654435761u) >> 16);
            std::memcpy(p, &v, 2);
        } else {
            p[0] = static_cast<unsigned char>(k * 37u + 11u);
        }
    }
    return bytes;
}

void write_file(const std::string &path, const Case &c) {
    const int32_t sd = SDstart(path.c_str(), DFACC_CREATE);
    ASSERT_GE(sd, 0);
    int32_t dims[2] = {kRows, kCols};
    const int32_t sds = SDcreate(sd, c.name, c.type, 2, dims);
    ASSERT_GE(sds, 0);
    if (c.layout == Layout::Deflate) {
        comp_info info{};
        info.deflate.level = 6;
        ASSERT_EQ(SDsetcompress(sds, COMP_CODE_DEFLATE, &info), SUCCEED);
    } else if (c.layout == Layout::Chunked) {
        HDF_CHUNK_DEF def{};
        def.chunk_lengths[0] = 8;
        def.chunk_lengths[1] = 16;
        ASSERT_EQ(SDsetchunk(sds, def, HDF_CHUNK), SUCCEED);
    }
    if (c.layout != Layout::Unwritten) {
        std::vector<unsigned char> v = values_of(c.type);
        int32_t start[2] = {0, 0};
        ASSERT_EQ(SDwritedata(sds, start, nullptr, dims, v.data()), SUCCEED);
    }
    SDendaccess(sds);
    ASSERT_EQ(SDend(sd), SUCCEED);
}

// Reads the data set through read_grid (from raw) and through SDreaddata.
void read_both(SdFile &file, RawFile &raw, const char *name, ReadPath *used,
               std::vector<unsigned char> &direct, std::vector<unsigned char> &library) {
    const int32_t sds = SDselect(file.sdfid(), SDnametoindex(file.sdfid(), name));
    ASSERT_GE(sds, 0);
    char got_name[H4_MAX_NC_NAME + 1] = {};
    int32_t rank = 0;
    int32_t sizes[H4_MAX_VAR_DIMS] = {};
    int32_t type = 0;
    int32_t nattrs = 0;
    ASSERT_EQ(SDgetinfo(sds, got_name, &rank, sizes, &type, &nattrs), SUCCEED);
    const std::size_t bytes = static_cast<std::size_t>(sizes[0]) * sizes[1] * DFKNTsize(type);
    direct.assign(bytes, 0xA5);
    library.assign(bytes, 0x5A);
    EXPECT_TRUE(getanc::files::read_grid(raw, sds, sizes, type, direct.data(), used));
    int32_t start[2] = {0, 0};
    int32_t edge[2] = {sizes[0], sizes[1]};
    ASSERT_EQ(SDreaddata(sds, start, nullptr, edge, library.data()), SUCCEED);
    SDendaccess(sds);
}

TEST(DirectRead, BytesAsSdreaddataGivesThemOnBothPaths) {
    const Case cases[] = {
        {"float32", DFNT_FLOAT32, Layout::Contiguous, ReadPath::Direct},
        {"int16", DFNT_INT16, Layout::Contiguous, ReadPath::Direct},
        {"uint8", DFNT_UINT8, Layout::Contiguous, ReadPath::Direct},
        {"float32 deflate", DFNT_FLOAT32, Layout::Deflate, ReadPath::Library},
        {"int16 chunked", DFNT_INT16, Layout::Chunked, ReadPath::Library},
        {"float32 never written", DFNT_FLOAT32, Layout::Unwritten, ReadPath::Library},
        {"float64", DFNT_FLOAT64, Layout::Contiguous, ReadPath::Library},
        {"little-endian float32", DFNT_LFLOAT32, Layout::Contiguous, ReadPath::Library},
    };
    testsupport::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".hdf");
        write_file(path, c);
        SdFile file(path.c_str());
        ASSERT_TRUE(file.ok());
        ReadPath used = c.expected == ReadPath::Direct ? ReadPath::Library : ReadPath::Direct;
        std::vector<unsigned char> direct;
        std::vector<unsigned char> library;
        read_both(file, file.descriptor(), c.name, &used, direct, library);
        EXPECT_EQ(used, c.expected);
        EXPECT_TRUE(direct == library);
        if (c.layout != Layout::Unwritten && c.type != DFNT_LFLOAT32) {
            // The values written come back (for float32 in the host's order).
            EXPECT_TRUE(direct == values_of(c.type));
        }
        EXPECT_EQ(file.close(), 0);
    }
}

// In the reader process the direct reads leave the grid in the file's byte
// order and the library swaps it while copying it out: the copy gives the
// bytes SDreaddata gives, and reads that go through SDreaddata (or need no
// swap) leave nothing to swap.
TEST(DirectRead, DeferredByteOrderCopiedOutGivesTheBytesOfSdreaddata) {
    const struct {
        Case c;
        int pending;
    } cases[] = {
        {{"float32", DFNT_FLOAT32, Layout::Contiguous, ReadPath::Direct}, 4},
        {{"int16", DFNT_INT16, Layout::Contiguous, ReadPath::Direct}, 2},
        {{"uint8", DFNT_UINT8, Layout::Contiguous, ReadPath::Direct}, 0},
        {{"float32 deflate", DFNT_FLOAT32, Layout::Deflate, ReadPath::Library}, 0},
        {{"int16 chunked", DFNT_INT16, Layout::Chunked, ReadPath::Library}, 0},
    };
    testsupport::TempDir dir;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.c.name);
        const std::string path = dir.file(std::string(k.c.name) + ".hdf");
        write_file(path, k.c);
        SdFile file(path.c_str());
        ASSERT_TRUE(file.ok());
        std::vector<unsigned char> kept(static_cast<std::size_t>(kRows) * kCols * 4, 0xA5);
        std::vector<unsigned char> library;
        std::vector<unsigned char> unused;
        int pending = -1;
        {
            const getanc::files::DeferredByteOrder order(kept.data());
            ReadPath used = ReadPath::Library;
            read_both(file, file.descriptor(), k.c.name, &used, unused, library);
            // read_both read into its own buffer: read again into the deferred one.
            const int32_t sds = SDselect(file.sdfid(), SDnametoindex(file.sdfid(), k.c.name));
            int32_t sizes[2] = {kRows, kCols};
            ASSERT_TRUE(getanc::files::read_grid(file.descriptor(), sds, sizes, k.c.type, kept.data(), &used));
            SDendaccess(sds);
            EXPECT_EQ(used, k.c.expected);
            pending = order.pending(kept.data());
        }
        EXPECT_EQ(pending, k.pending);
        kept.resize(library.size());
        std::vector<unsigned char> out(library.size(), 0x5A);
        // Nothing pending: the bytes are copied as they are.
        const int size = pending > 1 ? pending : 1;
        getanc::files::copy_to_host(out.data(), kept.data(), library.size() / size, size);
        EXPECT_TRUE(out == library);
        EXPECT_EQ(file.close(), 0);
    }
}

// The copy out of grids (large ones written past the cache, in blocks from
// the first aligned byte of the destination; smaller ones in blocks from the
// first byte) against a plain byte reversal, for every value size,
// destinations at every alignment and lengths around the blocks.
TEST(DirectRead, CopyToHostOfLargeGridsReversesEveryValue) {
    struct Case {
        int size;
        std::size_t count;
        std::size_t offset;  // of the destination from a 16-byte boundary
    };
    const std::size_t large = 600 * 1024;
    const Case cases[] = {
        {4, large / 4, 0}, {4, large / 4 + 3, 4}, {4, large / 4 + 1, 8}, {4, large / 4 + 2, 12},
        {2, large / 2, 0}, {2, large / 2 + 7, 2}, {2, large / 2 + 1, 14},
        {1, large, 0},     {1, large + 15, 1},     {1, large + 9, 7},
        {4, 1000, 4},      {2, 999, 2},            {1, 17, 3},
        // Smaller grids: swapped 16 bytes at a time in the cache, destinations
        // not aligned to their values, and lengths shorter than one block.
        {4, 180 * 360, 0}, {4, 180 * 360 + 3, 1}, {2, 180 * 360 + 5, 3}, {2, 7, 0}, {4, 3, 12},
        {4, 1, 2},         {2, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes x " + std::to_string(c.count) + " at +" +
                     std::to_string(c.offset));
        const std::size_t bytes = c.count * static_cast<std::size_t>(c.size);
        std::vector<unsigned char> in(bytes + 1);
        for (std::size_t k = 0; k < in.size(); ++k) in[k] = static_cast<unsigned char>(k * 131u + (k >> 9));
        // The source starts one byte in, so that its loads are unaligned.
        std::vector<unsigned char> expected(bytes);
        for (std::size_t v = 0; v < c.count; ++v)
            for (int b = 0; b < c.size; ++b)
                expected[v * c.size + b] = in[1 + v * c.size + (c.size - 1 - b)];
        std::vector<unsigned char> room(bytes + 64, 0xEE);
        const auto base = reinterpret_cast<std::uintptr_t>(room.data());
        unsigned char *out = room.data() + 16 + ((16 - base % 16) % 16) + c.offset;
        getanc::files::copy_to_host(out, in.data() + 1, c.count, c.size);
        EXPECT_TRUE(std::vector<unsigned char>(out, out + bytes) == expected);
        // Nothing written before or after the destination.
        EXPECT_EQ(out[-1], 0xEE);
        EXPECT_EQ(out[bytes], 0xEE);
        // The swap in place after a direct read, with AVX2 where the processor
        // has it and with the baseline's blocks: the same reversal.
        if (c.size == 1) continue;
        for (const bool wide : {true, false}) {
            SCOPED_TRACE(wide ? "wide" : "baseline");
            std::vector<unsigned char> place(bytes + 64, 0xEE);
            unsigned char *at = place.data() + 1 + c.offset;
            std::memcpy(at, in.data() + 1, bytes);
            getanc::files::swap_to_host(at, c.count, c.size, wide);
            EXPECT_TRUE(std::vector<unsigned char>(at, at + bytes) == expected);
            EXPECT_EQ(at[-1], 0xEE);
            EXPECT_EQ(at[bytes], 0xEE);
        }
    }
}

// The offset and length must lie inside the file that is read: a shorter
// file (here another one under the raw reader) is never read past its end,
// and a reader without a descriptor reads through SDreaddata.
TEST(DirectRead, OffsetBeyondTheFileOrNoPathFallsBack) {
    testsupport::TempDir dir;
    const std::string path = dir.file("grid.hdf");
    write_file(path, {"float32", DFNT_FLOAT32, Layout::Contiguous, ReadPath::Direct});
    const std::string small = dir.file("small.bin");
    std::ofstream(small) << "short";
    SdFile file(path.c_str());
    ASSERT_TRUE(file.ok());

    const int small_fd = ::open(small.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(small_fd, 0);
    struct Reader {
        const char *name;
        int fd;
    };
    for (const Reader &r : {Reader{"short file", small_fd}, Reader{"no descriptor", -1}}) {
        SCOPED_TRACE(r.name);
        RawFile raw(r.fd);
        ReadPath used = ReadPath::Direct;
        std::vector<unsigned char> direct;
        std::vector<unsigned char> library;
        read_both(file, raw, "float32", &used, direct, library);
        EXPECT_EQ(used, ReadPath::Library);
        EXPECT_TRUE(direct == library);
    }
    ::close(small_fd);
}

// Near-real-time grids and quality grids read by read_NRT are those of the
// file, bit for bit, NaN payloads and negative zeros included.
TEST(DirectRead, ReadNrtGivesTheFilesBits) {
    testsupport::TempDir dir;
    const writer::Geometry g = writer::geometry_1deg();
    const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
    std::vector<float> v(n);
    std::vector<uint8_t> q(n);
    for (std::size_t k = 0; k < n; ++k) {
        v[k] = 900.0f + static_cast<float>(k % 977) * 0.173f;
        q[k] = static_cast<uint8_t>(k % 251);
    }
    const uint32_t odd[] = {0x7fc0beefu, 0x80000000u, 0x00000003u};
    for (std::size_t k = 0; k < std::size(odd); ++k) std::memcpy(&v[k * 1000], &odd[k], 4);
    writer::TimeRange t;
    const std::string path = dir.file("press.hdf");
    writer::write_hdf(path, writer::nrt_file(2, g, t, v, q));

    std::vector<float> data(MAX_GRID_POINTS, 1.0f);
    std::vector<float> other(MAX_GRID_POINTS, 1.0f);
    std::vector<uint8_t> qc(MAX_GRID_POINTS, 9);
    std::vector<uint8_t> qc_other(MAX_GRID_POINTS, 9);
    std::vector<float> lat(MAX_GRID_ROWS);
    std::vector<float> lon(MAX_GRID_COLS);
    int32_t dims[2] = {0, 0};
    ASSERT_EQ(read_NRT(path.c_str(), path.c_str(), "", 2, 1, dims, lat.data(), lon.data(),
                       data.data(), other.data(), qc.data(), qc_other.data()),
              0);
    EXPECT_EQ(dims[0], g.rows);
    EXPECT_EQ(dims[1], g.cols);
    EXPECT_EQ(std::memcmp(data.data(), v.data(), n * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(qc.data(), q.data(), n), 0);
    EXPECT_EQ(data[n], 1.0f);  // nothing written beyond the grid
    EXPECT_EQ(qc[n], 9);
}

TEST(SdFile, FailsWithTheMessagesOfOpenHdf) {
    testsupport::TempDir dir;
    const std::string text = dir.file("text.hdf");
    std::ofstream(text) << "not an HDF file\n";
    // An empty netCDF classic file: SD opens it, H does not.
    const std::string netcdf = dir.file("classic.nc");
    const unsigned char bytes[32] = {'C', 'D', 'F', 1};
    std::ofstream(netcdf, std::ios::binary).write(reinterpret_cast<const char *>(bytes), sizeof bytes);
    struct Open {
        std::string path;
        std::string message;
    };
    const Open cases[] = {
        {dir.file("missing.hdf"), "openHDF: Cannot open file -- SDstart failed on " + dir.file("missing.hdf")},
        {text, "openHDF: Cannot open file -- SDstart failed on " + text},
        {netcdf, "openHDF: Cannot open file -- Hopen failed on " + netcdf},
    };
    for (const Open &c : cases) {
        SCOPED_TRACE(c.path);
        SdFile file(c.path.c_str());
        EXPECT_FALSE(file.ok());
        EXPECT_EQ(std::string(ERR_MSG), c.message);
        EXPECT_EQ(file.close(), 0);
    }
}

// Inside a request's scope a path opened again takes the identifier already
// open, and every file is ended when the scope ends; outside one, each SdFile
// ends its own file.
TEST(SdFile, FilesOfOneRequestAreOpenedOnce) {
    testsupport::TempDir dir;
    const std::string a = dir.file("a.hdf");
    const std::string b = dir.file("b.hdf");
    write_file(a, {"float32", DFNT_FLOAT32, Layout::Contiguous, ReadPath::Direct});
    write_file(b, {"int16", DFNT_INT16, Layout::Contiguous, ReadPath::Direct});
    auto is_open = [](int32_t sdfid) {
        int32_t ndatasets = 0;
        int32_t nattrs = 0;
        return SDfileinfo(sdfid, &ndatasets, &nattrs) == SUCCEED;
    };
    int32_t first_a = -1;
    int32_t first_b = -1;
    {
        getanc::files::RequestFiles scope;
        {
            SdFile fa(a.c_str());
            SdFile fb(b.c_str());
            ASSERT_TRUE(fa.ok() && fb.ok());
            first_a = fa.sdfid();
            first_b = fb.sdfid();
            EXPECT_NE(first_a, first_b);
            EXPECT_EQ(fa.close(), 0);
        }
        EXPECT_TRUE(is_open(first_a));
        EXPECT_TRUE(is_open(first_b));
        SdFile again(a.c_str());
        EXPECT_EQ(again.sdfid(), first_a);
        std::vector<unsigned char> direct;
        std::vector<unsigned char> library;
        ReadPath used = ReadPath::Library;
        read_both(again, again.descriptor(), "float32", &used, direct, library);
        EXPECT_EQ(used, ReadPath::Direct);
        EXPECT_TRUE(direct == library);
        getanc::files::RequestFiles nested;  // does nothing
    }
    EXPECT_FALSE(is_open(first_a));
    EXPECT_FALSE(is_open(first_b));

    SdFile alone(a.c_str());
    ASSERT_TRUE(alone.ok());
    const int32_t id = alone.sdfid();
    EXPECT_EQ(alone.close(), 0);
    EXPECT_FALSE(is_open(id));
}

}  // namespace
