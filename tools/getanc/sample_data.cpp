// Synthetic fields that look like the real quantities: pressure near 1013 hPa
// with travelling highs and lows, winds of a few m/s around them, precipitable
// water and humidity high in the tropics, ozone near 300 DU rising poleward with
// a southern spring hole; quality grids with missing patches, among them one
// across the date line and the southern polar night of the ozone files.
#include "sample_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <stdexcept>

#include "getanc.h"
#include "writer.hpp"

namespace cli {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;
constexpr float kFill = -999.0f;  // written under missing quality bytes

// A pressure system: centre, amplitude (hPa; negative for a low), radius
// (degrees) and drift (degrees per hour).
struct System {
    double lat, lon, amp, radius, dlon_per_h, dlat_per_h;
};

// A positive latitude marks a northern system, which decides its season and its sense of rotation.
// The cyclone must stay last, because fields_at finds it by that position.
const System kSystems[] = {
    {50, -40, -22, 11, 1.5, 0.10},    // North Atlantic low
    {38, -30, 18, 14, 0.3, 0.0},      // Azores high
    {54, 168, -20, 12, 1.2, 0.05},    // Aleutian low, drifting across the date line
    {30, -150, 15, 16, 0.3, 0.0},     // North Pacific high
    {48, 90, 16, 13, 0.5, 0.0},       // Siberian high
    {-50, 60, -24, 12, 2.0, 0.0},     // Southern Ocean lows
    {-55, -120, -20, 11, 2.0, 0.0},
    {-60, 176, -18, 10, 1.8, 0.0},
    {-30, 0, 14, 15, 0.4, 0.0},       // South Atlantic high
    {-28, -95, 14, 15, 0.4, 0.0},     // South Pacific high
    {15, 135, -12, 6, -0.8, 0.15},    // tropical cyclone
};
constexpr int kNumSystems = sizeof(kSystems) / sizeof(kSystems[0]);

// Brings a longitude or a difference of longitudes into -180 up to but not including 180: 190
// becomes -170, -190 becomes 170 and 180 becomes -180. The added 360 is needed because fmod keeps
// the sign of its first argument.
double wrap180(double d) {
    d = std::fmod(d + 180.0, 360.0);
    if (d < 0) d += 360.0;
    return d - 180.0;
}

// There is no factor of one half in the exponent, so s is the distance at which the bell has
// fallen to 1/e, about 0.37.
double gauss(double x, double mu, double s) {
    const double z = (x - mu) / s;
    return std::exp(-z * z);
}

struct Met {
    double press, u, v, pw, rh, ozone;
};

// Fields at one place: t in hours after 0 h of the sample day (systems drift),
// month as a fraction (1 = mid January) for the seasonal terms; `drift` false
// keeps the systems in place (climatology).
Met fields_at(double phi, double lam, double t, double month, bool drift) {
    const double season = std::cos(2 * kPi * (month - 1) / 12);  // 1 January, -1 July
    const double aphi = std::fabs(phi);
    Met m{};
    m.press = 1011 + 9 * gauss(aphi, 32, 12) - 14 * gauss(aphi, 62, 10) + 6 * gauss(aphi, 90, 12);
    // The sign of season is turned round in the south, so the mid-latitude westerlies are 20
    // percent stronger in each hemisphere's own winter.
    m.u = -6 * gauss(phi, 0, 14) + 13 * gauss(aphi, 45, 11) * (1 + 0.2 * (phi > 0 ? season : -season)) -
          3 * gauss(aphi, 75, 8);
    m.v = 1.5 * std::sin(3 * lam * kDeg) * std::cos(phi * kDeg);
    // The moist belt follows the sun: its centre lies at -3 degrees in January and at 13 in July.
    m.pw = 6 + 48 * gauss(phi, 5 - 8 * season, 20) * (1 + 0.15 * std::sin(2 * lam * kDeg));
    m.rh = 50 + 28 * gauss(phi, 5, 12) - 20 * gauss(aphi, 25, 8) + 6 * std::cos(2 * lam * kDeg + t * 0.05);
    // The hole peaks at month 10 and has faded to nothing three months either side; month 11 gives
    // 0.75. Negative cosines are cut to zero before squaring, as otherwise a second hole would
    // open in April.
    const double hole = std::pow(std::max(0.0, std::cos(2 * kPi * (month - 10) / 12)), 2);
    m.ozone = 265 + 105 * std::pow(std::sin(phi * kDeg), 2) +
              30 * gauss(aphi, 60, 14) * std::cos((lam - 150 - 10 * t / 24) * kDeg) +
              40 * gauss(phi, 70, 12) * std::max(0.0, std::cos(2 * kPi * (month - 3) / 12)) -
              150 * gauss(phi, -85, 14) * hole;
    const double cphi = std::cos(phi * kDeg);
    for (int k = 0; k < kNumSystems; ++k) {
        const System &s = kSystems[k];
        const bool nh = s.lat > 0;
        // Systems are up to 30 percent stronger in the winter of their hemisphere and as much
        // weaker in its summer.
        double amp = s.amp * (1 + 0.3 * (nh ? season : -season));
        const double clat = s.lat + (drift ? s.dlat_per_h * t : 0);
        const double clon = s.lon + (drift ? s.dlon_per_h * t : 0);
        if (!drift && k == kNumSystems - 1) amp = 0;  // no cyclone in the mean
        const double dy = phi - clat;
        // A degree of longitude shrinks with the cosine of the latitude, so scaling by it keeps
        // the systems roughly round. Wrapping the difference first lets a system reach across the
        // date line.
        const double dx = wrap180(lam - clon) * cphi;
        const double g = std::exp(-(dx * dx + dy * dy) / (2 * s.radius * s.radius));
        // Beyond about 5.3 radii the share is too small to matter, and skipping it saves work on
        // each grid point.
        if (g < 1e-6) continue;
        const double sgn = nh ? 1.0 : -1.0;
        m.press += amp * g;
        // The wind runs around the centre: anticlockwise about a northern low, clockwise about a
        // northern high, and the reverse in the south. One radius north of a low of -22 hPa, g is
        // 0.61 and u changes by 0.45 * -22 * 0.61, about -6 m/s.
        m.u += sgn * 0.45 * amp * (dy / s.radius) * g;
        m.v -= sgn * 0.45 * amp * (dx / s.radius) * g;
        m.pw += (amp < 0 ? 10.0 : -4.0) * g;
        m.rh += (amp < 0 ? 25.0 : -15.0) * g;
        // Ozone moves against pressure: the centre of a low of -20 hPa gains 16 DU.
        m.ozone -= 0.8 * amp * g;
    }
    // The terms are simply added up and can overshoot, so the sums are held within plausible
    // limits, humidity at no more than 100 percent.
    m.pw = std::clamp(m.pw, 0.5, 70.0);
    m.rh = std::clamp(m.rh, 3.0, 100.0);
    m.ozone = std::clamp(m.ozone, 100.0, 550.0);
    return m;
}

// Maps the parameter numbers used by the file writers to the fields. Relative humidity is number 5
// and is reached through the default, as would be any number outside 0 to 4.
double component(const Met &m, int parm) {
    switch (parm) {
    case 0: return m.u;
    case 1: return m.v;
    case 2: return m.press;
    case 3: return m.pw;
    case 4: return m.ozone;
    default: return m.rh;
    }
}

// Small deterministic generator for the positions of missing patches.
struct Lcg {
    uint32_t s;
    double next() {
        // The unsigned product wraps modulo 2^32, so the sequence is the same on every platform.
        s = s * 1664525u + 1013904223u;
        // The low eight bits, the least random ones of such a generator, are dropped; the 24 left
        // give a number from 0 up to but not including 1.
        return (s >> 8) / double(1u << 24);
    }
};

struct Patch {
    double lat, lon, radius;
};

// Tests a circle in degrees, its rim included, with longitude scaled by the cosine of the latitude
// of the point tested.
bool in_patch(const Patch &p, double phi, double lam) {
    const double dy = phi - p.lat;
    const double dx = wrap180(lam - p.lon) * std::cos(phi * kDeg);
    return dx * dx + dy * dy <= p.radius * p.radius;
}

// Missing patches of one meteorological file and parameter.
std::vector<Patch> met_patches(int file, int parm) {
    // The seed depends only on file and parameter, so every run leaves the same holes; file 1 with
    // parameter 2 starts from 97 + 26 + 1 = 124.
    Lcg r{static_cast<uint32_t>(97 * file + 13 * parm + 1)};
    std::vector<Patch> out;
    // Values in braces are evaluated from left to right, so the draws go to latitude (-60 to 60),
    // longitude and radius (5 to 9 degrees) in a fixed order.
    for (int k = 0; k < 3; ++k) out.push_back({-60 + 120 * r.next(), -180 + 360 * r.next(), 5 + 4 * r.next()});
    if (file == 1 || file == 2) out.push_back({-20, 179.5, 7});  // across the date line
    return out;
}

std::string file_in(const std::string &dir, const std::string &name) {
    return (std::filesystem::path(dir) / name).string();
}

std::string geometry_text(const writer::Geometry &g) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d x %d points, %g x %g degrees", g.rows, g.cols, g.lat_step, g.lon_step);
    return buf;
}

