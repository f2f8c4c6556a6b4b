// The floors of the cold requests at the limit of the system calls: what a
// first near-real-time request or a climatology month change must do when the
// places of its bytes are already known, beside Cold/nrt_request and
// Cold/clim_month_change (cold_bench.cpp) in the same run.
//
// Before timing, HDF4 finds once, in the fixture files, where the bytes lie:
// the offset and length of each data set (contiguous and uncompressed only,
// anything else skips the benchmark) and of each attribute value the request
// needs (the time range, the grid's geometry), with their number types. Timed,
// for each file of the request: open, fstat (the identity of the descriptor
// checked against the one recorded), pread of the attribute values (one read
// per run of nearby values) and of exactly the grid's and quality grid's
// bytes, into the grids themselves; the big-endian values swapped in place
// (AVX2 when the processor has it, else the scalar swap); the time distances
// from the attributes read; then the points evaluated by the bit-identical
// floor (simd_floor.hpp). Before timing, its results are compared bit for bit
// with getanc's cold request for the same files and points; one differing bit
// skips the benchmark with an error.
//
// Names: every iteration works on fresh hard links, as the cold request does
// (see cold_bench.cpp), so that both open names never opened before of files
// whose pages the page cache holds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hdf/mfhdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "getanc.h"
#include "simd_floor.hpp"

// SDgetdatainfo and SDgetattdatainfo are declared only for callers that ask.
extern "C" {
intn SDgetdatainfo(int32 sdsid, int32 *chk_coord, uintn start_block, uintn info_count,
                   int32 *offsetarray, int32 *lengtharray);
intn SDgetattdatainfo(int32 id, int32 attrindex, int32 *offset, int32 *length);
}

namespace bench {
namespace {

using simd::Floor;
using simd::FloorGrid;

// ---------------------------------------------------------------- byte swap

FLOOR_AVX2 void swap_avx2(const void *src, void *dst, std::size_t bytes, int size) {
    const auto *p = static_cast<const unsigned char *>(src);
    auto *q = static_cast<unsigned char *>(dst);
    const __m256i mask =
        size == 4 ? _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,
                                     0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)
                  : _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3,
                                     2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    std::size_t k = 0;
    for (; k + 64 <= bytes; k += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + k), _mm256_shuffle_epi8(a, mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + k + 32), _mm256_shuffle_epi8(b, mask));
    }
    for (; k + 32 <= bytes; k += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + k), _mm256_shuffle_epi8(a, mask));
    }
    for (; k + static_cast<std::size_t>(size) <= bytes; k += static_cast<std::size_t>(size))
        for (int b = 0; b < size; ++b) q[k + static_cast<std::size_t>(b)] = p[k + static_cast<std::size_t>(size - 1 - b)];
}

void swap_base(const void *src, void *dst, std::size_t bytes, int size) {
    const auto *p = static_cast<const unsigned char *>(src);
    auto *q = static_cast<unsigned char *>(dst);
    if (size == 4) {
        for (std::size_t k = 0; k + 4 <= bytes; k += 4) {
            uint32_t v;
            std::memcpy(&v, p + k, 4);
            v = __builtin_bswap32(v);
            std::memcpy(q + k, &v, 4);
        }
    } else {
        for (std::size_t k = 0; k + 2 <= bytes; k += 2) {
            uint16_t v;
            std::memcpy(&v, p + k, 2);
            v = __builtin_bswap16(v);
            std::memcpy(q + k, &v, 2);
        }
    }
}

// Big-endian values of `size` bytes (2 or 4) from src to dst in the machine's
// order (src == dst swaps in place); the AVX2 loop is chosen once, when the
// processor has it.
void swap_copy(const void *src, void *dst, std::size_t bytes, int size) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        swap_avx2(src, dst, bytes, size);
    } else {
        swap_base(src, dst, bytes, size);
    }
}

// The AVX2 swap and the scalar one give the same bytes, for both sizes and a
// length that leaves a tail after the blocks of 64 and 32 bytes (the floors
// take the scalar swap only on a processor without AVX2, whose floors are
// skipped: this is where it is held to the same result).
bool swaps_agree() {
    unsigned char src[4 * 41];
    for (std::size_t k = 0; k < sizeof src; ++k) src[k] = static_cast<unsigned char>(k * 37 + 11);
    for (int size : {2, 4}) {
        unsigned char a[sizeof src];
        unsigned char b[sizeof src];
        swap_avx2(src, a, sizeof src, size);
        swap_base(src, b, sizeof src, size);
        if (std::memcmp(a, b, sizeof a) != 0) return false;
        for (std::size_t k = 0; k < sizeof src; ++k)
            if (a[k] != src[k - k % static_cast<std::size_t>(size) + static_cast<std::size_t>(size) - 1 - k % static_cast<std::size_t>(size)])
                return false;
    }
    return true;
}

