/*
 * Builds the inputs the benchmarks measure on: HDF files holding synthetic fields, and lists of
 * points to sample them at. The first call of fixtures() writes the files into a new temporary
 * folder, and a static owner keeps that folder until the process ends. points() likewise fills
 * each point set on first request, and later calls hand back the same object. fresh_link() relies
 * on fixtures() for its folder and on a counter for its names. These statics are filled without a
 * lock, so first use belongs on one thread.
 */
#include "bench_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "getanc.h"

namespace bench {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthKm = 6371.0;

// Cheap deterministic noise in [0, 1) from a grid position and a file index.
double noise(int32_t r, int32_t c, int file) {
    // Unsigned arithmetic lets the products wrap with defined results. Using file + 1 keeps cell
    // (0, 0) of file 0 from starting at a zero hash, which the mixing steps below would leave at
    // zero.
    uint32_t h = static_cast<uint32_t>(r) * 73856093u ^ static_cast<uint32_t>(c) * 19349663u ^
                 static_cast<uint32_t>(file + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The low 24 bits over 2^24 convert exactly to double, so the largest result is
    // 16777215/16777216, still below 1.
    return (h & 0xffffffu) / static_cast<double>(0x1000000);
}

// Fills a row-major grid by calling f(row, column, latitude, longitude), with both angles already
// in radians.
template <class F>
std::vector<float> field_of(const writer::Geometry &g, F &&f) {
    const std::vector<float> lat = writer::lat_axis(g);
    const std::vector<float> lon = writer::lon_axis(g);
    std::vector<float> v(static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols));
    for (int32_t r = 0; r < g.rows; ++r)
        for (int32_t c = 0; c < g.cols; ++c)
            v[static_cast<std::size_t>(r) * static_cast<std::size_t>(g.cols) +
              static_cast<std::size_t>(c)] = f(r, c, lat[r] * kPi / 180.0, lon[c] * kPi / 180.0);
    return v;
}

// The folder must not hold "TOMS" or "OMI" by chance: such names select the
// longitude-dependent ozone time distances.
std::string make_dir() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "getanc-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the final name can only be checked once the folder
        // exists; a rejected folder is removed before the next attempt.
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // The whole path is searched, so a temporary directory whose own path holds either name
        // uses up all 100 attempts and ends in the exception below.
        if (tmpl.find("TOMS") == std::string::npos && tmpl.find("OMI") == std::string::npos)
            return tmpl;
        std::filesystem::remove_all(tmpl);
    }
    throw std::runtime_error("no usable temporary folder");
}

// Ties the folder's life to the object. The error_code overload keeps a failed removal from
// throwing out of the destructor, and dir is still empty if make_dir() threw.
struct Owner {
    Fixtures fx;
    ~Owner() {
        std::error_code ec;
        if (!fx.dir.empty()) std::filesystem::remove_all(fx.dir, ec);
    }
};

writer::TimeRange analysis(int hour) {
    writer::TimeRange t;
    t.start_year = t.end_year = kYear;
    t.start_day = t.end_day = kDay;
    t.start_msec = t.end_msec = hour * 3600 * 1000;
    return t;
}

// File k gets the analysis at 6 * k hours and field number k, so a request at kMsec (3 h) falls
// between the first two files. Any parm other than 4 gets the pressure field.
NrtSet write_nrt(const std::string &dir, const std::string &stem, int parm, Grid grid,
                 const std::string &source = "") {
    const writer::Geometry g = geometry(grid);
    NrtSet set;
    std::string *names[3] = {&set.f1, &set.f2, &set.f3};
    for (int k = 0; k < 3; ++k) {
        *names[k] = dir + "/" + stem + "_" + grid_label(grid) + "_" + std::to_string(k + 1) + ".hdf";
        const std::vector<float> v = parm == 4 ? ozone_field(g, k) : press_field(g, k);
        writer::write_hdf(*names[k],
                          writer::nrt_file(parm, g, analysis(6 * k), v, qc_field(g, k), source));
    }
    return set;
}