void add_line(SampleSet &set, const std::string &path, const std::string &what) {
    char buf[512];
    // Names are padded to 26 characters so that the descriptions line up in the listing.
    std::snprintf(buf, sizeof buf, "  %-26s %s",
                  std::filesystem::path(path).filename().string().c_str(), what.c_str());
    set.listing.push_back(buf);
}

void write_climatology(SampleSet &set) {
    const writer::Geometry g = writer::geometry_1deg();
    const auto lat = writer::lat_axis(g), lon = writer::lon_axis(g);
    // The writer calls back for each grid value with indexes into the two axes. Time is 0 and
    // drift is off, so only the month changes the fields.
    const auto desc = writer::climatology_file(g, {0, 1, 2, 3, 4, 5}, [&](int parm, int month, int32_t i, int32_t j) {
        return static_cast<float>(component(fields_at(lat[i], lon[j], 0, month, false), parm));
    });
    set.climatology = file_in(set.dir, "climatology.hdf");
    writer::write_hdf(set.climatology, desc);
    add_line(set, set.climatology, "climatology: 6 parameters x 12 months, " + geometry_text(g));
}

// Writes five files six hours apart, each holding five parameters on one grid. All values are
// computed first, then the holes are laid over them, and last the file is described and written.
void write_met(SampleSet &set, bool quarter) {
    const writer::Geometry g = quarter ? writer::geometry_quarter() : writer::geometry_1deg();
    const auto lat = writer::lat_axis(g), lon = writer::lon_axis(g);
    const std::size_t n = static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols);
    // Ozone, number 4, is left out because write_ozone gives it files of its own. In the loops k
    // is the place in this list and parms[k] the parameter, so k = 4 means parameter 5.
    const int parms[5] = {0, 1, 2, 3, 5};
    for (int file = 0; file < 5; ++file) {
        const int hours = 6 * file;
        // The fifth file, at 24 hours, falls on hour 0 of the next day; file 3 stays on the sample
        // day at 18 h, or 64800000 ms.
        const int day = set.day + hours / 24;
        const int32_t msec = (hours % 24) * 3600000;
        std::vector<std::vector<float>> values(5, std::vector<float>(n));
        std::vector<std::vector<uint8_t>> qc(5, std::vector<uint8_t>(n, 0));
        // Day 197 counts as month 7.0 and thirty days as one month, so day 212 would be 7.5.
        const double month = 7.0 + (set.day + hours / 24.0 - 197) / 30.0;
        for (int32_t i = 0; i < g.rows; ++i)
            for (int32_t j = 0; j < g.cols; ++j) {
                const Met m = fields_at(lat[i], lon[j], hours, month, true);
                // Grids are stored row by row, with longitude running fastest; the loop over
                // patches uses the same index.
                const std::size_t at = static_cast<std::size_t>(i) * g.cols + j;
                for (int k = 0; k < 5; ++k) values[k][at] = static_cast<float>(component(m, parms[k]));
            }
        for (int k = 0; k < 5; ++k) {
            const auto patches = met_patches(file, parms[k]);
            for (int32_t i = 0; i < g.rows; ++i)
                for (int32_t j = 0; j < g.cols; ++j)
                    for (const Patch &p : patches)
                        if (in_patch(p, lat[i], lon[j])) {
                            const std::size_t at = static_cast<std::size_t>(i) * g.cols + j;
                            // A missing cell is marked twice, by its quality byte and by the fill
                            // value in place of the field.
                            qc[k][at] = QC_MISSING;
                            values[k][at] = kFill;
                        }
        }
        writer::TimeRange t;
        // Start and end are equal because the file stands for a single moment.
        t.start_year = t.end_year = static_cast<int16_t>(set.year);
        t.start_day = t.end_day = static_cast<int16_t>(day);
        t.start_msec = t.end_msec = msec;
        // The first parameter creates the description, and the others can only then be added to
        // it.
        auto desc = writer::nrt_file(parms[0], g, t, values[0], qc[0]);
        for (int k = 1; k < 5; ++k) writer::add_nrt_grid(desc, parms[k], g, values[k], qc[k]);
        char name[64];
        std::snprintf(name, sizeof name, "met_%04d%03d_%02d.hdf", set.year, day, hours % 24);
        const std::string path = file_in(set.dir, name);
        writer::write_hdf(path, desc);
        set.met.push_back(path);
        char what[160];
        std::snprintf(what, sizeof what, "near-real-time z_wind m_wind press p_water rel_hum, %04d-%03d %02d:00, %s",
                      set.year, day, hours % 24, geometry_text(g).c_str());
        add_line(set, path, what);
    }
}

