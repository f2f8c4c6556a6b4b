// getanc_dump: runs a fixed, large sequence of requests through a build of the
// library and writes every value, uncertainty and flag as raw bits, so that two
// builds (an old one and a new one) can be compared bit for bit.
//
//   getanc_dump --lib path/to/libgetanc.so --dir FIXTURES --out FILE [--times-by-request]
//
// The library is loaded with dlopen, so one program serves any build of it.
// The fixture files are written into FIXTURES when it holds none yet (the
// same bytes on every run); both runs of a comparison must use the same folder,
// as the messages name its files. Messages go to standard output as the
// library prints them; bench/dump/compare.sh compares both the dump and them.
//
// The requests: every parameter in both modes; grids of 1 and 0.25 degree that
// close the globe, one of 10 degrees that does not, one of 361 columns that
// repeats its first column, ozone of 288 columns beside 360; TOMS/OMI ozone
// with longitude-dependent distances and a correction file; observation times
// on, between and outside the files; slot exchanges; climatology month
// changes. Point sets: scattered, scan lines, a swath across the date line,
// grid nodes, half cells, poles and beyond, edges of the longitude axis, signed
// zeros, NaN and infinities, longitudes from 0 to 360, dense runs of points in
// one cell (on node latitudes and longitudes, at the poles, across the date
// line, broken by points off the globe). Each set is sent in
// requests of changing sizes (1 to 30,000 points), so that whatever a request
// carries over from the one before is exercised.
//
// Then points with a time each (getanc_sample_times on a context): hundreds of
// distinct times on, between and beyond the files of every set, spans across
// midnight, climatology times over the year. With --times-by-request the same
// calls are made as one getanc_sample per distinct time in time order (what
// getanc_sample_times means), which is how a revision without
// getanc_sample_times, or an independent reference, is dumped.
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "getanc.h"
#include "writer.hpp"

namespace {

using GetAncillary = int32_t (*)(const float *, const float *, int16_t, int16_t, int16_t, int16_t,
                                 int32_t, const char *, const char *, const char *, const char *,
                                 int16_t, float *, float *, int16_t *);
using ContextNew = getanc_context *(*)();
using ContextFree = void (*)(getanc_context *);
using Sample = int32_t (*)(getanc_context *, const float *, const float *, int16_t, int16_t, int16_t,
                           int16_t, int32_t, const char *, const char *, const char *, const char *,
                           int16_t, float *, float *, int16_t *);
using SampleTimes = int32_t (*)(getanc_context *, const float *, const float *, size_t, int16_t,
                                const int16_t *, const int16_t *, const int32_t *, const char *,
                                const char *, const char *, const char *, int16_t, float *, float *,
                                int16_t *);

constexpr double kPi = 3.14159265358979323846;
constexpr int16_t kYear = 2004;
constexpr int16_t kDay = 10;

uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

uint32_t hash4(int32_t a, int32_t b, int32_t c, int32_t d) {
    return mix(static_cast<uint32_t>(a) * 0x9e3779b1u ^ mix(static_cast<uint32_t>(b) + 0x632be5abu) ^
               mix(static_cast<uint32_t>(c) * 0x85ebca77u + static_cast<uint32_t>(d)));
}

struct Range {
    float lo;
    float hi;
};
constexpr Range kRange[6] = {{-40, 40}, {-40, 40}, {850, 1084}, {0, 200}, {80, 600}, {0, 100}};

// A smooth field inside the parameter's range, with values outside the range
// here and there, and a small patch where every value is outside it (so that
// cells of four bad corners occur).
float value_at(int parm, int file, const writer::Geometry &g, int32_t r, int32_t c) {
    const Range rg = kRange[parm];
    const double lat = (g.sw_lat + g.lat_step * (g.rows - 1 - r)) * kPi / 180.0;
    const double lon = (g.sw_lon + g.lon_step * c) * kPi / 180.0;
    const double mid = 0.5 * (rg.lo + rg.hi);
    const double amp = 0.35 * (rg.hi - rg.lo);
    const uint32_t h = hash4(r, c, file, parm);
    double v = mid + amp * std::cos(lat) * std::sin(2.0 * lon + 0.3 * file + parm) +
               0.05 * amp * ((h & 0xffff) / 65536.0 - 0.5);
    if ((h >> 16) % 53 == 0) v = (h & 1) ? rg.lo - 3.0 : rg.hi + 3.0;
    const int32_t pr = g.rows / 3;
    const int32_t pc = g.cols / 4;
    if (r >= pr && r < pr + 3 && c >= pc && c < pc + 4) v = rg.lo - 10.0;
    return static_cast<float>(v);
}

std::vector<float> field(int parm, int file, const writer::Geometry &g) {
    std::vector<float> v(static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols));
    for (int32_t r = 0; r < g.rows; ++r)
        for (int32_t c = 0; c < g.cols; ++c)
            v[static_cast<std::size_t>(r) * g.cols + c] = value_at(parm, file, g, r, c);
    return v;
}

