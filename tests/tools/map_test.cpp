// getanc map run as a program: the PNG's field, missing patch, graticule, ticks,
// coastlines and colour bar read back pixel by pixel through Cairo; a region
// across the date line against values of `getanc sample`; the SVG and PDF
// figures rendered by other programs (rsvg-convert, pdftoppm) and their text
// read back by pdftotext; the region's errors; outputs that appear only complete.
#include <gtest/gtest.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "command_run.hpp"
#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

#if !defined(GETANC_COMMAND) || !defined(GETANC_SOURCE_DIR)
#error "GETANC_COMMAND must name the built getanc command, GETANC_SOURCE_DIR the source tree"
#endif

namespace {

using testsupport::slurp;
using Outcome = testsupport::CommandOutcome;

Outcome run(const testsupport::TempDir &tmp, const std::vector<std::string> &args) {
    return testsupport::run_command(tmp, GETANC_COMMAND, args, "");
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A climatology of every parameter; press is 1000 + month unless `press` says otherwise.
std::string write_climatology(const testsupport::TempDir &tmp, const std::string &name,
                              float (*press)(int32_t row, int32_t col) = nullptr) {
    const auto desc = writer::climatology_file(
        writer::geometry_1deg(), {0, 1, 2, 3, 4, 5}, [press](int parm, int month, int32_t row, int32_t col) {
            const float v[6] = {5, -3, 0, 30, 300, 60};
            if (parm != 2) return v[parm];
            return press ? press(row, col) : 1000.0f + static_cast<float>(month);
        });
    const std::string path = tmp.file(name);
    writer::write_hdf(path, desc);
    return path;
}

// Pressure snapshots at 0, 6 and 12 h of 2004-001 holding 1000, 1010 and 1020 hPa;
// the first has a missing block over rows 40..59, columns 100..139.
std::vector<std::string> write_press_nrt(const testsupport::TempDir &tmp) {
    const writer::Geometry g = writer::geometry_1deg();
    std::vector<std::string> paths;
    for (int k = 0; k < 3; ++k) {
        std::vector<float> v(static_cast<std::size_t>(g.rows * g.cols), 1000.0f + 10.0f * k);
        std::vector<uint8_t> qc(v.size(), 0);
        if (k == 0)
            for (int i = 40; i < 60; ++i)
                for (int j = 100; j < 140; ++j) qc[static_cast<std::size_t>(i * g.cols + j)] = QC_MISSING;
        writer::TimeRange t;
        t.start_msec = t.end_msec = k * 6 * 3600000;
        paths.push_back(tmp.file("press_" + std::to_string(k) + ".hdf"));
        writer::write_hdf(paths.back(), writer::nrt_file(2, g, t, v, qc));
    }
    return paths;
}

std::vector<std::string> press_args(const std::vector<std::string> &f) {
    return {"--parm", "press", "--file1", f[0], "--file2", f[1], "--file3", f[2], "--date", "2004-001",
            "--time", "03:00:00"};
}

struct Rgb8 {
    int r, g, b;
    bool operator==(const Rgb8 &o) const { return r == o.r && g == o.g && b == o.b; }
    int sum() const { return r + g + b; }
};

// A PNG read through Cairo; width 0 when Cairo cannot read it.
struct Png {
    int width = 0, height = 0;
    std::vector<Rgb8> px;
    Rgb8 at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};

Png read_png(const std::string &path) {
    Png p;
    cairo_surface_t *s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(s);
        p.width = cairo_image_surface_get_width(s);
        p.height = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char *data = cairo_image_surface_get_data(s);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                const uint32_t v = *reinterpret_cast<const uint32_t *>(data + y * stride + 4 * x);
                p.px.push_back({static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255),
                                static_cast<int>(v & 255)});
            }
    }
    cairo_surface_destroy(s);
    return p;
}

// The numbers after `key` in the command's summary line ("map at x 45, y 56").
std::vector<int> numbers_after(const std::string &text, const std::string &key, std::size_t count) {
    std::vector<int> out;
    std::size_t pos = text.find(key);
    if (pos == std::string::npos) return out;
    pos += key.size();
    while (out.size() < count && pos < text.size()) {
        while (pos < text.size() && !std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
        std::size_t end = pos;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == pos) break;
        out.push_back(std::stoi(text.substr(pos, end - pos)));
        pos = end;
    }
    return out;
}