// Writes daily ozone files for the day before, the day of and the day after the sample day, kept
// in set.ozone in that order.
void write_ozone(SampleSet &set) {
    for (int file = 0; file < 3; ++file) {
        const int day = set.day - 1 + file;
        writer::Geometry g = writer::geometry_1deg();
        if (file == 0) {  // an older instrument's 1.25-degree longitudes
            // 288 columns of 1.25 degrees make 360, and the first centre lies half a step inside
            // the edge: -180 + 0.625 = -179.375.
            g.cols = 288;
            g.lon_step = 1.25f;
            g.sw_lon = -179.375f;
        }
        const auto lat = writer::lat_axis(g), lon = writer::lon_axis(g);
        const std::size_t n = static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols);
        std::vector<float> values(n);
        std::vector<uint8_t> qc(n, 0);
        // Each file shows the fields at its noon, counted from 0 h of the sample day: -12, 12 and
        // 36 hours.
        const double hours = 24.0 * (day - set.day) + 12.0;
        const double month = 7.0 + (day - 197) / 30.0;
        // Orbit gaps near the equator, moving from day to day.
        double gaps[3];
        // Three gaps stand 120 degrees apart and move 17 degrees east each day; for day 197 they
        // lie at -41, 79 and -161.
        for (int k = 0; k < 3; ++k) gaps[k] = wrap180(-150 + 120 * k + 17 * day);
        for (int32_t i = 0; i < g.rows; ++i)
            for (int32_t j = 0; j < g.cols; ++j) {
                const std::size_t at = static_cast<std::size_t>(i) * g.cols + j;
                const double phi = lat[i], lam = lon[j];
                values[at] = static_cast<float>(fields_at(phi, lam, hours, month, true).ozone);
                // The edge of the polar night waves between 71 and 65 degrees south instead of
                // following one grid row.
                bool missing = phi < -68 + 3 * std::sin(2 * lam * kDeg);  // polar night
                for (double gl : gaps)
                    if (std::fabs(phi) < 30 && std::fabs(wrap180(lam - gl)) < 1.6 * (1 - std::fabs(phi) / 30) + 0.4)
                        missing = true;
                if (missing) {
                    qc[at] = QC_MISSING;
                    // Missing ozone is written as 0, not as kFill, so here the quality byte is
                    // what tells a gap from a value.
                    values[at] = 0.0f;
                }
            }
        writer::TimeRange t;
        t.start_year = t.end_year = static_cast<int16_t>(set.year);
        t.start_day = t.end_day = static_cast<int16_t>(day);
        t.start_msec = 0;
        // The last millisecond of the day, 24 * 3600000 - 1, so the range covers the whole day
        // without touching the next.
        t.end_msec = 86399999;
        const auto desc = writer::nrt_file(4, g, t, values, qc, "EPTOMS");
        char name[64];
        std::snprintf(name, sizeof name, "TOMS_EP_ozone_%04d%03d.hdf", set.year, day);
        const std::string path = file_in(set.dir, name);
        writer::write_hdf(path, desc);
        set.ozone.push_back(path);
        char what[160];
        std::snprintf(what, sizeof what, "near-real-time ozone (EPTOMS), %04d-%03d 00:00 to 23:59:59.999, %s",
                      set.year, day, geometry_text(g).c_str());
        add_line(set, path, what);
    }
}

