/*
 * Turns raw latitude and longitude values into plans that say which input row or column fills each
 * output position, and averages grids in blocks. Both plan builders first pass the axis through
 * regular_step, whose sign tells them whether the input rises or falls; a refusal is an
 * ImportError carrying the caller's label for the axis. The plans move no data: a reader applies
 * their indices, and coarsen then shrinks the resulting Grid. The AxisPlan overload of coarsen
 * needs the same block size, or coordinates and values no longer match.
 */
#include "grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "error.hpp"

namespace importer {

namespace {

std::string deg(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace

double regular_step(const std::vector<double> &c, const std::string &what) {
    const std::size_t n = c.size();
    if (n < 2) throw ImportError(what + " has " + std::to_string(n) + " value(s); a grid needs at least 2");
    for (double v : c)
        if (!std::isfinite(v)) throw ImportError(what + " holds a value that is not a number");
    // Taken from the two ends, so rounding in one pair of neighbours hardly matters: 0, 0.25, 0.5
    // gives 0.5 / 2 = 0.25.
    const double step = (c[n - 1] - c[0]) / static_cast<double>(n - 1);
    if (step == 0) throw ImportError(what + " does not change along its axis");
    // Coordinates stored as float carry errors of a few units in their last
    // place; anything beyond that is an irregular axis (a Gaussian grid, say).
    const double tol = std::abs(step) * 1e-4 + 1e-5;
    // The extreme steps serve the error message; the test itself does not use them.
    double lo = step, hi = step;
    for (std::size_t k = 1; k < n; ++k) {
        const double d = c[k] - c[k - 1];
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    // Each value is held against its ideal place, not its neighbour, so small errors that add up
    // along the axis are caught too. For a step of 0.25 the allowance is 3.5e-5 degrees.
    for (std::size_t k = 0; k < n; ++k) {
        if (std::abs(c[k] - (c[0] + step * static_cast<double>(k))) > tol) {
            throw ImportError(what + " is not evenly spaced (steps from " + deg(lo) + " to " + deg(hi) +
                              " degrees): only regular latitude/longitude grids can be imported");
        }
    }
    return step;
}

AxisPlan latitude_plan(const std::vector<double> &lat, const std::string &what) {
    const double step = regular_step(lat, what);
    for (double v : lat)
        if (v < -90.0 - 1e-6 || v > 90.0 + 1e-6) throw ImportError(what + " holds " + deg(v) + ", beyond the poles");
    AxisPlan p;
    p.step = std::abs(step);
    const std::size_t n = lat.size();
    for (std::size_t k = 0; k < n; ++k) {
        // A rising axis is read from its end: -90, 0, 90 gives the indices 2, 1, 0.
        const std::size_t i = step < 0 ? k : n - 1 - k;
        p.index.push_back(i);
        p.coord.push_back(lat[i]);
    }
    if (step > 0) p.note = "rows reversed to run north to south";
    return p;
}

AxisPlan longitude_plan(const std::vector<double> &lon_in, const std::string &what) {
    const double signed_step = regular_step(lon_in, what);
    const std::size_t n = lon_in.size();
    AxisPlan p;
    p.step = std::abs(signed_step);
    // Ascending order of the input's columns.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (signed_step < 0) std::reverse(order.begin(), order.end());
    std::vector<double> c;
    for (std::size_t k : order) c.push_back(lon_in[k]);
    const double tol = p.step * 1e-3;
    const double span = c[n - 1] - c[0];
    if (span > 360.0 + tol) throw ImportError(what + " spans more than 360 degrees");

    // Already within -180..180 after a shift by a whole turn: keep the order.
    for (double shift : {0.0, -360.0, 360.0}) {
        // Both ends must fit under the same shift. An axis from 190 to 350 fits with -360 and
        // becomes -170 to -10; one from 0 to 359 fits with none and goes on to the rotation.
        if (c[0] + shift >= -180.0 - 1e-9 && c[n - 1] + shift <= 180.0 + 1e-9) {
            p.index = order;
            for (double v : c) p.coord.push_back(v + shift);
            if (signed_step < 0) p.note = "columns reversed to run west to east";
            if (shift != 0) p.note += std::string(p.note.empty() ? "" : "; ") + "longitudes shifted by " + deg(shift);
            return p;
        }
    }
    const bool repeats_first = std::abs(span - 360.0) <= tol;
    const std::size_t m = repeats_first ? n - 1 : n;
    // A rotation joins the last column to the first, which is right only for a full circle: 0 to
    // 359 by 1 degree has 360 columns times 1 degree.
    const bool global = std::abs(static_cast<double>(m) * p.step - 360.0) <= tol;
    if (!global) {
        throw ImportError(what + " runs from " + deg(c[0]) + " to " + deg(c[n - 1]) +
                          " across the 180 degree meridian: a regional grid must lie within -180..180 "
                          "after a shift by 360 degrees");
    }
    // Maps into -180 up to but not including 180: 200 becomes -160, and 180 becomes -180.
    auto wrap = [](double x) { return x - 360.0 * std::floor((x + 180.0) / 360.0); };
    std::size_t first = 0;
    for (std::size_t k = 1; k < m; ++k)
        if (wrap(c[k]) < wrap(c[first])) first = k;
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t j = (first + k) % m;
        p.index.push_back(order[j]);
        p.coord.push_back(wrap(c[j]));
    }
    // The repeated column was left out of the rotation; it returns as a copy of the new first
    // column, one turn further east.
    if (repeats_first) {
        p.index.push_back(p.index.front());
        p.coord.push_back(p.coord.front() + 360.0);
    }
    p.note = "columns rotated by " + std::to_string(first) + " to run from " + deg(p.coord.front()) + " to " +
             deg(p.coord.back());
    return p;
}

Grid coarsen(const Grid &g, std::size_t n) {
    Grid out;
    out.rows = g.rows / n;
    out.cols = g.cols / n;
    out.v.assign(out.rows * out.cols, std::nan(""));
    for (std::size_t i = 0; i < out.rows; ++i) {
        for (std::size_t j = 0; j < out.cols; ++j) {
            double sum = 0;
            std::size_t count = 0;
            for (std::size_t a = 0; a < n; ++a) {
                for (std::size_t b = 0; b < n; ++b) {
                    const double v = g.v[(i * n + a) * g.cols + j * n + b];
                    // Missing points count neither in the sum nor in the divisor, so one present
                    // value is enough for a mean.
                    if (std::isnan(v)) continue;
                    sum += v;
                    ++count;
                }
            }
            if (count > 0) out.v[i * out.cols + j] = sum / static_cast<double>(count);
        }
    }
    return out;
}

AxisPlan coarsen(const AxisPlan &a, std::size_t n) {
    AxisPlan out;
    out.step = a.step * static_cast<double>(n);
    const std::size_t m = a.coord.size() / n;
    for (std::size_t k = 0; k < m; ++k) {
        double sum = 0;
        for (std::size_t b = 0; b < n; ++b) sum += a.coord[k * n + b];
        out.coord.push_back(sum / static_cast<double>(n));
        // The indices now number blocks, not input rows or columns, so this plan cannot be used
        // for reading the input.
        out.index.push_back(k);
    }
    out.note = a.note;
    return out;
}

}  // namespace importer