// January and February only: a climatology file of twelve months on the large
// grid would take much longer to write and is read the same way.
std::string write_clim(const std::string &dir, Grid grid) {
    const writer::Geometry g = geometry(grid);
    writer::HdfDesc desc;
    for (int month = 1; month <= 2; ++month) {
        writer::Vgroup vg;
        vg.name = writer::month_name(month);
        writer::Member m;
        // Taken before the push_back, so it is the index the next data set will get. January's
        // group refers to 0 and 1, February's to 2 and 3; BM_ClimFloor counts on this month order
        // when it picks the second occurrence of a name for February.
        m.dataset = desc.datasets.size();
        vg.members.push_back(m);
        desc.datasets.push_back(
            writer::grid_f32(writer::clim_name(2), g.rows, g.cols, press_field(g, month)));
        m.dataset = desc.datasets.size();
        vg.members.push_back(m);
        const std::vector<float> oz = ozone_field(g, month);
        std::vector<int16_t> oz16(oz.size());
        // The cast drops the fraction. ozone_field() stays between 210 and 400, well inside
        // int16_t.
        for (std::size_t k = 0; k < oz.size(); ++k) oz16[k] = static_cast<int16_t>(oz[k]);
        desc.datasets.push_back(writer::grid_i16(writer::clim_name(4), g.rows, g.cols, oz16));
        desc.vgroups.push_back(std::move(vg));
    }
    writer::add_geometry_attrs(desc, g);
    const std::string path = dir + "/clim_" + grid_label(grid) + ".hdf";
    writer::write_hdf(path, desc);
    // Dated a day back, as a climatology file lies on disk long before it is
    // read (the reader keeps nothing of a file modified moments before).
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
    return path;
}

// Never reset, so a name does not come back even after its link has been removed.
int g_links = 0;

// Destination of a walk of `km` kilometres from (lat, lon) on bearing `az`
// (degrees), on a sphere; longitude in [-180, 180).
void destination(double lat, double lon, double az, double km, double &out_lat,
                 double &out_lon) {
    const double p1 = lat * kPi / 180.0;
    const double l1 = lon * kPi / 180.0;
    const double th = az * kPi / 180.0;
    const double d = km / kEarthKm;
    const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(th));
    const double l2 =
        l1 + std::atan2(std::sin(th) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
    out_lat = p2 * 180.0 / kPi;
    // Adding 540 before fmod keeps the operand positive for the longitudes used here: 181 becomes
    // 721, then 1, then -179, while exactly 180 becomes -180.
    out_lon = std::fmod(l2 * 180.0 / kPi + 540.0, 360.0) - 180.0;
}

Points swath(double lat0, double lon0, double track_az) {
    constexpr int kLines = 320;
    Points p;
    p.lat.reserve(kLines * kScanLine);
    p.lon.reserve(kLines * kScanLine);
    for (int line = 0; line < kLines; ++line) {
        double clat = 0;
        double clon = 0;
        // Each line's centre is computed from the starting point rather than from the previous
        // line, so rounding does not build up along the track.
        destination(lat0, lon0, track_az, line, clat, clon);
        for (int i = 0; i < kScanLine; ++i) {
            // Runs from -750 to 749 km; a negative distance walks the opposite way, and point 750
            // lies on the track itself.
            const double across = i - kScanLine / 2;
            double plat = 0;
            double plon = 0;
            destination(clat, clon, track_az + 90.0, across, plat, plon);
            p.lat.push_back(static_cast<float>(plat));
            p.lon.push_back(static_cast<float>(plon));
        }
    }
    return p;
}

Points scattered() {
    constexpr std::size_t kCount = 320 * kScanLine;
    std::mt19937_64 gen(20040110);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_real_distribution<double> l(-180.0, 180.0);
    Points p;
    p.lat.reserve(kCount);
    p.lon.reserve(kCount);
    for (std::size_t k = 0; k < kCount; ++k) {
        // The arcsine of a uniform value gives equal density per area, where uniform latitudes
        // would crowd the poles: u = 0.5 maps to 30 degrees, so about a quarter of the points lie
        // north of it. The fixed seed and the order of draws, latitude first, determine the set.
        p.lat.push_back(static_cast<float>(std::asin(u(gen)) * 180.0 / kPi));
        p.lon.push_back(static_cast<float>(l(gen)));
    }
    return p;
}

}  // namespace

writer::Geometry geometry(Grid g) {
    return g == Grid::Deg1 ? writer::geometry_1deg() : writer::geometry_quarter();
}

const char *grid_label(Grid g) { return g == Grid::Deg1 ? "180x360" : "721x1440"; }

const char *pattern_label(Pattern p) {
    switch (p) {
    case Pattern::Scan: return "scan";
    case Pattern::ScanDateLine: return "scan_dateline";
    case Pattern::Random: return "random";
    }
    return "?";
}

std::vector<float> press_field(const writer::Geometry &g, int file) {
    return field_of(g, [file](int32_t r, int32_t c, double la, double lo) {
        return static_cast<float>(1000.0 + 40.0 * std::cos(la) * std::sin(2.0 * lo + 0.1 * file) +
                                  5.0 * noise(r, c, file));
    });
}

