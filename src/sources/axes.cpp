// The layout's order and GridRecord fields of a source's coordinate axes.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sources/fields.hpp"

namespace getanc::sources {

namespace {

std::string deg(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// The signed spacing of an evenly spaced axis; false when it is not one.
// Coordinates stored as float carry errors of a few units in their last
// place; anything beyond that is an irregular axis (a Gaussian grid, say).
bool regular_step(const std::vector<double> &c, const char *what, double *step, std::string *why) {
    const std::size_t n = c.size();
    if (n < 2) {
        *why = std::string(what) + " has " + std::to_string(n) + " value(s); a grid needs at least 2";
        return false;
    }
    for (double v : c) {
        if (!std::isfinite(v)) {
            *why = std::string(what) + " holds a value that is not a number";
            return false;
        }
    }
    const double s = (c[n - 1] - c[0]) / static_cast<double>(n - 1);
    if (s == 0) {
        *why = std::string(what) + " does not change along its axis";
        return false;
    }
    const double tol = std::abs(s) * 1e-4 + 1e-5;
    for (std::size_t k = 0; k < n; ++k) {
        if (std::abs(c[k] - (c[0] + s * static_cast<double>(k))) > tol) {
            *why = std::string(what) + " is not evenly spaced: only regular latitude/longitude grids are read";
            return false;
        }
    }
    *step = s;
    return true;
}

}  // namespace

bool latitude_order(const std::vector<double> &lat, AxisOrder *out, std::string *why) {
    double s = 0;
    if (!regular_step(lat, "the latitude axis", &s, why)) return false;
    for (double v : lat) {
        if (v < -90.0 - 1e-6 || v > 90.0 + 1e-6) {
            *why = "the latitude axis holds " + deg(v) + ", beyond the poles";
            return false;
        }
    }
    // The layout's rows run north to south from lat[rows - 1] = sw_lat upwards.
    out->reversed = s > 0;
    out->step = static_cast<float>(std::abs(s));
    out->first = static_cast<float>(s > 0 ? lat.front() : lat.back());
    return true;
}

bool longitude_order(const std::vector<double> &lon, AxisOrder *out, std::string *why) {
    double s = 0;
    if (!regular_step(lon, "the longitude axis", &s, why)) return false;
    const double span = std::abs(lon.back() - lon.front());
    if (span > 360.0 + std::abs(s) * 1e-3) {
        *why = "the longitude axis spans more than 360 degrees";
        return false;
    }
    // Columns run west to east from sw_lon; the kernel takes any range of a
    // turn (-180..180, 0..360) and closes a global grid across its seam.
    out->reversed = s < 0;
    out->step = static_cast<float>(std::abs(s));
    out->first = static_cast<float>(s < 0 ? lon.back() : lon.front());
    return true;
}

const char *form_name(Form f) {
    switch (f) {
    case Form::NetCDF: return "netCDF";
    case Form::Zarr: return "Zarr";
    case Form::Grib: return "GRIB";
    }
    return "?";
}

const char *tier_name(Tier t) {
    switch (t) {
    case Tier::Final: return "final";
    case Tier::Provisional: return "provisional";
    case Tier::Unknown: return "unknown";
    }
    return "?";
}

}  // namespace getanc::sources
