// Fixtures of the context and threading tests: sets of near-real-time and
// climatology press files whose fields differ by a seed, point lists, and
// requests made through the classic call or a context, compared bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "getanc.h"
#include "global_grid.hpp"
#include "test_support.hpp"
#include "time_ranges.hpp"
#include "writer.hpp"

namespace ctxfix {

constexpr int16_t kYear = 2004;
constexpr int16_t kDay = 100;
constexpr int16_t kPress = GETANC_PRESS;

writer::TimeRange snapshot(int hour) { return testsupport::snapshot(kYear, kDay, hour); }

// The 2-degree grid of every file here: 90 x 180 cell centres, -89 .. 89, -179 .. 179.
writer::Geometry grid_2deg() { return testsupport::global_geometry(90, 180); }

// Three near-real-time press files at 0, 6 and 12 h on a 2-degree grid, their
// field shifted by `seed`, so that every set gives other values.
struct FileSet {
    std::string f[3];
};
FileSet write_set(const testsupport::TempDir &dir, int seed) {
    const writer::Geometry g = grid_2deg();
    const std::vector<float> lat = writer::lat_axis(g), lon = writer::lon_axis(g);
    FileSet s;
    for (int k = 0; k < 3; ++k) {
        std::vector<float> v;
        std::vector<uint8_t> q;
        for (int32_t r = 0; r < g.rows; ++r)
            for (int32_t c = 0; c < g.cols; ++c) {
                v.push_back(static_cast<float>(1000.0 + 10.0 * std::sin(0.05 * lat[r] + 0.02 * lon[c] + seed) +
                                               3.0 * k + 0.1 * seed));
                q.push_back((r * 7 + c * 3 + seed) % 29 == 0 ? QC_MISSING : 0);
            }
        s.f[k] = dir.file("set" + std::to_string(seed) + "_" + std::to_string(k) + ".hdf");
        writer::write_hdf(s.f[k], writer::nrt_file(kPress, g, snapshot(6 * k), v, q));
    }
    return s;
}

std::vector<float> points(int seed, bool lat) {
    std::vector<float> out;
    for (int i = 0; i < 50; ++i) {
        const float a = std::fmod(37.7f * static_cast<float>(i + seed), 170.0f) - 85.0f;
        const float b = std::fmod(91.3f * static_cast<float>(i + 3 * seed), 358.0f) - 179.0f;
        out.push_back(lat ? a : b);
    }
    return out;
}

struct Sample {
    int32_t rc = -9;
    std::vector<float> values, uncert;
    std::vector<int16_t> qc;
    bool operator==(const Sample &o) const {
        // Bit for bit.
        return rc == o.rc && qc == o.qc &&
               std::memcmp(values.data(), o.values.data(), values.size() * sizeof(float)) == 0 &&
               std::memcmp(uncert.data(), o.uncert.data(), uncert.size() * sizeof(float)) == 0;
    }
};

Sample classic(const FileSet &s, int seed, int32_t msec) {
    const std::vector<float> lat = points(seed, true), lon = points(seed, false);
    Sample out;
    out.values.assign(lat.size(), 0.0f);
    out.uncert.assign(lat.size(), 0.0f);
    out.qc.assign(lat.size(), 0);
    out.rc = get_ancillary(lat.data(), lon.data(), static_cast<int16_t>(lat.size()), kYear, kDay,
                           kDay, msec, s.f[0].c_str(), s.f[1].c_str(), s.f[2].c_str(), "", kPress,
                           out.values.data(), out.uncert.data(), out.qc.data());
    return out;
}


// A climatology file of press on the same grid, January to December.
std::string write_clim(const testsupport::TempDir &dir, int seed) {
    const writer::Geometry g = grid_2deg();
    const std::string path = dir.file("clim" + std::to_string(seed) + ".hdf");
    writer::write_hdf(path, writer::climatology_file(g, {kPress}, [seed](int, int month, int32_t r, int32_t c) {
        return static_cast<float>(1000.0 + month + 0.01 * r - 0.02 * c + seed);
    }));
    return path;
}

// One request of a context.
struct Ask {
    const FileSet *set;       // near-real-time files, or
    const std::string *clim;  // a climatology file
    int seed;                 // chooses the points
    int32_t msec;
};

Sample run(getanc_context *ctx, const Ask &a) {
    const std::vector<float> lat = points(a.seed, true), lon = points(a.seed, false);
    Sample out;
    out.values.assign(lat.size(), 0.0f);
    out.uncert.assign(lat.size(), 0.0f);
    out.qc.assign(lat.size(), 0);
    const bool clim = a.clim != nullptr;
    out.rc = getanc_sample(ctx, lat.data(), lon.data(), static_cast<int16_t>(lat.size()), kYear,
                           kDay, kDay, a.msec, clim ? a.clim->c_str() : a.set->f[0].c_str(),
                           clim ? "" : a.set->f[1].c_str(), clim ? "" : a.set->f[2].c_str(), "",
                           kPress, out.values.data(), out.uncert.data(), out.qc.data());
    return out;
}

struct Context {
    getanc_context *ctx = getanc_context_new();
    Context() { getanc_context_set_message_handler(ctx, getanc_quiet_handler, nullptr); }
    ~Context() { getanc_context_free(ctx); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
};


}  // namespace ctxfix