void write_correction(SampleSet &set) {
    const auto desc = writer::ozone_correction(1996, 8, 2005, 12, [](const std::string &group, int32_t band, int32_t month) {
        // Both AURAOMI and Extrap_AURAOMI fall to the last value, -0.5.
        const double offset = group == "N7TOMS" ? -1.0 : group == "EPTOMS" ? 1.5 : -0.5;
        // Adds a wave over the bands, one full turn in 35 steps, and a yearly wave that is highest
        // where month is a multiple of 12.
        return static_cast<float>(offset + 2.5 * std::sin(band * kPi / 17.5) +
                                  1.5 * std::cos(2 * kPi * (month % 12) / 12.0));
    });
    set.ozone_correction = file_in(set.dir, "ozone_correction.nc");
    writer::write_ozone_correction(set.ozone_correction, desc);
    add_line(set, set.ozone_correction,
             "ozone correction: N7TOMS EPTOMS AURAOMI Extrap_AURAOMI, 1996-08 to 2005-12, 36 bands");
}

}  // namespace

// Creates the directory if needed and writes the whole set, collecting paths and listing lines in
// the order of the calls. Year and day keep the values SampleSet starts with. The flag changes
// only the grid of the meteorological files; a directory that cannot be made ends in an exception
// before anything is written.
SampleSet write_sample_set(const std::string &dir, bool resolution_quarter) {
    SampleSet set;
    set.dir = dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create " + dir + ": " + ec.message());
    write_climatology(set);
    write_met(set, resolution_quarter);
    write_ozone(set);
    write_correction(set);
    return set;
}

}  // namespace cli