// Quality bytes: one in 97 missing, others 0 or another present value.
std::vector<uint8_t> quality(int parm, int file, const writer::Geometry &g) {
    std::vector<uint8_t> q(static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols));
    for (int32_t r = 0; r < g.rows; ++r)
        for (int32_t c = 0; c < g.cols; ++c) {
            const uint32_t h = hash4(c, r, file + 11, parm);
            q[static_cast<std::size_t>(r) * g.cols + c] =
                h % 97 == 0 ? QC_MISSING : static_cast<uint8_t>(h % 7 == 0 ? 1 : 0);
        }
    return q;
}

writer::Geometry geom(int32_t rows, int32_t cols, float lat_step, float lon_step, float sw_lat,
                      float sw_lon) {
    writer::Geometry g;
    g.rows = rows;
    g.cols = cols;
    g.lat_step = lat_step;
    g.lon_step = lon_step;
    g.sw_lat = sw_lat;
    g.sw_lon = sw_lon;
    return g;
}

writer::TimeRange span(int16_t day, int32_t start_msec, int16_t end_day, int32_t end_msec) {
    writer::TimeRange t;
    t.start_year = t.end_year = kYear;
    t.start_day = day;
    t.start_msec = start_msec;
    t.end_day = end_day;
    t.end_msec = end_msec;
    return t;
}

// A set of three near-real-time files in time order.
struct NrtSet {
    std::string label;
    std::string f[3];
    std::vector<int> parms;
};

// Files holding the grids of `parms` (ozone with its "Data Source").
void write_nrt_file(const std::string &path, const std::vector<int> &parms,
                    const writer::Geometry &g, const writer::TimeRange &t, int file,
                    const std::string &source) {
    auto desc = writer::nrt_file(parms[0], g, t, field(parms[0], file, g),
                                 quality(parms[0], file, g), source);
    for (std::size_t k = 1; k < parms.size(); ++k)
        writer::add_nrt_grid(desc, parms[k], g, field(parms[k], file, g), quality(parms[k], file, g));
    writer::write_hdf(path, desc);
}

struct Fixtures {
    std::vector<NrtSet> nrt;
    std::vector<std::pair<std::string, std::vector<int>>> clim;
    std::string corr;
};

