// Shared pieces of the benchmarks: fixture files written once per process into
// a temporary folder, point sets as callers deliver them, and small helpers.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "writer.hpp"

namespace bench {

// The two grids measured: 180 x 360 (1 degree) and 721 x 1440 (0.25 degree).
enum class Grid { Deg1, Quarter };
writer::Geometry geometry(Grid g);
const char *grid_label(Grid g);

// Three near-real-time files in time order (analyses at 00, 06 and 12 h of
// day 10 of 2004), for one parameter on one grid.
struct NrtSet {
    std::string f1;
    std::string f2;
    std::string f3;
};

// Date of every near-real-time request: between the first two files.
inline constexpr int16_t kYear = 2004;
inline constexpr int16_t kDay = 10;
inline constexpr int32_t kMsec = 3 * 3600 * 1000;
// Days of the climatology requests: 15 January and 15 February.
inline constexpr int16_t kJanDay = 15;
inline constexpr int16_t kFebDay = 46;

struct Fixtures {
    std::string dir;
    NrtSet nrt_press[2];  // by Grid
    NrtSet nrt_ozone[2];
    // Ozone files named as TOMS or OMI files: longitude-dependent time distances.
    NrtSet nrt_omi;       // 180 x 360, "Data Source" AURAOMI
    std::string clim[2];  // January and February grids of press and ozone, by Grid
    std::string oz_corr;  // ozone correction file, record 2000-01 .. 2010-12

    const NrtSet &nrt(Grid g, int parm) const;
};

// Written on first use; the folder is removed when the process ends.
const Fixtures &fixtures();

// A hard link to `path` under a name never used before in this process, in the
// fixture folder. The data stay the same file (same page-cache pages), only the
// name is new.
std::string fresh_link(const std::string &path);
void remove_file(const std::string &path);

// Points in order of delivery.
struct Points {
    std::vector<float> lat;
    std::vector<float> lon;
    std::size_t size() const { return lat.size(); }
};

enum class Pattern { Scan, ScanDateLine, Random };
const char *pattern_label(Pattern p);

// Scan: a swath of 320 scan lines of 1,500 points each, points 1 km apart
// across the track and lines 1 km apart along it, as a satellite scan delivers
// them (ScanDateLine: the swath is centred on 180 degrees, so every line
// crosses the date line). Random: 480,000 points scattered uniformly over the
// sphere. Built on first use.
const Points &points(Pattern p);
inline constexpr int kScanLine = 1500;

// Points per cached request: one point; 16, 63 and 64 on either side of where
// a sampler might change its method; a scan line; twenty scan lines.
inline constexpr int kCachedSizes[] = {1, 16, 63, 64, 1500, 30000};
// The small sizes between 1 and a scan line are measured in scan order only.
inline bool cached_case_measured(int npts, Pattern p) {
    return npts == 1 || npts >= kScanLine || p == Pattern::Scan;
}

// Calls f(clim, parm, grid, pattern, npts) for every measured case of the cached
// requests (press and ozone, near-real-time and climatology), in the order their
// benchmarks are registered.
template <class F>
void for_each_cached_case(F &&f) {
    for (bool clim : {false, true})
        for (int parm : {2, 4})
            for (Grid grid : {Grid::Deg1, Grid::Quarter})
                for (int npts : kCachedSizes)
                    for (Pattern p : {Pattern::Scan, Pattern::ScanDateLine, Pattern::Random}) {
                        if (!cached_case_measured(npts, p)) continue;
                        f(clim, parm, grid, p, npts);
                    }
}

// Values of the fixture grids: smooth fields with a touch of noise, one
// quality byte in 1,000 marked missing; `file` shifts the field in time.
std::vector<float> press_field(const writer::Geometry &g, int file);
std::vector<float> ozone_field(const writer::Geometry &g, int file);
std::vector<uint8_t> qc_field(const writer::Geometry &g, int file);

// Adds the minimum over repetitions to the reported statistics: on a shared
// machine the fastest repetition is the one least disturbed by other work.
benchmark::internal::Benchmark *with_min(benchmark::internal::Benchmark *b);

// Drops the library's messages while alive (for operations that print
// information lines on every call): the quiet handler, then the default again.
class QuietLibrary {
public:
    QuietLibrary();
    ~QuietLibrary();
    QuietLibrary(const QuietLibrary &) = delete;
    QuietLibrary &operator=(const QuietLibrary &) = delete;
};

}  // namespace bench