bool pread_all(int fd, void *buf, std::size_t n, int64_t offset) {
    auto *p = static_cast<unsigned char *>(buf);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// ------------------------------------------------- places found with HDF4

// Where a value lies in the file: offset, bytes, number type.
struct Place {
    int64_t offset = 0;
    int32_t length = 0;
    int32_t type = 0;
};

// The attribute values of a request's file, read by one pread per run of
// values that lie close together (the span of a run, then each value's
// position in it).
enum Attr { kStartYear, kStartDay, kStartMsec, kEndYear, kEndDay, kEndMsec, kLatStep, kLonStep,
            kSwLat, kSwLon, kAttrCount };
constexpr const char *kAttrNames[kAttrCount] = {
    "Start Year", "Start Day",     "Start Millisec", "End Year",          "End Day",
    "End Millisec", "Latitude Step", "Longitude Step", "SW Point Latitude", "SW Point Longitude"};
constexpr int32_t kAttrTypes[kAttrCount] = {DFNT_INT16, DFNT_INT16, DFNT_INT32, DFNT_INT16,
                                            DFNT_INT16, DFNT_INT32, DFNT_FLOAT32, DFNT_FLOAT32,
                                            DFNT_FLOAT32, DFNT_FLOAT32};

struct Run {
    int64_t offset;
    int32_t length;
};

// The identity a descriptor must show: the file the places were found in.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;

    static Identity of(const struct stat &st) {
        return {st.st_dev, st.st_ino, st.st_size,
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    bool operator==(const Identity &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
    }
};

struct FilePlan {
    Identity id;
    Place grid;  // the parameter's grid (near-real-time) or the month's (climatology)
    Place grid2;  // climatology: the second month's grid
    Place qc;
    int32_t rows = 0;
    int32_t cols = 0;
    Place attrs[kAttrCount];
    std::vector<Run> runs;
    std::vector<int32_t> attr_at;  // the attribute's position in the runs' buffer
    int32_t run_bytes = 0;
    std::string error;
};

int32_t type_size(int32_t type) {
    switch (type) {
    case DFNT_UINT8: return 1;
    case DFNT_INT16: return 2;
    case DFNT_INT32:
    case DFNT_FLOAT32: return 4;
    default: return 0;
    }
}

// The place of one contiguous, uncompressed two-dimensional data set.
bool dataset_place(int32_t sds, FilePlan &plan, Place &out) {
    char name[H4_MAX_NC_NAME + 1] = {};
    int32_t rank = 0;
    int32_t sizes[H4_MAX_VAR_DIMS] = {};
    int32_t type = 0;
    int32_t nattrs = 0;
    if (SDgetinfo(sds, name, &rank, sizes, &type, &nattrs) < 0 || rank != 2) {
        plan.error = std::string("no two-dimensional data set ") + name;
        return false;
    }
    comp_coder_t comp = COMP_CODE_NONE;
    comp_info cinfo;
    if (SDgetcompinfo(sds, &comp, &cinfo) < 0 || comp != COMP_CODE_NONE) {
        plan.error = std::string("data set ") + name + " is compressed";
        return false;
    }
    if (SDgetdatainfo(sds, nullptr, 0, 0, nullptr, nullptr) != 1) {
        plan.error = std::string("data set ") + name + " is not one contiguous block";
        return false;
    }
    int32_t offset = 0;
    int32_t length = 0;
    SDgetdatainfo(sds, nullptr, 0, 1, &offset, &length);
    const int64_t want = static_cast<int64_t>(sizes[0]) * sizes[1] * type_size(type);
    if (type_size(type) == 0 || length != want) {
        plan.error = std::string("data set ") + name + " has an unexpected type or length";
        return false;
    }
    plan.rows = sizes[0];
    plan.cols = sizes[1];
    out = {offset, length, type};
    return true;
}

// The places of a file's data sets and attribute values. clim: the
// climatology file, whose first two occurrences of `name` are January's and
// February's grids (see write_clim in bench_support.cpp).
FilePlan plan_file(const std::string &path, const char *name, const char *qc_name, bool clim) {
    FilePlan plan;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        plan.error = "stat failed";
        return plan;
    }
    plan.id = Identity::of(st);
    const int32_t sd = SDstart(path.c_str(), DFACC_READ);
    if (sd < 0) {
        plan.error = "SDstart failed";
        return plan;
    }
    if (clim) {
        int32_t ndatasets = 0;
        int32_t ngattrs = 0;
        SDfileinfo(sd, &ndatasets, &ngattrs);
        int found = 0;
        for (int32_t k = 0; k < ndatasets && found < 2 && plan.error.empty(); ++k) {
            const int32_t sds = SDselect(sd, k);
            char dsname[H4_MAX_NC_NAME + 1] = {};
            int32_t rank = 0;
            int32_t sizes[H4_MAX_VAR_DIMS] = {};
            int32_t type = 0;
            int32_t n = 0;
            SDgetinfo(sds, dsname, &rank, sizes, &type, &n);
            if (std::strcmp(dsname, name) == 0)
                dataset_place(sds, plan, found++ == 0 ? plan.grid : plan.grid2);
            SDendaccess(sds);
        }
        if (found < 2 && plan.error.empty()) plan.error = "two months not found";
    } else {
        const char *names[2] = {name, qc_name};
        Place *places[2] = {&plan.grid, &plan.qc};
        for (int k = 0; k < 2 && plan.error.empty(); ++k) {
            const int32_t sds = SDselect(sd, SDnametoindex(sd, names[k]));
            if (sds < 0) {
                plan.error = std::string("no data set ") + names[k];
                break;
            }
            dataset_place(sds, plan, *places[k]);
            SDendaccess(sds);
        }
    }
    // Climatology month changes need no attribute: the file's identity is the
    // one whose axes were read, and a month has no time range.
    for (int a = 0; a < kAttrCount && !clim && plan.error.empty(); ++a) {
        const int32_t idx = SDfindattr(sd, kAttrNames[a]);
        char aname[H4_MAX_NC_NAME + 1] = {};
        int32_t type = 0;
        int32_t count = 0;
        int32_t offset = 0;
        int32_t length = 0;
        if (idx < 0 || SDattrinfo(sd, idx, aname, &type, &count) < 0 || type != kAttrTypes[a] ||
            count != 1 || SDgetattdatainfo(sd, idx, &offset, &length) < 0 ||
            length != type_size(type)) {
            plan.error = std::string("attribute ") + kAttrNames[a] + " not as expected";
            break;
        }
        plan.attrs[a] = {offset, length, type};
    }
    SDend(sd);
    if (!plan.error.empty() || clim) return plan;
    // Runs of values less than 512 bytes apart, each read by one pread.
    int order[kAttrCount];
    for (int a = 0; a < kAttrCount; ++a) order[a] = a;
    std::sort(order, order + kAttrCount,
              [&](int x, int y) { return plan.attrs[x].offset < plan.attrs[y].offset; });
    plan.attr_at.assign(kAttrCount, 0);
    for (int k = 0; k < kAttrCount; ++k) {
        const Place &p = plan.attrs[order[k]];
        if (plan.runs.empty() ||
            p.offset > plan.runs.back().offset + plan.runs.back().length + 512) {
            plan.runs.push_back({p.offset, 0});
        }
        Run &r = plan.runs.back();
        const int64_t end = std::max<int64_t>(r.offset + r.length, p.offset + p.length);
        r.length = static_cast<int32_t>(end - r.offset);
    }
    int32_t base = 0;
    for (const Run &r : plan.runs) {
        for (int a = 0; a < kAttrCount; ++a)
            if (plan.attrs[a].offset >= r.offset && plan.attrs[a].offset < r.offset + r.length)
                plan.attr_at[a] = base + static_cast<int32_t>(plan.attrs[a].offset - r.offset);
        base += r.length;
    }
    plan.run_bytes = base;
    return plan;
}

// ------------------------------------------------------ the timed reads

// Big-endian attribute values out of the runs' buffer.
int32_t attr_int(const FilePlan &p, const unsigned char *buf, Attr a) {
    const unsigned char *v = buf + p.attr_at[a];
    if (p.attrs[a].type == DFNT_INT16) return static_cast<int16_t>((v[0] << 8) | v[1]);
    return static_cast<int32_t>((static_cast<uint32_t>(v[0]) << 24) |
                                (static_cast<uint32_t>(v[1]) << 16) |
                                (static_cast<uint32_t>(v[2]) << 8) | static_cast<uint32_t>(v[3]));
}

float attr_float(const FilePlan &p, const unsigned char *buf, Attr a) {
    const uint32_t bits = static_cast<uint32_t>(attr_int(p, buf, a));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The Julian date of the library's time arithmetic: the packed date and time
// through the exported calendar operations.
double julian_of(int32_t year, int16_t day_of_year, int32_t msec) {
    int16_t month = 0;
    int16_t day_of_month = 0;
    gregor(day_of_year, static_cast<int16_t>(year), &month, &day_of_month);
    const int32_t hours = msec / 3600000;
    const int32_t minutes = (msec % 3600000) / 60000;
    const double seconds = (msec % 60000) / 1000.0;
    const double packed[2] = {static_cast<double>(year * 10000 + month * 100 + day_of_month),
                              (hours * 100 + minutes) * 100 + seconds};
    double jd = 0.0;
    julian_(packed, &jd);
    return jd;
}

// One file opened and checked; its attribute runs read into attrs and, when
// grid is given, its grid (and quality grid) read into grid and qc and the
// grid swapped. The descriptor is closed before the return.
bool read_file(const std::string &path, const FilePlan &plan, unsigned char *attrs,
               const Place *grid, void *grid_out, uint8_t *qc_out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && Identity::of(st) == plan.id;
    unsigned char *at = attrs;
    for (std::size_t k = 0; k < plan.runs.size() && ok; ++k) {
        ok = pread_all(fd, at, static_cast<std::size_t>(plan.runs[k].length), plan.runs[k].offset);
        at += plan.runs[k].length;
    }
    if (grid != nullptr && ok) {
        const auto bytes = static_cast<std::size_t>(grid->length);
        // Read into the grid and swapped there: on this machine faster than
        // reads of 64 or 256 KB into a buffer swapped into the grid.
        ok = pread_all(fd, grid_out, bytes, grid->offset);
        if (ok) swap_copy(grid_out, grid_out, bytes, type_size(grid->type));
        if (ok && qc_out != nullptr)
            ok = pread_all(fd, qc_out, static_cast<std::size_t>(plan.qc.length), plan.qc.offset);
    }
    ::close(fd);
    return ok;
}

// The request of Cold/nrt_request at the limit: the three files' time ranges
// and the two grids read, the distances to the two files that bracket the
// request's time, the points evaluated.
template <class T>
struct NrtFloor {
    FilePlan plan[3];
    FloorGrid<T> g;
    std::vector<unsigned char> attrs[3];
    int parm = 0;

    bool prepare(const NrtSet &s, int p, std::string &error) {
        parm = p;
        const std::string *names[3] = {&s.f1, &s.f2, &s.f3};
        for (int k = 0; k < 3; ++k) {
            plan[k] = plan_file(*names[k], writer::sds_name(p), writer::qc_name(p), false);
            if (!plan[k].error.empty()) {
                error = plan[k].error;
                return false;
            }
            if (plan[k].grid.type != (sizeof(T) == 4 ? DFNT_FLOAT32 : DFNT_INT16)) {
                error = "unexpected grid type";
                return false;
            }
            attrs[k].resize(static_cast<std::size_t>(plan[k].run_bytes));
        }
        g.n = plan[0].rows;
        g.m = plan[0].cols;
        const auto cells = static_cast<std::size_t>(g.n) * static_cast<std::size_t>(g.m);
        g.g1.resize(cells);
        g.g2.resize(cells);
        g.q1.resize(cells);
        g.q2.resize(cells);
        g.lat.resize(static_cast<std::size_t>(g.n));
        g.lon.resize(static_cast<std::size_t>(g.m));
        return true;
    }

    // Reads the files and evaluates npts points; false when a read failed,
    // a file is not the one planned or the time is not between the first two.
    bool run(const NrtSet &s, int32_t npts, const float *la, const float *lo, float *values,
             float *uncert, int16_t *flags) {
        if (!read_file(s.f1, plan[0], attrs[0].data(), &plan[0].grid, g.g1.data(), g.q1.data()) ||
            !read_file(s.f2, plan[1], attrs[1].data(), &plan[1].grid, g.g2.data(), g.q2.data()) ||
            !read_file(s.f3, plan[2], attrs[2].data(), nullptr, nullptr, nullptr))
            return false;
        auto start = [&](int k) {
            const unsigned char *b = attrs[k].data();
            return julian_of(attr_int(plan[k], b, kStartYear),
                             static_cast<int16_t>(attr_int(plan[k], b, kStartDay)),
                             attr_int(plan[k], b, kStartMsec));
        };
        auto end = [&](int k) {
            const unsigned char *b = attrs[k].data();
            return julian_of(attr_int(plan[k], b, kEndYear),
                             static_cast<int16_t>(attr_int(plan[k], b, kEndDay)),
                             attr_int(plan[k], b, kEndMsec));
        };
        const double t = julian_of(kYear, kDay, kMsec);
        const double s1 = start(0);
        const double s2 = start(1);
        if (!(s1 <= t && t <= end(1) && s2 < start(2) && end(2) >= t)) return false;
        // The axes of the first file's geometry (the library builds them the
        // same way: from the south-west point, each element from the one before).
        const unsigned char *b = attrs[0].data();
        const float lat_step = attr_float(plan[0], b, kLatStep);
        const float lon_step = attr_float(plan[0], b, kLonStep);
        g.lat[static_cast<std::size_t>(g.n) - 1] = attr_float(plan[0], b, kSwLat);
        for (std::size_t i = static_cast<std::size_t>(g.n) - 1; i-- > 0;)
            g.lat[i] = g.lat[i + 1] + lat_step;
        g.lon[0] = attr_float(plan[0], b, kSwLon);
        for (std::size_t j = 1; j < g.lon.size(); ++j) g.lon[j] = g.lon[j - 1] + lon_step;
        const Floor<T, false> floor(g, parm, std::fabs(t - s1), std::fabs(t - s2));
        floor.scan(npts, la, lo, values, uncert, flags);
        return true;
    }
};

// The request of Cold/clim_month_change at the limit: the month's grid read
// from the file whose axes are known, the points evaluated.
template <class T>
struct ClimFloor {
    FilePlan plan;
    FloorGrid<T> g;
    int parm = 0;

    bool prepare(const std::string &file, int p, Grid grid, std::string &error) {
        parm = p;
        plan = plan_file(file, writer::clim_name(p), nullptr, true);
        if (!plan.error.empty()) {
            error = plan.error;
            return false;
        }
        if (plan.grid.type != (sizeof(T) == 4 ? DFNT_FLOAT32 : DFNT_INT16)) {
            error = "unexpected grid type";
            return false;
        }
        const writer::Geometry geo = geometry(grid);
        g.n = plan.rows;
        g.m = plan.cols;
        g.lat = writer::lat_axis(geo);
        g.lon = writer::lon_axis(geo);
        g.g1.resize(static_cast<std::size_t>(g.n) * static_cast<std::size_t>(g.m));
        return true;
    }

    bool run(const std::string &file, bool feb, int32_t npts, const float *la, const float *lo,
             float *values, float *uncert, int16_t *flags) {
        if (!read_file(file, plan, nullptr, feb ? &plan.grid2 : &plan.grid, g.g1.data(), nullptr))
            return false;
        const Floor<T, true> floor(g, parm, 0.0, 0.0);
        floor.scan(npts, la, lo, values, uncert, flags);
        return true;
    }
};

NrtSet fresh_set(const NrtSet &s) { return {fresh_link(s.f1), fresh_link(s.f2), fresh_link(s.f3)}; }

void remove_set(const NrtSet &s) {
    remove_file(s.f1);
    remove_file(s.f2);
    remove_file(s.f3);
}

struct Outputs {
    std::vector<float> values = std::vector<float>(kScanLine);
    std::vector<float> uncert = std::vector<float>(kScanLine);
    std::vector<int16_t> flags = std::vector<int16_t>(kScanLine);

    bool operator==(const Outputs &o) const {
        const std::size_t n = values.size();
        return std::memcmp(values.data(), o.values.data(), n * sizeof(float)) == 0 &&
               std::memcmp(uncert.data(), o.uncert.data(), n * sizeof(float)) == 0 &&
               flags == o.flags;
    }
};

template <class T>
void run_nrt_floor(benchmark::State &state, int parm, Grid grid) {
    const NrtSet &base = fixtures().nrt(grid, parm);
    const Points &pts = points(Pattern::Scan);
    NrtFloor<T> floor;
    std::string error;
    if (!floor.prepare(base, parm, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The cold request and the floor on fresh names of the same files, bit for bit.
    Outputs mine;
    Outputs want;
    {
        const NrtSet s = fresh_set(base);
        const bool read = floor.run(s, kScanLine, pts.lat.data(), pts.lon.data(),
                                    mine.values.data(), mine.uncert.data(), mine.flags.data());
        const NrtSet r = fresh_set(base);
        const int32_t rc = get_ancillary(pts.lat.data(), pts.lon.data(), kScanLine, kYear, kDay,
                                         kDay, kMsec, r.f1.c_str(), r.f2.c_str(), r.f3.c_str(), "",
                                         static_cast<int16_t>(parm), want.values.data(),
                                         want.uncert.data(), want.flags.data());
        remove_set(s);
        remove_set(r);
        if (!read || rc != 0) {
            state.SkipWithError(read ? "the getanc request failed" : "a floor read failed");
            return;
        }
        if (!(mine == want)) {
            state.SkipWithError("results differ from getanc's");
            return;
        }
    }
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        const NrtSet s = fresh_set(base);
        state.ResumeTiming();
        ok = floor.run(s, kScanLine, pts.lat.data(), pts.lon.data(), mine.values.data(),
                       mine.uncert.data(), mine.flags.data()) &&
             ok;
        benchmark::ClobberMemory();
        state.PauseTiming();
        remove_set(s);
        state.ResumeTiming();
    }
    if (!ok) state.SkipWithError("a floor read failed");
}

template <class T>
void run_clim_floor(benchmark::State &state, int parm, Grid grid) {
    const std::string &file = fixtures().clim[grid == Grid::Deg1 ? 0 : 1];
    const Points &pts = points(Pattern::Scan);
    ClimFloor<T> floor;
    std::string error;
    if (!floor.prepare(file, parm, grid, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Both months against getanc's month-change requests, bit for bit.
    Outputs mine;
    Outputs want;
    for (bool feb : {false, true}) {
        const bool read = floor.run(file, feb, kScanLine, pts.lat.data(), pts.lon.data(),
                                    mine.values.data(), mine.uncert.data(), mine.flags.data());
        const int32_t rc = get_ancillary(pts.lat.data(), pts.lon.data(), kScanLine, kYear,
                                         feb ? kFebDay : kJanDay, 0, 0, file.c_str(), "", "", "",
                                         static_cast<int16_t>(parm), want.values.data(),
                                         want.uncert.data(), want.flags.data());
        if (!read || rc != 0) {
            state.SkipWithError(read ? "the getanc request failed" : "a floor read failed");
            return;
        }
        if (!(mine == want)) {
            state.SkipWithError(feb ? "February's results differ from getanc's"
                                    : "January's results differ from getanc's");
            return;
        }
    }
    bool ok = true;
    bool feb = false;
    for (auto _ : state) {
        feb = !feb;
        ok = floor.run(file, feb, kScanLine, pts.lat.data(), pts.lon.data(), mine.values.data(),
                       mine.uncert.data(), mine.flags.data()) &&
             ok;
        benchmark::ClobberMemory();
    }
    if (!ok) state.SkipWithError("a floor read failed");
}

// The evaluation needs AVX2 (simd_floor.hpp); without it the rows are skipped.
template <void (*F)(benchmark::State &, int, Grid), void (*G)(benchmark::State &, int, Grid)>
void dispatch(benchmark::State &state, int parm, Grid grid) {
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    if (!swaps_agree()) {
        state.SkipWithError("the AVX2 and scalar byte swaps differ");
        return;
    }
    if (parm == 4) {
        G(state, parm, grid);
    } else {
        F(state, parm, grid);
    }
}

bool register_cold_floors() {
    for (int parm : {2, 4}) {
        const std::string p = parm == 2 ? "press" : "ozone";
        for (Grid grid : {Grid::Quarter, Grid::Deg1}) {
            const std::string tail = p + "/" + grid_label(grid);
            auto unit = [](benchmark::internal::Benchmark *b) {
                with_min(b)->Unit(benchmark::kMicrosecond)->UseRealTime();
            };
            unit(benchmark::RegisterBenchmark(("Cold/pread_floor/" + tail).c_str(),
                                              dispatch<run_nrt_floor<float>, run_nrt_floor<int16_t>>,
                                              parm, grid));
            unit(benchmark::RegisterBenchmark(
                ("Cold/clim_pread_floor/" + tail).c_str(),
                dispatch<run_clim_floor<float>, run_clim_floor<int16_t>>, parm, grid));
        }
    }
    return true;
}

const bool registered = register_cold_floors();

}  // namespace
}  // namespace bench