Fixtures fixtures(const std::string &dir) {
    Fixtures fx;
    const std::vector<int> all = {0, 1, 2, 3, 4, 5};
    const struct {
        const char *label;
        writer::Geometry g;
        std::vector<int> parms;
    } sets[] = {
        {"deg1", writer::geometry_1deg(), all},
        {"quarter", writer::geometry_quarter(), {0, 2, 4}},
        {"regional10", geom(17, 35, 10.0f, 10.0f, -80.0f, -170.0f), all},
        {"repeat361", geom(181, 361, 1.0f, 1.0f, -90.0f, -180.0f), {2, 4, 5}},
    };
    const bool have = std::filesystem::exists(dir + "/complete");
    for (const auto &s : sets) {
        NrtSet set{s.label, {}, s.parms};
        for (int k = 0; k < 3; ++k) {
            set.f[k] = dir + "/nrt_" + s.label + "_" + std::to_string(k) + ".hdf";
            if (!have)
                write_nrt_file(set.f[k], s.parms, s.g, span(kDay, 6 * k * 3600000, kDay, 6 * k * 3600000),
                               k, "TOVS");
        }
        fx.nrt.push_back(set);
    }
    // Ozone whose first file has 288 columns and the others 360: resampled.
    {
        NrtSet set{"ozone288", {}, {4}};
        for (int k = 0; k < 3; ++k) {
            set.f[k] = dir + "/nrt_ozone288_" + std::to_string(k) + ".hdf";
            const writer::Geometry g =
                k == 0 ? geom(180, 288, 1.0f, 1.25f, -89.5f, -179.375f) : writer::geometry_1deg();
            if (!have)
                write_nrt_file(set.f[k], {4}, g, span(kDay, 6 * k * 3600000, kDay, 6 * k * 3600000), k,
                               "TOVS");
        }
        fx.nrt.push_back(set);
    }
    // Daily OMI ozone files: distances that change with longitude; corrected.
    {
        NrtSet set{"omi", {}, {4, 2}};
        for (int k = 0; k < 3; ++k) {
            set.f[k] = dir + "/nrt_OMI_daily_" + std::to_string(k) + ".hdf";
            const auto d = static_cast<int16_t>(kDay - 1 + k);
            if (!have)
                write_nrt_file(set.f[k], {4, 2}, writer::geometry_1deg(), span(d, 0, d, 86399999), k,
                               "AURAOMI");
        }
        fx.nrt.push_back(set);
    }
    fx.corr = dir + "/ozone_correction.nc";
    if (!have) {
        auto corr = writer::ozone_correction(
            2000, 1, 2010, 12, [](const std::string &grp, int32_t band, int32_t month) {
                return static_cast<float>(0.04 * band - 0.7 + 0.013 * (month % 12) +
                                          (grp == "AURAOMI" ? 0.1 : 0.0));
            });
        writer::write_ozone_correction(fx.corr, corr);
    }

    const struct {
        const char *label;
        writer::Geometry g;
        std::vector<int> parms;
    } clims[] = {
        {"deg1", writer::geometry_1deg(), all},
        {"quarter", writer::geometry_quarter(), {2, 4}},
        {"regional10", geom(17, 35, 10.0f, 10.0f, -80.0f, -170.0f), {1, 4}},
    };
    for (const auto &c : clims) {
        const std::string path = dir + "/clim_" + c.label + ".hdf";
        if (!have) {
            const writer::Geometry g = c.g;
            auto desc = writer::climatology_file(
                g, c.parms, [&g](int parm, int month, int32_t r, int32_t col) {
                    return value_at(parm, 20 + month, g, r, col);
                });
            writer::write_hdf(path, desc);
        }
        fx.clim.emplace_back(path, c.parms);
    }
    if (!have) std::ofstream(dir + "/complete") << "1\n";
    return fx;
}

// ---- Point sets ----

struct Points {
    std::string label;
    std::vector<float> lat;
    std::vector<float> lon;
    void add(float a, float b) {
        lat.push_back(a);
        lon.push_back(b);
    }
};

void destination(double lat, double lon, double az, double km, double &olat, double &olon) {
    const double p1 = lat * kPi / 180.0;
    const double l1 = lon * kPi / 180.0;
    const double th = az * kPi / 180.0;
    const double d = km / 6371.0;
    const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(th));
    const double l2 = l1 + std::atan2(std::sin(th) * std::sin(d) * std::cos(p1),
                                      std::cos(d) - std::sin(p1) * std::sin(p2));
    olat = p2 * 180.0 / kPi;
    olon = std::fmod(l2 * 180.0 / kPi + 540.0, 360.0) - 180.0;
}

Points swath(const char *label, double lat0, double lon0, double az, int lines, int per_line,
             double km) {
    Points p{label, {}, {}};
    for (int line = 0; line < lines; ++line) {
        double clat = 0;
        double clon = 0;
        destination(lat0, lon0, az, line * km, clat, clon);
        for (int i = 0; i < per_line; ++i) {
            double a = 0;
            double b = 0;
            destination(clat, clon, az + 90.0, (i - per_line / 2) * km, a, b);
            p.add(static_cast<float>(a), static_cast<float>(b));
        }
    }
    return p;
}