// The files of a folder other than the command runner's own run.* files.
std::vector<std::string> folder_names(const testsupport::TempDir &tmp) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(tmp.path())) {
        const std::string n = e.path().filename().string();
        if (n.rfind("run.", 0) != 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

const Rgb8 kLow{68, 1, 84}, kHigh{253, 231, 37};  // the ends of the sequential palette
const Rgb8 kGraticule{120, 120, 120}, kMissing{150, 150, 150}, kWhite{255, 255, 255};

TEST(Map, PngHoldsTheFieldAndItsMissingPatch) {
    testsupport::TempDir tmp;
    const auto f = write_press_nrt(tmp);
    const std::string clim = write_climatology(tmp, "clim.hdf");
    // On a 1-degree raster of the globe the pixel centres are the grid points; the
    // missing block leaves 19 x 39 points whose four corners are all missing.
    struct Case {
        std::vector<std::string> request;
        std::size_t flagged;
    };
    const std::vector<Case> cases = {{press_args(f), 19 * 39},
                                     {{"--parm", "press", "--file1", clim, "--date", "2004-200"}, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flagged ? "near-real-time" : "climatology");
        const std::string out = tmp.file("map.png");
        // Without coastlines and graticule every grey pixel of the map is a flagged point.
        const Outcome r = run(tmp, cat(cat({"map"}, c.request), {"--png", out, "--width", "360", "--height", "180",
                                                                 "--no-coastlines", "--no-graticule"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(out).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        const Png png = read_png(out);
        const auto at = numbers_after(r.out, "map at x", 2);
        ASSERT_EQ(at.size(), 2u) << r.out;
        ASSERT_GE(png.width, at[0] + 360);
        ASSERT_GE(png.height, at[1] + 180);
        EXPECT_NE(r.out.find(std::to_string(png.width) + " x " + std::to_string(png.height) + " pixels, raster 360 x 180"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(std::to_string(c.flagged) + " of 64800 points with flag 1"), std::string::npos) << r.out;
        std::size_t grey = 0;
        for (int y = at[1]; y < at[1] + 180; ++y)
            for (int x = at[0]; x < at[0] + 360; ++x) grey += png.at(x, y) == kMissing;
        EXPECT_EQ(grey, c.flagged);
        // The missing block sits at 49.5..30.5 N, 79.5..40.5 W: its middle is grey.
        if (c.flagged) {
            EXPECT_TRUE(png.at(at[0] + 180 - 60, at[1] + 90 - 40) == kMissing);
        }
    }
}

TEST(Map, SmallRegionWithGraticuleTicksAndCoast) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp, "clim.hdf");
    const std::string out = tmp.file("biscay.png");
    // The Bay of Biscay, 40..50 N, 10 W..0, on a field of constant pressure (1007
    // in July) drawn in the middle of the palette: every pixel of another colour
    // is drawn over it.
    const Outcome r = run(tmp, {"map", "--parm", "press", "--file1", clim, "--date", "2004-200", "--region",
                                "40,50,-10,0", "--range", "1000,1014", "--png", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Drawn at a readable size without --width: 60 pixels per degree.
    EXPECT_NE(r.out.find("raster 600 x 600"), std::string::npos) << r.out;
    const auto at = numbers_after(r.out, "map at x", 2);
    ASSERT_EQ(at.size(), 2u) << r.out;
    const Png png = read_png(out);
    ASSERT_GT(png.width, at[0] + 600);
    ASSERT_GT(png.height, at[1] + 600 + 20);
    auto col_of = [&](double lon) { return at[0] + static_cast<int>(std::floor((lon + 10.0) * 60.0)); };
    auto row_of = [&](double lat) { return at[1] + static_cast<int>(std::floor((50.0 - lat) * 60.0)); };
    const Rgb8 field = png.at(col_of(-9.5), row_of(49.5));  // open sea, off any line
    EXPECT_FALSE(field == kGraticule);
    EXPECT_GT(field.sum(), 200);
    auto count_col = [&](int x, Rgb8 c) {
        int n = 0;
        for (int y = at[1]; y < at[1] + 600; ++y) n += png.at(x, y) == c;
        return n;
    };
    auto count_row = [&](int y, int x0, int x1, auto pred) {
        int n = 0;
        for (int x = x0; x < x1; ++x) n += pred(png.at(x, y));
        return n;
    };
    auto is = [](Rgb8 c) { return [c](Rgb8 p) { return p == c; }; };
    // Graticule every 2 degrees, one pixel wide: the column of 4 W and the row of
    // 46 N are lines (but where a coastline crosses them), the columns and rows
    // beside them are not.
    EXPECT_GT(count_col(col_of(-4), kGraticule), 560);
    EXPECT_GT(count_row(row_of(46), at[0], at[0] + 600, is(kGraticule)), 560);
    EXPECT_LE(count_col(col_of(-4) + 1, kGraticule), 4);
    EXPECT_LE(count_col(col_of(-4) - 1, kGraticule), 4);
    EXPECT_LE(count_row(row_of(46) + 1, at[0], at[0] + 600, is(kGraticule)), 4);
    // Labelled ticks: dark text left of the map at the 46 N tick, below it at 4 W;
    // none between two ticks.
    auto dark = [](Rgb8 p) { return p.sum() < 200; };
    auto dark_in = [&](int x0, int x1, int y0, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y) n += count_row(y, x0, x1, dark);
        return n;
    };
    EXPECT_GT(dark_in(at[0] - 45, at[0] - 6, row_of(46) - 5, row_of(46) + 5), 10);
    EXPECT_EQ(dark_in(at[0] - 45, at[0] - 6, row_of(45) - 5, row_of(45) + 5), 0);
    EXPECT_GT(dark_in(col_of(-4) - 15, col_of(-4) + 15, at[1] + 600 + 6, at[1] + 600 + 20), 10);
    EXPECT_EQ(dark_in(col_of(-5) - 10, col_of(-5) + 10, at[1] + 600 + 6, at[1] + 600 + 20), 0);

    if (r.out.find("no coastlines") != std::string::npos)
        GTEST_SKIP() << "the coastline package gmt-gshhg-low is not installed: " << r.out;
    EXPECT_NE(r.out.find("coastlines from "), std::string::npos) << r.out;
    // The coast of the Landes runs near 1.2 W at 44.5 N; Brittany's tip near
    // 4.8 W at 48.4 N; the sea at 8 to 9.5 W, 44.5 N holds no coast. A coast
    // pixel is the field darkened by the (anti-aliased) line.
    auto coast = [&](Rgb8 p) { return p.sum() < field.sum() - 80; };
    EXPECT_GT(count_row(row_of(44.5), col_of(-1.6), col_of(-0.9), coast), 0);
    int brittany = 0;
    for (double lat = 48.2; lat <= 48.6; lat += 0.05) brittany += count_row(row_of(lat), col_of(-5.0), col_of(-4.3), coast);
    EXPECT_GT(brittany, 0);
    EXPECT_EQ(count_row(row_of(44.5), col_of(-9.5), col_of(-8), coast), 0);
    // Anti-aliased: the line's edges blend into the field.
    int blended = 0;
    for (int y = at[1]; y < at[1] + 600; ++y)
        blended += count_row(y, at[0], at[0] + 600, [&](Rgb8 p) {
            return !(p == field) && !(p == kGraticule) && p.sum() < field.sum() - 10 && p.sum() > 80;
        });
    EXPECT_GT(blended, 100);
}

// Pressure 1010 east of the Greenwich meridian (grid columns from 0.5 E) and
// 1020 west of it: a step at 0 and at the date line.
float east_west(int32_t, int32_t col) { return col >= 180 ? 1010.0f : 1020.0f; }

TEST(Map, RegionAcrossTheDateLine) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp, "steps.hdf", east_west);
    const std::vector<std::string> req = {"--parm", "press", "--file1", clim, "--date", "2004-200"};
    // The reference: the library's values through `getanc sample` at 175 E,
    // 179.4 E, 179.4 W and 175 W.
    const double lons[4] = {175, 179.4, -179.4, -175};
    std::vector<std::string> args = cat({"sample"}, req);
    for (double lon : lons) args = cat(args, {"--point", "40," + std::to_string(lon)});
    const Outcome ref = run(tmp, args);
    ASSERT_EQ(ref.status, 0) << ref.err;
    std::vector<float> value;
    for (const std::string &line : testsupport::lines(ref.out))
        if (line.rfind("40", 0) == 0) value.push_back(std::stof(line.substr(line.find(',', line.find(',') + 1) + 1)));
    ASSERT_EQ(value.size(), 4u) << ref.out;
    EXPECT_EQ(value[0], 1010.0f);
    EXPECT_EQ(value[1], 1010.0f);
    EXPECT_EQ(value[2], 1020.0f);
    EXPECT_EQ(value[3], 1020.0f);

    // 170 E to 170 W written as people do; 20 pixels per degree of longitude.
    const std::string out = tmp.file("pacific.png");
    const Outcome r = run(tmp, cat(cat({"map"}, req), {"--region", "20,65,170,-170", "--width", "400", "--height", "450",
                                                       "--range", "1010,1020", "--no-graticule", "--no-coastlines",
                                                       "--png", out}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("raster 400 x 450, press 1010.00 to 1020.00 hPa (fixed)"), std::string::npos) << r.out;
    const auto at = numbers_after(r.out, "map at x", 2);
    ASSERT_EQ(at.size(), 2u) << r.out;
    const Png png = read_png(out);
    ASSERT_GT(png.width, at[0] + 400);
    // Each of those longitudes' columns, top to bottom, in the colour of the
    // sampled value: the bottom of the range at 1010, the top at 1020.
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(lons[k]);
        const double east_of_170 = lons[k] > 0 ? lons[k] - 170 : lons[k] + 190;
        const int x = at[0] + static_cast<int>(std::floor(east_of_170 * 20));
        const Rgb8 want = value[k] == 1010.0f ? kLow : kHigh;
        int n = 0;
        for (int y = at[1]; y < at[1] + 450; ++y) n += png.at(x, y) == want;
        EXPECT_EQ(n, 450);
    }

    // The coasts on both sides of 180: Attu (52.9 N, 173 E) and Adak (51.8 N,
    // 176.6 W) show dark coast pixels, the open sea at 36..46 N none.
    const std::string coast_png = tmp.file("pacific_coast.png");
    const Outcome c = run(tmp, cat(cat({"map"}, req), {"--region", "20,65,170,-170", "--width", "400", "--height", "450",
                                                       "--range", "1000,1030", "--no-graticule", "--png", coast_png}));
    ASSERT_EQ(c.status, 0) << c.err;
    if (c.out.find("no coastlines") != std::string::npos)
        GTEST_SKIP() << "the coastline package gmt-gshhg-low is not installed: " << c.out;
    const Png cp = read_png(coast_png);
    ASSERT_GT(cp.width, at[0] + 400);
    auto dark_pixels = [&](double lat0, double lat1, double lon0, double lon1) {
        auto col = [&](double lon) { return at[0] + static_cast<int>(std::floor((lon < 0 ? lon + 190 : lon - 170) * 20)); };
        auto row = [&](double lat) { return at[1] + static_cast<int>(std::floor((65 - lat) * 10)); };
        int n = 0;
        for (int y = row(lat1); y <= row(lat0); ++y)
            for (int x = col(lon0); x <= col(lon1); ++x) {
                const Rgb8 sea = cp.at(x, row(40));
                n += cp.at(x, y).sum() < sea.sum() - 80;
            }
        return n;
    };
    EXPECT_GT(dark_pixels(52.5, 53.2, 172.2, 173.6), 5);
    EXPECT_GT(dark_pixels(51.4, 52.2, -177.2, -176.0), 5);
    EXPECT_EQ(dark_pixels(36, 46, 170.1, -170.1), 0);
}

// Runs a program of the system (by absolute path) and returns its outcome.
Outcome run_program(const testsupport::TempDir &tmp, const std::string &program, const std::vector<std::string> &args) {
    return testsupport::run_command(tmp, program, args, "");
}

TEST(Map, PngSvgAndPdfOfOneFigure) {
    testsupport::TempDir tmp;
    const auto f = write_press_nrt(tmp);
    const std::string png = tmp.file("f.png"), svg = tmp.file("f.svg"), pdf = tmp.file("f.pdf");
    const auto before = folder_names(tmp);
    const Outcome r = run(tmp, cat(cat({"map"}, press_args(f)), {"--width", "360", "--height", "180", "--png", png,
                                                                 "--svg", svg, "--pdf", pdf}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("wrote " + png + " and " + svg + " and " + pdf + ": ", 0), 0u) << r.out;
    // The three files and nothing else beside them (no temporary file left).
    auto after = before;
    after.insert(after.end(), {"f.pdf", "f.png", "f.svg"});
    std::sort(after.begin(), after.end());
    EXPECT_EQ(folder_names(tmp), after);
    EXPECT_EQ(slurp(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(slurp(pdf).substr(0, 5), "%PDF-");
    const std::string svg_text = slurp(svg);
    EXPECT_EQ(svg_text.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg_text.find("<svg"), std::string::npos);
    EXPECT_NE(svg_text.find("</svg>"), std::string::npos);

    // The SVG and the PDF drawn by their own renderers at one pixel a point
    // match the PNG: same size, same colours in the map and the colour bar.
    const Png ref = read_png(png);
    const auto at = numbers_after(r.out, "map at x", 2);
    const auto bar = numbers_after(r.out, "colour bar at x", 4);
    ASSERT_EQ(at.size(), 2u);
    ASSERT_EQ(bar.size(), 4u);
    ASSERT_GT(ref.width, at[0] + 360);
    const Outcome rs = run_program(tmp, "/usr/bin/rsvg-convert",
                                   {"--dpi-x", "72", "--dpi-y", "72", "-o", tmp.file("svg.png"), svg});
    ASSERT_EQ(rs.status, 0) << "rsvg-convert (librsvg2-bin): " << rs.err;
    const Outcome rp = run_program(tmp, "/usr/bin/pdftoppm", {"-r", "72", "-png", "-singlefile", pdf, tmp.file("pdf")});
    ASSERT_EQ(rp.status, 0) << "pdftoppm (poppler-utils): " << rp.err;
    for (const char *name : {"svg.png", "pdf.png"}) {
        SCOPED_TRACE(name);
        const Png p = read_png(tmp.file(name));
        ASSERT_EQ(p.width, ref.width);
        ASSERT_EQ(p.height, ref.height);
        auto close = [](Rgb8 a, Rgb8 b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) <= 12; };
        // Pixels inside the field (off the graticule lines and the coasts) and
        // the middle row of the colour bar.
        int checked = 0, same = 0;
        for (int y = at[1] + 3; y < at[1] + 180; y += 7)
            for (int x = at[0] + 3; x < at[0] + 360; x += 7) {
                ++checked;
                same += close(p.at(x, y), ref.at(x, y));
            }
        EXPECT_GT(same, checked * 9 / 10) << same << " of " << checked;
        const int mid = (bar[2] + bar[3]) / 2;
        for (int x = bar[0] + 2; x < bar[1] - 2; x += 25) EXPECT_TRUE(close(p.at(x, mid), ref.at(x, mid))) << x;
        EXPECT_TRUE(close(p.at(at[0] + 135, at[1] + 55), kMissing));  // the missing patch at sea
    }

    // The text is written as given: file names in lower case, units as hPa.
    const Outcome txt = run_program(tmp, "/usr/bin/pdftotext", {pdf, tmp.file("pdf.txt")});
    ASSERT_EQ(txt.status, 0) << "pdftotext (poppler-utils): " << txt.err;
    const std::string text = slurp(tmp.file("pdf.txt"));
    for (const char *want : {"press, surface pressure (hPa)", "press_0.hdf, press_1.hdf, press_2.hdf",
                             "near-real-time", "hPa", "grey: all 4 corners missing"})
        EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
}

TEST(Map, UsageAndWriteErrors) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp, "clim.hdf");
    const std::vector<std::string> req = {"map", "--parm", "press", "--file1", clim, "--date", "2004-200"};
    const std::string hint = "a region across the date line may be written W > E (170,-170 is 170 E to 170 W)";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string dir = tmp.file("taken.png");
    std::filesystem::create_directory(dir);
    const std::vector<Case> cases = {
        {cat(req, {"--png", "x.png", "--region", "0,10,10,10"}), 2,
         "getanc map: --region: longitudes W,E 10,10 must satisfy W < E <= W + 360; " + hint},
        {cat(req, {"--png", "x.png", "--region", "0,10,0,400"}), 2, "getanc map: --region: longitudes W,E 0,400 must satisfy"},
        {cat(req, {"--png", "x.png", "--region", "0,10,-400,-30"}), 2, "getanc map: --region: longitudes W,E -400,-30"},
        {cat(req, {"--png", "x.png", "--region", "10,0,0,10"}), 2, "getanc map: --region: latitudes must satisfy"},
        {req, 2, "getanc map: give --png OUT.png, --svg OUT.svg or --pdf OUT.pdf"},
        {cat(req, {"--svg", "x.png"}), 2, "getanc map: --svg x.png: the figure is written as SVG; give a name ending in .svg"},
        {cat(req, {"--pdf", "x.svg"}), 2, "getanc map: --pdf x.svg: the figure is written as PDF; give a name ending in .pdf"},
        {cat(req, {"--png", tmp.file("none/x.png")}), 1, "getanc map: cannot write " + tmp.file("none/x.png") + ": No such file or directory"},
        {cat(req, {"--png", dir, "--width", "20", "--height", "10"}), 1, "getanc map: cannot write " + dir + ": it is a folder"},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto before = folder_names(tmp);
        const Outcome r = run(tmp, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(folder_names(tmp), before) << "a file left behind";
    }
}

TEST(Map, ColoursWindsAroundZeroAndMarksClippedValues) {
    testsupport::TempDir tmp;
    const std::string clim = write_climatology(tmp, "clim.hdf");
    // The climatology's winds are 5 (z_wind) and -3 (m_wind) m/s everywhere: on
    // a palette centred on zero the first is the reddest, the second the bluest.
    struct Case {
        std::string parm;
        Rgb8 colour;
    };
    for (const Case &c : {Case{"z_wind", {178, 24, 43}}, Case{"m_wind", {33, 102, 172}}}) {
        SCOPED_TRACE(c.parm);
        const std::string out = tmp.file(c.parm + ".png");
        const Outcome r = run(tmp, {"map", "--parm", c.parm, "--file1", clim, "--date", "2004-200", "--region",
                                    "0,10,0,10", "--png", out, "--no-coastlines"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto at = numbers_after(r.out, "map at x", 2);
        ASSERT_EQ(at.size(), 2u);
        const Png png = read_png(out);
        ASSERT_GT(png.width, at[0] + 10);
        EXPECT_TRUE(png.at(at[0] + 10, at[1] + 10) == c.colour);
        EXPECT_NE(r.out.find(c.parm == "z_wind" ? "-5.00 to 5.00 m/s" : "-3.00 to 3.00 m/s"), std::string::npos) << r.out;
    }
    // Pressure 1007 everywhere: with --range 900,1000 every value lies above,
    // and a triangle in the top colour points right from the bar's end; with
    // 1010,1100 every value lies below and the triangle in the bottom colour
    // points left.
    struct Clip {
        std::string range, counts;
        bool right;
        Rgb8 colour;
    };
    for (const Clip &c : {Clip{"900,1000", "0 below and 360000 above the range", true, kHigh},
                          Clip{"1010,1100", "360000 below and 0 above the range", false, kLow}}) {
        SCOPED_TRACE(c.range);
        const std::string out = tmp.file("clip.png");
        const Outcome r = run(tmp, {"map", "--parm", "press", "--file1", clim, "--date", "2004-200", "--region",
                                    "0,10,0,10", "--range", c.range, "--png", out, "--no-coastlines"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.counts), std::string::npos) << r.out;
        const auto bar = numbers_after(r.out, "colour bar at x", 4);
        ASSERT_EQ(bar.size(), 4u) << r.out;
        const Png png = read_png(out);
        ASSERT_GT(png.width, bar[1] + 6);
        const int mid = (bar[2] + bar[3]) / 2;
        const int tip = c.right ? bar[1] + 6 : bar[0] - 6, other = c.right ? bar[0] - 6 : bar[1] + 6;
        EXPECT_TRUE(png.at(tip, mid) == c.colour);
        EXPECT_TRUE(png.at(other, mid) == kWhite) << "no triangle where nothing was clipped";
    }
}

}  // namespace