std::vector<float> ozone_field(const writer::Geometry &g, int file) {
    return field_of(g, [file](int32_t r, int32_t c, double la, double lo) {
        return static_cast<float>(300.0 + 90.0 * std::sin(la) * std::cos(lo + 0.1 * file) +
                                  10.0 * noise(r, c, file));
    });
}

// Swapping row and column and adding 7 to the file index draws noise separate from that in the
// cell's value. On the 180 x 360 grid about 65 of 64,800 cells are marked.
std::vector<uint8_t> qc_field(const writer::Geometry &g, int file) {
    std::vector<uint8_t> q(static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols));
    for (int32_t r = 0; r < g.rows; ++r)
        for (int32_t c = 0; c < g.cols; ++c)
            q[static_cast<std::size_t>(r) * static_cast<std::size_t>(g.cols) +
              static_cast<std::size_t>(c)] = noise(c, r, file + 7) < 0.001 ? 20 : 0;
    return q;
}

const NrtSet &Fixtures::nrt(Grid g, int parm) const {
    // Must match the index used when fixtures() fills the arrays.
    const int k = g == Grid::Deg1 ? 0 : 1;
    return parm == 4 ? nrt_ozone[k] : nrt_press[k];
}

const Fixtures &fixtures() {
    static std::unique_ptr<Owner> owner;
    if (owner) return owner->fx;
    auto o = std::make_unique<Owner>();
    Fixtures &fx = o->fx;
    fx.dir = make_dir();
    for (Grid g : {Grid::Deg1, Grid::Quarter}) {
        const int k = g == Grid::Deg1 ? 0 : 1;
        fx.nrt_press[k] = write_nrt(fx.dir, "nrt_press", 2, g);
        // Ozone files name their instrument; one without a correction stays as read.
        fx.nrt_ozone[k] = write_nrt(fx.dir, "nrt_ozone", 4, g, "TOVS");
        fx.clim[k] = write_clim(fx.dir, g);
    }
    fx.nrt_omi = write_nrt(fx.dir, "nrt_OMI_ozone", 4, Grid::Deg1, "AURAOMI");
    fx.oz_corr = fx.dir + "/ozone_correction.nc";
    // The group name is ignored and the month term repeats every 12: band 3 with month 14 gives
    // 0.15 - 0.8 + 0.02 = -0.63.
    writer::write_ozone_correction(
        fx.oz_corr, writer::ozone_correction(2000, 1, 2010, 12, [](const std::string &, int32_t band,
                                                                  int32_t month) {
            return static_cast<float>(0.05 * band - 0.8 + 0.01 * (month % 12));
        }));
    // Published only once everything is written. If a step above throws, `o` removes the partial
    // folder and the next call starts afresh.
    owner = std::move(o);
    return owner->fx;
}

std::string fresh_link(const std::string &path) {
    const std::filesystem::path src(path);
    // The source's file name stays at the end, so a name containing "OMI" keeps it under the link.
    // A hard link needs both names on one file system, which holds for files from the fixture
    // folder.
    const std::string name = fixtures().dir + "/link" + std::to_string(++g_links) + "_" +
                             src.filename().string();
    std::filesystem::create_hard_link(src, name);
    return name;
}

// Removing a link leaves the fixture's data in place, since the original name still refers to it.
// Failures are ignored.
void remove_file(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

const Points &points(Pattern p) {
    // Indexed by the enumerator's value, so a new Pattern needs a larger array as well as a case
    // below.
    static std::unique_ptr<Points> sets[3];
    const int k = static_cast<int>(p);
    if (!sets[k]) {
        switch (p) {
        case Pattern::Scan:
            sets[k] = std::make_unique<Points>(swath(35.0, 20.0, 350.0));
            break;
        case Pattern::ScanDateLine:
            sets[k] = std::make_unique<Points>(swath(-20.0, 180.0, 350.0));
            break;
        case Pattern::Random:
            sets[k] = std::make_unique<Points>(scattered());
            break;
        }
    }
    return *sets[k];
}

// Returns the benchmark so that callers can chain further settings. The empty check avoids
// dereferencing end().
benchmark::internal::Benchmark *with_min(benchmark::internal::Benchmark *b) {
    return b->ComputeStatistics("min", [](const std::vector<double> &v) {
        return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
    });
}

QuietLibrary::QuietLibrary() { getanc_set_message_handler(getanc_quiet_handler, nullptr); }

// Does not restore a handler that was set before construction. With two overlapping objects, the
// first to end brings the messages back for both.
QuietLibrary::~QuietLibrary() { getanc_set_message_handler(nullptr, nullptr); }

}  // namespace bench