std::vector<Points> point_sets() {
    std::vector<Points> out;
    {
        Points p{"scattered", {}, {}};
        std::mt19937_64 gen(1234567);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::uniform_real_distribution<double> l(-180.0, 180.0);
        for (int k = 0; k < 9000; ++k)
            p.add(static_cast<float>(std::asin(u(gen)) * 180.0 / kPi), static_cast<float>(l(gen)));
        out.push_back(std::move(p));
    }
    out.push_back(swath("scan", 35.0, 20.0, 350.0, 4, 1500, 1.0));
    out.push_back(swath("scan_coarse", -10.0, -60.0, 10.0, 3, 1500, 9.0));
    out.push_back(swath("dateline", -20.0, 180.0, 350.0, 3, 1500, 1.0));
    out.push_back(swath("polar", 80.0, 0.0, 0.0, 2, 1500, 4.0));
    {
        // Nodes and half cells of the grids' axes, and the 10-degree grid's.
        Points p{"nodes", {}, {}};
        const writer::Geometry gs[] = {writer::geometry_1deg(), writer::geometry_quarter(),
                                       geom(17, 35, 10.0f, 10.0f, -80.0f, -170.0f),
                                       geom(181, 361, 1.0f, 1.0f, -90.0f, -180.0f)};
        std::mt19937 gen(99);
        for (const auto &g : gs) {
            const std::vector<float> la = writer::lat_axis(g);
            const std::vector<float> lo = writer::lon_axis(g);
            std::uniform_int_distribution<std::size_t> pick_lo(0, lo.size() - 1);
            std::uniform_int_distribution<std::size_t> pick_la(0, la.size() - 1);
            for (std::size_t r = 0; r < la.size(); ++r) p.add(la[r], lo[pick_lo(gen)]);
            for (std::size_t c = 0; c < lo.size(); ++c) p.add(la[pick_la(gen)], lo[c]);
            for (std::size_t k = 0; k + 1 < lo.size(); k += 7)
                p.add(0.5f * (la[pick_la(gen) % (la.size() - 1)] + la[pick_la(gen) % (la.size() - 1) + 1]),
                      0.5f * (lo[k] + lo[k + 1]));
            for (float a : {la.front(), la.back()})
                for (float b : {lo.front(), lo.back()}) p.add(a, b);
        }
        out.push_back(std::move(p));
    }
    {
        Points p{"edges", {}, {}};
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        const float lats[] = {90.0f, -90.0f, 89.9f, -89.9f, 89.5f, -89.5f, 89.875f, 90.5f, -91.0f,
                              95.0f, 0.0f, -0.0f, 45.2f, -45.5f, 1e-30f, -1e-30f, 80.0f, -80.0f,
                              85.0f, -85.0f, nan, inf, -inf};
        const float lons[] = {-180.0f, 180.0f, -179.9f, 179.9f, -179.875f, 179.875f, -179.5f,
                              179.5f, -179.99f, 179.99f, 0.0f, -0.0f, 10.3f, -170.0f, 170.0f,
                              175.0f, -175.0f, 200.0f, 359.9f, 360.0f, 540.0f, -360.0f, -190.0f,
                              1e-30f, -1e-30f, nan, inf, -inf};
        for (float a : lats)
            for (float b : lons) p.add(a, b);
        out.push_back(std::move(p));
    }
    {
        // Longitudes from 0 to 360 along a line; a path that runs back and forth.
        Points p{"zigzag", {}, {}};
        for (int k = 0; k < 3000; ++k) {
            const float t = static_cast<float>(k) * 0.37f;
            p.add(60.0f * std::sin(t * 0.05f), std::fmod(t * 1.3f, 360.0f));
        }
        for (int k = 0; k < 2000; ++k) {
            const int back = (k / 100) % 2 == 0 ? k % 100 : 100 - k % 100;
            p.add(-30.0f + 0.11f * static_cast<float>(back), 100.0f - 0.13f * static_cast<float>(back));
        }
        out.push_back(std::move(p));
    }
    {
        // Dense runs, 1/64 degree apart (16 points to a quarter-degree cell):
        // along node latitudes and the poles, every node longitude hit
        // exactly, across the date line and off the axes' ends, up a node
        // column past the pole, and runs broken by points off the globe.
        Points p{"runs", {}, {}};
        const float step = 1.0f / 64.0f;
        for (float a : {45.0f, 44.5f, 90.0f, -90.0f, 89.5f, -89.5f, 0.0f, 12.3f, -60.1f})
            for (int k = 0; k < 700; ++k) p.add(a, -30.0f + step * static_cast<float>(k));
        for (float a : {33.0f, -0.5f, 89.9f})
            for (int k = 0; k < 300; ++k) p.add(a, 177.5f + step * static_cast<float>(k));
        for (int k = 0; k < 300; ++k) p.add(-20.25f, -182.5f + step * static_cast<float>(k));
        for (float b : {10.0f, 10.5f, -179.875f, 179.875f})
            for (int k = 0; k < 250; ++k) p.add(88.0f + step * static_cast<float>(k), b);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (int k = 0; k < 900; ++k) {
            const float a = 20.0f + 0.3f * step * static_cast<float>(k);
            const float b = 60.0f + step * static_cast<float>(k);
            if (k % 37 == 11) {
                p.add(nan, b);
            } else if (k % 53 == 20) {
                p.add(a, nan);
            } else if (k % 71 == 30) {
                p.add(91.0f, b);
            } else {
                p.add(a, b);
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

// ---- Requests ----

constexpr int kSizes[] = {1, 16, 63, 64, 1500, 2, 65, 300, 30000, 7, 1, 1, 4000};

class Runner {
public:
    Runner(GetAncillary fn, std::FILE *out) : fn_(fn), out_(out) {}

    // One request; its result and every output element are written.
    void request(const float *lat, const float *lon, int16_t npts, int16_t day, int16_t end_day,
                 int32_t msec, const char *f1, const char *f2, const char *f3, const char *corr,
                 int16_t parm) {
        const std::size_t n = npts > 0 ? static_cast<std::size_t>(npts) : 0;
        values_.assign(n + 1, 12345.0f);
        uncert_.assign(n + 1, 54321.0f);
        qc_.assign(n + 1, 7777);
        std::fflush(stdout);
        const int32_t rc = fn_(lat, lon, npts, kYear, day, end_day, msec, f1, f2, f3, corr, parm,
                               values_.data(), uncert_.data(), qc_.data());
        std::fflush(stdout);
        const int32_t head[3] = {static_cast<int32_t>(++count_), rc, npts};
        std::fwrite(head, sizeof head, 1, out_);
        // One element more than asked: nothing may be written beyond npts.
        std::fwrite(values_.data(), sizeof(float), n + 1, out_);
        std::fwrite(uncert_.data(), sizeof(float), n + 1, out_);
        std::fwrite(qc_.data(), sizeof(int16_t), n + 1, out_);
        points_ += n;
    }

    // The whole point set in requests of the sizes above, in turn.
    void sweep(const Points &p, int16_t day, int16_t end_day, int32_t msec, const char *f1,
               const char *f2, const char *f3, const char *corr, int16_t parm) {
        std::size_t at = 0;
        while (at < p.lat.size()) {
            const std::size_t want = static_cast<std::size_t>(kSizes[size_turn_++ % std::size(kSizes)]);
            const std::size_t n = std::min(want, p.lat.size() - at);
            request(p.lat.data() + at, p.lon.data() + at, static_cast<int16_t>(n), day, end_day, msec,
                    f1, f2, f3, corr, parm);
            at += n;
        }
    }

    std::size_t requests() const { return count_; }
    std::size_t points() const { return points_; }

private:
    GetAncillary fn_;
    std::FILE *out_;
    std::vector<float> values_;
    std::vector<float> uncert_;
    std::vector<int16_t> qc_;
    std::size_t count_ = 0;
    std::size_t points_ = 0;
    std::size_t size_turn_ = 0;
};

// Calls of points with a time each, on one context: through getanc_sample_times,
// or (by_request) as one getanc_sample per distinct time in time order, the
// first refused time ending the call with every flag -1. The result and every
// flag are written; values and uncertainties only when the call succeeded.
class TimedRunner {
public:
    TimedRunner(void *lib, bool by_request, std::FILE *out) : by_request_(by_request), out_(out) {
        ctx_new_ = reinterpret_cast<ContextNew>(dlsym(lib, "getanc_context_new"));
        ctx_free_ = reinterpret_cast<ContextFree>(dlsym(lib, "getanc_context_free"));
        sample_ = reinterpret_cast<Sample>(dlsym(lib, "getanc_sample"));
        sample_times_ = reinterpret_cast<SampleTimes>(dlsym(lib, "getanc_sample_times"));
        if (ctx_new_ == nullptr || ctx_free_ == nullptr || sample_ == nullptr ||
            (!by_request && sample_times_ == nullptr))
            throw std::runtime_error("the library lacks the context calls of the timed requests");
        ctx_ = ctx_new_();
    }
    ~TimedRunner() { ctx_free_(ctx_); }
    TimedRunner(const TimedRunner &) = delete;
    TimedRunner &operator=(const TimedRunner &) = delete;

    void call(const std::vector<float> &lat, const std::vector<float> &lon, int16_t year,
              const std::vector<int16_t> &day, const std::vector<int16_t> &end_day,
              const std::vector<int32_t> &msec, const char *f1, const char *f2, const char *f3,
              const char *corr, int16_t parm) {
        const std::size_t n = lat.size();
        values_.assign(n, 12345.0f);
        uncert_.assign(n, 54321.0f);
        qc_.assign(n, 7777);
        std::fflush(stdout);
        const int32_t rc = by_request_ ? per_time(lat, lon, year, day, end_day, msec, f1, f2, f3, corr, parm)
                                       : sample_times_(ctx_, lat.data(), lon.data(), n, year, day.data(),
                                                       end_day.data(), msec.data(), f1, f2, f3, corr,
                                                       parm, values_.data(), uncert_.data(), qc_.data());
        std::fflush(stdout);
        failed_ += rc != 0;
        const int32_t head[3] = {static_cast<int32_t>(++count_), rc, static_cast<int32_t>(n)};
        std::fwrite(head, sizeof head, 1, out_);
        if (rc == 0) {
            std::fwrite(values_.data(), sizeof(float), n, out_);
            std::fwrite(uncert_.data(), sizeof(float), n, out_);
        }
        std::fwrite(qc_.data(), sizeof(int16_t), n, out_);
        points_ += n;
    }

    std::size_t calls() const { return count_; }
    std::size_t failed() const { return failed_; }
    std::size_t points() const { return points_; }

private:
    int32_t per_time(const std::vector<float> &lat, const std::vector<float> &lon, int16_t year,
                     const std::vector<int16_t> &day, const std::vector<int16_t> &end_day,
                     const std::vector<int32_t> &msec, const char *f1, const char *f2,
                     const char *f3, const char *corr, int16_t parm) {
        // Time order: the day the request dates a time on (a span's end day
        // before noon, in the next year below its start day), the time of
        // day, then the arguments.
        using Key = std::tuple<int, int, int32_t, int16_t, int16_t>;
        std::map<Key, std::vector<std::size_t>> runs;
        for (std::size_t i = 0; i < lat.size(); ++i) {
            int y = year, d = day[i];
            if (day[i] != end_day[i] && msec[i] < 43200000) {
                d = end_day[i];
                if (end_day[i] < day[i]) ++y;
            }
            runs[Key{y, d, msec[i], day[i], end_day[i]}].push_back(i);
        }
        std::vector<float> la, lo, v, u;
        std::vector<int16_t> q;
        for (const auto &[key, idx] : runs) {
            for (std::size_t first = 0; first < idx.size(); first += 32767) {
                const std::size_t n = std::min<std::size_t>(32767, idx.size() - first);
                la.resize(n);
                lo.resize(n);
                v.assign(n, 0.0f);
                u.assign(n, 0.0f);
                q.assign(n, -1);
                for (std::size_t k = 0; k < n; ++k) {
                    la[k] = lat[idx[first + k]];
                    lo[k] = lon[idx[first + k]];
                }
                const std::size_t i0 = idx[0];
                if (sample_(ctx_, la.data(), lo.data(), static_cast<int16_t>(n), year, day[i0],
                            end_day[i0], msec[i0], f1, f2, f3, corr, parm, v.data(), u.data(),
                            q.data()) != 0) {
                    std::fill(qc_.begin(), qc_.end(), int16_t{-1});
                    return -1;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    values_[idx[first + k]] = v[k];
                    uncert_[idx[first + k]] = u[k];
                    qc_[idx[first + k]] = q[k];
                }
            }
        }
        return 0;
    }

    bool by_request_;
    std::FILE *out_;
    ContextNew ctx_new_ = nullptr;
    ContextFree ctx_free_ = nullptr;
    Sample sample_ = nullptr;
    SampleTimes sample_times_ = nullptr;
    getanc_context *ctx_ = nullptr;
    std::vector<float> values_;
    std::vector<float> uncert_;
    std::vector<int16_t> qc_;
    std::size_t count_ = 0;
    std::size_t failed_ = 0;
    std::size_t points_ = 0;
};

// The calls with a time per point: every near-real-time set and parameter with
// times that choose each pair of its files (the files' instants among them),
// spans across midnight, and then the same with a refused time among them;
// every climatology with times over the year.
void timed_calls(TimedRunner &run, const Fixtures &fx, const std::vector<Points> &sets) {
    std::vector<float> lat, lon;
    for (const Points &p : sets)
        for (std::size_t k = 0; k < p.lat.size() && lat.size() < 24000; ++k) {
            lat.push_back(p.lat[k]);
            lon.push_back(p.lon[k]);
        }
    const std::size_t n = lat.size();
    std::vector<int16_t> day(n), end_day(n);
    std::vector<int32_t> msec(n);
    // 400 times of day kDay from 0 to 12 h (every 30th on a whole hour, so
    // that the files' instants are among them), and spans of the day before
    // that end on day kDay before noon.
    auto deal = [&](uint32_t salt, int32_t refused) {
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t h = mix(static_cast<uint32_t>(i) * 0x9e3779b1u + salt);
            const uint32_t t = h % 400;
            msec[i] = t % 30 == 0 ? static_cast<int32_t>(t / 30 % 13) * 3600000
                                  : static_cast<int32_t>((mix(t + salt) % 43200001u));
            day[i] = end_day[i] = kDay;
            if (t % 7 == 3 && msec[i] < 43200000) day[i] = kDay - 1;
            if (refused >= 0 && i % 5003 == 17) {
                day[i] = end_day[i] = kDay;
                msec[i] = refused;
            }
        }
    };
    for (const NrtSet &s : fx.nrt) {
        for (int parm : s.parms) {
            const auto p16 = static_cast<int16_t>(parm);
            const char *corr = parm == 4 ? fx.corr.c_str() : "";
            for (const int32_t refused : {-1, 13 * 3600000}) {
                deal(static_cast<uint32_t>(parm * 31 + refused), refused);
                run.call(lat, lon, kYear, day, end_day, msec, s.f[0].c_str(), s.f[1].c_str(),
                         s.f[2].c_str(), corr, p16);
            }
        }
    }
    for (const auto &[path, parms] : fx.clim) {
        for (int parm : parms) {
            for (std::size_t i = 0; i < n; ++i) {
                const uint32_t h = mix(static_cast<uint32_t>(i) + 77u * static_cast<uint32_t>(parm));
                day[i] = static_cast<int16_t>(1 + h % 366);
                end_day[i] = h % 11 == 0 ? int16_t{1} : day[i];
                msec[i] = static_cast<int32_t>(mix(h) % 86400000u);
            }
            run.call(lat, lon, kYear, day, end_day, msec, path.c_str(), "", "", "",
                     static_cast<int16_t>(parm));
        }
    }
}

int run(const std::string &lib, const std::string &dir, const std::string &out_path,
        bool times_by_request) {
    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        std::fprintf(stderr, "getanc_dump: %s\n", dlerror());
        return 1;
    }
    auto fn = reinterpret_cast<GetAncillary>(dlsym(h, "get_ancillary"));
    if (fn == nullptr) {
        std::fprintf(stderr, "getanc_dump: no get_ancillary in %s\n", lib.c_str());
        return 1;
    }
    std::filesystem::create_directories(dir);
    const Fixtures fx = fixtures(dir);
    const std::vector<Points> sets = point_sets();
    std::FILE *out = std::fopen(out_path.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "getanc_dump: cannot write %s\n", out_path.c_str());
        return 1;
    }
    Runner run(fn, out);

    // Observation times (msec of day 10; span ending on day 10): between the
    // files, on them, at the last file, after it (refused), the day before
    // (refused), and a span that crossed midnight.
    struct When {
        int16_t day;
        int16_t end_day;
        int32_t msec;
    };
    const When times[] = {{kDay, kDay, 3 * 3600000}, {kDay, kDay, 9 * 3600000},
                          {kDay, kDay, 6 * 3600000}, {kDay, kDay, 0},
                          {kDay, kDay, 12 * 3600000}, {kDay, kDay, 3 * 3600000 + 1},
                          {kDay, kDay, 13 * 3600000}, {kDay - 1, kDay - 1, 23 * 3600000},
                          {kDay - 1, kDay, 2 * 3600000}, {kDay, kDay, 1 * 3600000}};
    for (const NrtSet &s : fx.nrt) {
        for (int parm : s.parms) {
            const auto p16 = static_cast<int16_t>(parm);
            for (const When &w : times) {
                for (const Points &p : sets)
                    run.sweep(p, w.day, w.end_day, w.msec, s.f[0].c_str(), s.f[1].c_str(),
                              s.f[2].c_str(), parm == 4 ? fx.corr.c_str() : "", p16);
            }
            // Files named out of turn and the same file three times.
            const Points &scan = sets[1];
            run.sweep(scan, kDay, kDay, 3 * 3600000, s.f[1].c_str(), s.f[1].c_str(),
                      s.f[1].c_str(), "", p16);
            run.sweep(scan, kDay, kDay, 3 * 3600000, s.f[0].c_str(), s.f[0].c_str(),
                      s.f[2].c_str(), "", p16);
            run.sweep(sets[0], kDay, kDay, 7 * 3600000, s.f[0].c_str(), s.f[1].c_str(),
                      s.f[2].c_str(), "", p16);
        }
    }
    // A missing file, then the same parameter again.
    {
        const NrtSet &s = fx.nrt[0];
        const std::string missing = dir + "/no_such_file.hdf";
        run.sweep(sets[1], kDay, kDay, 3 * 3600000, s.f[0].c_str(), missing.c_str(),
                  s.f[2].c_str(), "", 2);
        run.sweep(sets[1], kDay, kDay, 3 * 3600000, s.f[0].c_str(), s.f[1].c_str(),
                  s.f[2].c_str(), "", 2);
    }
    // Climatology: month changes and repeats (days 15, 46, 46, 350, 15, 200).
    const int16_t days[] = {15, 46, 46, 350, 15, 200};
    for (const auto &[path, parms] : fx.clim) {
        for (int parm : parms) {
            for (int16_t d : days) {
                for (const Points &p : sets)
                    run.sweep(p, d, d, 0, path.c_str(), "", "", "", static_cast<int16_t>(parm));
            }
        }
    }
    // Parameters by turns, so that slots and geometries of several parameters
    // are in use one after the other.
    for (int round = 0; round < 3; ++round) {
        for (int parm = 0; parm < 6; ++parm) {
            const NrtSet &s = fx.nrt[0];
            run.sweep(sets[round % 2], kDay, kDay, (3 + 3 * round) * 3600000, s.f[0].c_str(),
                      s.f[1].c_str(), s.f[2].c_str(), "", static_cast<int16_t>(parm));
            run.sweep(sets[2], 15, 15, 0, fx.clim[0].first.c_str(), "", "", "",
                      static_cast<int16_t>(parm));
        }
    }
    TimedRunner timed(h, times_by_request, out);
    timed_calls(timed, fx, sets);
    std::fclose(out);
    std::fprintf(stderr, "getanc_dump: %zu requests, %zu points; %zu calls (%zu failed) of %zu timed points\n",
                 run.requests(), run.points(), timed.calls(), timed.failed(), timed.points());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string lib;
    std::string dir;
    std::string out;
    bool times_by_request = false;
    for (int k = 1; k < argc; ++k) {
        const std::string opt = argv[k];
        if (opt == "--times-by-request") {
            times_by_request = true;
            continue;
        }
        if (k + 1 >= argc) break;
        if (opt == "--lib") lib = argv[++k];
        else if (opt == "--dir") dir = argv[++k];
        else if (opt == "--out") out = argv[++k];
    }
    if (lib.empty() || dir.empty() || out.empty()) {
        std::fprintf(stderr, "usage: getanc_dump --lib LIBRARY --dir FIXTURES --out FILE [--times-by-request]\n");
        return 2;
    }
    try {
        return run(lib, dir, out, times_by_request);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "getanc_dump: %s\n", e.what());
        return 1;
    }
}
