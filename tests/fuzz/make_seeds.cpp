// Writes the seed inputs of the fuzz targets: small valid files of every kind
// the targets read, through the fixture writer.
//   getanc_fuzz_seeds DIR   ->  DIR/{nrt,climatology,time,ozone,entry}/
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "global_grid.hpp"
#include "writer.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::global_geometry;

// Row by row, so cell (r, c) lands at r * g.cols + c. Parameter 4 runs from 300 to 314 on the 4 by
// 6 grid; the others swing by up to 10 around the parameter number, so negative values occur too.
std::vector<float> field(int parm, const writer::Geometry &g) {
    std::vector<float> v;
    for (int32_t r = 0; r < g.rows; ++r)
        for (int32_t c = 0; c < g.cols; ++c)
            v.push_back(parm == 4 ? 300.0f + static_cast<float>(r * 3 + c)
                                  : static_cast<float>(std::sin(r * 0.5 + c) * 10 + parm));
    return v;
}

std::vector<uint8_t> quality(const writer::Geometry &g) {
    std::vector<uint8_t> q;
    // On 24 cells this flags cells 0, 5, 10, 15 and 20.
    for (int32_t k = 0; k < g.rows * g.cols; ++k) q.push_back(k % 5 == 0 ? 20 : 0);
    return q;
}

writer::HdfDesc nrt(int parm, const writer::Geometry &g, const std::string &source = "") {
    writer::TimeRange t;
    t.start_year = t.end_year = 2004;
    t.start_day = t.end_day = 100;
    t.start_msec = 0;
    // The last millisecond of the day, so the range covers day 100 in full.
    t.end_msec = 86399999;
    return writer::nrt_file(parm, g, t, field(parm, g), quality(g), source);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    // Must come before the writes below, which only join paths onto these folders. Folders that
    // already exist are kept.
    for (const char *d : {"nrt", "climatology", "time", "ozone", "entry"})
        fs::create_directories(root / d);
    auto put = [&](const char *dir, const std::string &name, const writer::HdfDesc &desc) {
        writer::write_hdf((root / dir / name).string(), desc);
    };

    const writer::Geometry g = global_geometry(4, 6);
    for (int parm = 0; parm < 6; ++parm) {
        const std::string name = "nrt" + std::to_string(parm) + ".hdf";
        put("nrt", name, nrt(parm, g, parm == 4 ? "AURAOMI" : ""));
        put("entry", name, nrt(parm, g, parm == 4 ? "EPTOMS" : ""));
    }
    put("time", "times.hdf", nrt(2, global_geometry(2, 2)));
    // Starts from parameter 0 and gains the other five in the loop, so one file holds six grids.
    // No source was passed to nrt here, hence the attribute set afterwards.
    writer::HdfDesc all = nrt(0, g);
    for (int parm = 1; parm < 6; ++parm) writer::add_nrt_grid(all, parm, g, field(parm, g), quality(g));
    all.set_attr("Data Source", writer::text("N7TOMS"));
    put("nrt", "all.hdf", all);
    put("entry", "all.hdf", all);

    // Parameter 4 in month 7 at row 1, column 2 gives 40 + 7 + 1 - 2 = 46.
    auto clim_field = [](int parm, int month, int32_t r, int32_t c) {
        return static_cast<float>(parm * 10 + month + r - c);
    };
    put("climatology", "clim_all.hdf",
        writer::climatology_file(global_geometry(3, 4), {0, 1, 2, 3, 4, 5}, clim_field));
    put("climatology", "clim_ozone.hdf", writer::climatology_file(g, {4}, clim_field));
    put("entry", "clim.hdf", writer::climatology_file(global_geometry(3, 4), {0, 4}, clim_field));

    // Spans -2 to 3, so corrections of both signs occur.
    auto oz = [](const std::string &, int32_t band, int32_t month) {
        return static_cast<float>(band % 7) * 0.5f - static_cast<float>(month % 3);
    };
    writer::write_ozone_correction((root / "ozone" / "corr.nc").string(),
                                   writer::ozone_correction(2003, 1, 2005, 12, oz));
    // Covers March to June 2004 only: day 100 of 2004 falls inside it, but day 350 of 2005, inside
    // the longer record above, falls after it.
    writer::write_ozone_correction((root / "ozone" / "corr_short.nc").string(),
                                   writer::ozone_correction(2004, 3, 2004, 6, oz, 1));
    return 0;
}
