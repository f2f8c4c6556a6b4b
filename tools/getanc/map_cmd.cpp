// getanc map: one request sampled on a regular latitude/longitude raster and
// drawn as a PNG with a colour bar, its value range and the missing patches.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "commands.hpp"
#include "coastline.hpp"
#include "file_checks.hpp"
#include "getanc.h"
#include "library_call.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "png_image.hpp"

namespace cli {

namespace {

const char *const kUsage = "Usage: getanc map --parm P --file1 F --date DATE [OPTIONS] --png OUT.png";

const char *const kDescription =
    "Samples the request at the centres of a regular latitude/longitude raster and\n"
    "writes a PNG figure: the field in colour, points whose four grid corners were all\n"
    "missing (flag 1, the parameter's default used) in grey, a colour bar with the\n"
    "value range. Seams at the date line show where the two sides differ.";

const char *const kFooter =
    "Example:\n"
    "  getanc map --parm press --file1 clim.hdf --date 2004-200 --png press.png\n"
    "\n"
    "Exit codes: 0 done, 1 the request or a file failed, 2 a usage error.";

constexpr int kMargin = 8;
constexpr int kBarHeight = 12;
constexpr int kTriangle = 10;  // how far a clipping triangle reaches beyond the bar
constexpr int kMinSide = 600;  // the default raster's longer side at least
const char *const kLegend = "grey: all 4 corners missing, default used (flag 1)";
constexpr int kMaxSide = 4096;
const Rgb kWhite{255, 255, 255}, kBlack{0, 0, 0}, kFrame{60, 60, 60};
const Rgb kMissing{150, 150, 150};  // flag 1: the parameter's default took the corners' place
const Rgb kNoValue{0, 0, 0};        // flag -1
const Rgb kCoast{20, 20, 20}, kGraticule{120, 120, 120};

// The colour at t in [0, 1] (NaN and below 0 as 0, above 1 as 1) of a ramp
// through evenly spaced stops, each channel linear between two stops.
template <int N>
Rgb along_stops(const Rgb (&stops)[N], float t) {
    static_assert(N >= 2);
    constexpr int n = N;
    if (!(t > 0.0f)) t = 0.0f;
    if (t > 1.0f) t = 1.0f;
    const float x = t * (n - 1);
    const int k = std::min(static_cast<int>(x), n - 2);
    const float f = x - static_cast<float>(k);
    auto mix = [&](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a + (b - a) * f)); };
    return {mix(stops[k].r, stops[k + 1].r), mix(stops[k].g, stops[k + 1].g), mix(stops[k].b, stops[k + 1].b)};
}

// Viridis-like colour ramp, t in [0, 1].
Rgb ramp(float t) {
    static const Rgb kStops[] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},
                                 {44, 113, 142}, {33, 144, 141}, {39, 173, 129},
                                 {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};
    return along_stops(kStops, t);
}

std::vector<std::string> split4(const std::string &s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto p = s.find(',', start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

std::string value_text(float v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}


// Blue - white - red, t in [0, 1], white at 0.5.
Rgb diverging(float t) {
    static const Rgb kStops[] = {{33, 102, 172},  {67, 147, 195},  {146, 197, 222}, {209, 229, 240},
                                 {247, 247, 247}, {253, 219, 199}, {244, 165, 130}, {214, 96, 77},
                                 {178, 24, 43}};
    return along_stops(kStops, t);
}

// A tick spacing that gives at most six intervals over `span` degrees.
double tick_step(double span) {
    for (double s : {0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 20.0, 30.0, 45.0, 60.0, 90.0})
        if (span / s <= 6.0) return s;
    return 90.0;
}

std::string degrees(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", std::fabs(v));
    return buf;
}

std::string lat_label(double y) {
    if (std::fabs(y) < 1e-9) return "0";
    return degrees(y) + (y > 0 ? "N" : "S");
}

std::string lon_label(double x) {
    double v = std::fmod(x, 360.0);
    if (v > 180.0) v -= 360.0;
    if (v <= -180.0) v += 360.0;
    if (std::fabs(v) < 1e-9) return "0";
    if (std::fabs(v - 180.0) < 1e-9) return "180";
    return degrees(v) + (v > 0 ? "E" : "W");
}

std::string base_name(const std::string &path) { return std::filesystem::path(path).filename().string(); }

struct MapLayout {
    std::vector<std::string> title;
    std::vector<int> title_y;
    int map_x = 0, map_y = 0, bar_x = 0, bar_y = 0, bar_w = 0, canvas_w = 0, canvas_h = 0;
    double lat_step = 0, lon_step = 0;
};

MapLayout layout_map(const Request &req, int width, int height, double south, double north, double west, double east) {
    MapLayout l;
    const ParmInfo &p = kParms[req.parm];
    int16_t month = 0, mday = 0;
    gregor(req.day, req.year, &month, &mday);
    char when[64];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %s UTC", req.year, month, mday, time_text(req.msec).c_str());
    l.title.push_back(std::string(p.name) + ", " + p.title + " (" + p.unit + ")");
    l.title.push_back(std::string(when) + (req.end_day != req.day ? " (span ending on day " + std::to_string(req.end_day) + ")" : "") +
                      ", " + (req.climatology() ? "climatology" : "near-real-time") + ": " +
                      (req.climatology() ? base_name(req.file1)
                                         : base_name(req.file1) + ", " + base_name(req.file2) + ", " + base_name(req.file3)));
    if (req.parm == 4 && !req.climatology())
        l.title.push_back(req.ozone_correction.empty() ? "ozone not corrected"
                                                       : "ozone corrected with " + base_name(req.ozone_correction));
    int y = kMargin;
    int text_w = 0;
    for (std::size_t k = 0; k < l.title.size(); ++k) {
        const int scale = k == 0 ? 2 : 1;
        l.title_y.push_back(y);
        y += Canvas::text_height(scale) + (k == 0 ? 6 : 4);
        text_w = std::max(text_w, Canvas::text_width(l.title[k], scale));
    }
    l.lat_step = tick_step(north - south);
    l.lon_step = tick_step(east - west);
    const int label_w = Canvas::text_width("88.5S") + 8;
    l.map_x = kMargin + label_w;
    l.map_y = y + 6;
    const int below_map = l.map_y + height + 5 + 7 + 10;
    l.bar_w = std::max(width, 240) - 2 * (kTriangle + 2);
    l.bar_x = l.map_x + kTriangle + 2;
    l.bar_y = below_map;
    const int legend_end = kMargin + 16 + Canvas::text_width(kLegend);
    l.canvas_w = std::max({l.map_x + std::max(width, 240) + kMargin, kMargin + text_w + kMargin, legend_end + kMargin});
    l.canvas_h = l.bar_y + kBarHeight + 4 + 7 + 6 + 7 + kMargin;
    return l;
}

}  // namespace

int run_map(int argc, char **argv) {
    CLI::App app{kDescription, "getanc map"};
    prepare_app(app, kUsage, kFooter);
    RequestOptions request;
    request.add_to(app);
    std::string png, width_text, height_text, step_text, region_text, range_text;
    const std::string g = "Figure";
    app.add_option("--png", png, "the PNG image to write (required)")->type_name("OUT.png")->group(g);
    app.add_option("--region", region_text,
                   "latitudes S to N, longitudes W to E (default -90,90,-180,180); E may exceed 180, e.g. "
                   "-90,90,0,360 puts the date line in the middle (longitudes are sampled as -180 to 180)")
        ->type_name("S,N,W,E")->group(g);
    app.add_option("--width", width_text, "raster columns (default: 2 per degree, at least 360)")
        ->type_name("W")->group(g);
    app.add_option("--height", height_text, "raster rows (default: keeps degrees square)")->type_name("H")->group(g);
    app.add_option("--step", step_text, "raster spacing in degrees, instead of --width/--height")
        ->type_name("DEG")->group(g);
    app.add_option("--range", range_text,
                   "colour range (default: the range of the flag-0 values); values beyond it are drawn in "
                   "the end colours and marked by triangles on the colour bar")
        ->type_name("MIN,MAX")->group(g);
    bool coastlines = true, graticule = true;
    app.add_flag("!--no-coastlines", coastlines, "draw no coastlines")->group(g);
    app.add_flag("!--no-graticule", graticule, "draw no latitude/longitude lines (the ticks stay)")->group(g);
    if (const int code = parse_command_line(app, argc, argv); code >= 0) return code;

    const Request req = request.finish();
    int width = 0, height = 0;
    double step = 0;
    double south = -90, north = 90, west = -180, east = 180;
    bool fixed_range = false;
    float range_lo = 0, range_hi = 0;
    if (!width_text.empty()) width = static_cast<int>(parse_int(width_text, "--width", 2, kMaxSide));
    if (!height_text.empty()) height = static_cast<int>(parse_int(height_text, "--height", 2, kMaxSide));
    if (!step_text.empty()) {
        step = parse_float(step_text, "--step");
        if (!(step > 0)) throw UsageError("--step must be positive");
    }
    if (!region_text.empty()) {
        const auto p = split4(region_text);
        if (p.size() != 4) throw UsageError("--region: expected S,N,W,E");
        south = parse_float(p[0], "--region south");
        north = parse_float(p[1], "--region north");
        west = parse_float(p[2], "--region west");
        east = parse_float(p[3], "--region east");
        if (south < -90 || north > 90 || !(south < north))
            throw UsageError("--region: latitudes must satisfy -90 <= S < N <= 90");
        if (!(west < east) || east - west > 360 || west < -360 || east > 540)
            throw UsageError("--region: longitudes must satisfy W < E <= W + 360");
    }
    if (!range_text.empty()) {
        const auto p = split4(range_text);
        if (p.size() != 2) throw UsageError("--range: expected MIN,MAX");
        range_lo = parse_float(p[0], "--range min");
        range_hi = parse_float(p[1], "--range max");
        if (!(range_lo < range_hi)) throw UsageError("--range: MIN must be below MAX");
        fixed_range = true;
    }
    if (png.empty()) throw UsageError("--png OUT.png is required");
    {
        std::string ext = std::filesystem::path(png).extension().string();
        for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext != ".png")
            throw UsageError("--png " + png + ": the figure is written as PNG; give a name ending in .png");
    }
    if (step > 0 && (width || height)) throw UsageError("give --step or --width/--height, not both");
    const double dlon = east - west, dlat = north - south;
    if (step > 0) {
        width = static_cast<int>(std::ceil(dlon / step - 1e-9));
        height = static_cast<int>(std::ceil(dlat / step - 1e-9));
    } else {
        // By default two raster columns per degree, and at least kMinSide on the
        // longer side, so that a small region is drawn at a readable size.
        if (!width && !height) {
            const double per_degree = std::max(2.0, kMinSide / std::max(dlon, dlat));
            width = static_cast<int>(std::lround(dlon * per_degree));
            height = static_cast<int>(std::lround(dlat * per_degree));
            if (width > kMaxSide || height > kMaxSide) {
                const double shrink = static_cast<double>(kMaxSide) / std::max(width, height);
                width = std::max(2, static_cast<int>(width * shrink));
                height = std::max(2, static_cast<int>(height * shrink));
            }
        }
        if (!width) width = static_cast<int>(std::lround(height * dlon / dlat));
        if (!height) height = static_cast<int>(std::lround(width * dlat / dlon));
    }
    if (width < 2 || height < 2 || width > kMaxSide || height > kMaxSide)
        throw UsageError("the raster of " + std::to_string(width) + " x " + std::to_string(height) +
                         " is outside 2 to " + std::to_string(kMaxSide) + " per side");

    // Pixel centres, north row first; longitudes brought into -180 .. 180.
    std::vector<float> lat, lon;
    lat.reserve(static_cast<std::size_t>(width) * height);
    lon.reserve(lat.capacity());
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) {
            double x = west + (i + 0.5) * dlon / width;
            while (x > 180) x -= 360;
            while (x < -180) x += 360;
            lat.push_back(static_cast<float>(north - (j + 0.5) * dlat / height));
            lon.push_back(static_cast<float>(x));
        }
    check_request_files(req, "map");
    Samples s;
    if (!sample_points(req, lat, lon, s)) return kExitFailed;

    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    std::size_t flagged = 0;
    for (std::size_t k = 0; k < lat.size(); ++k) {
        if (s.flag[k] != 0) {
            ++flagged;
            continue;
        }
        if (!std::isfinite(s.value[k])) continue;
        lo = std::min(lo, s.value[k]);
        hi = std::max(hi, s.value[k]);
    }
    const bool any = lo <= hi;
    const bool winds = req.parm == 0 || req.parm == 1;
    std::size_t below = 0, above = 0;
    if (fixed_range) {
        for (std::size_t k = 0; k < lat.size(); ++k) {
            if (s.flag[k] != 0 || !std::isfinite(s.value[k])) continue;
            below += s.value[k] < range_lo;
            above += s.value[k] > range_hi;
        }
        lo = range_lo;
        hi = range_hi;
    } else if (!any) {
        lo = winds ? -1.0f : 0.0f;
        hi = 1;
    } else if (winds) {
        // Winds: symmetric about zero, so that white is calm.
        const float m = std::max(std::fabs(lo), std::fabs(hi));
        lo = m > 0 ? -m : -1.0f;
        hi = m > 0 ? m : 1.0f;
    }
    const float span = hi > lo ? hi - lo : 1.0f;
    const bool centred = winds && lo < 0 && hi > 0;
    // The colour of a value: a diverging palette centred on zero for the winds,
    // a sequential one otherwise; beyond the range the end colours.
    auto colour_of = [&](float v) {
        if (centred) return diverging(v < 0 ? 0.5f - 0.5f * v / lo : 0.5f + 0.5f * v / hi);
        return ramp((v - lo) / span);
    };

    const ParmInfo &p = kParms[req.parm];
    const MapLayout lay = layout_map(req, width, height, south, north, west, east);
    Canvas img(lay.canvas_w, lay.canvas_h, kWhite);
    for (std::size_t k = 0; k < lay.title.size(); ++k)
        img.text(kMargin, lay.title_y[k], lay.title[k], kBlack, k == 0 ? 2 : 1);
    img.frame(lay.map_x - 1, lay.map_y - 1, width + 2, height + 2, kFrame);
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) {
            const std::size_t k = static_cast<std::size_t>(j) * width + i;
            const Rgb c = s.flag[k] == 1 ? kMissing : s.flag[k] != 0 ? kNoValue : colour_of(s.value[k]);
            img.set(lay.map_x + i, lay.map_y + j, c);
        }

    // Pixel of a longitude (any turn of 360 degrees) and a latitude.
    auto px = [&](double x) { return lay.map_x + static_cast<int>(std::floor((x - west) / dlon * width)); };
    auto py = [&](double y) { return lay.map_y + static_cast<int>(std::floor((north - y) / dlat * height)); };
    std::string coast_note;
    if (coastlines) {
        const std::string file = coastline_file();
        if (file.empty()) {
            std::fprintf(stderr, "getanc map: no coastlines: the shoreline package gmt-gshhg-low is not installed\n");
            coast_note = "no coastlines (gmt-gshhg-low not installed)";
        } else {
            std::vector<Polyline> lines;
            try {
                lines = read_coastlines(file);
            } catch (const std::exception &e) {
                throw Failure(std::string("coastlines: ") + e.what());
            }
            for (const Polyline &l : lines)
                for (double shift : {-720.0, -360.0, 0.0, 360.0}) {
                    for (std::size_t k = 1; k < l.lon.size(); ++k)
                        img.line(px(l.lon[k - 1] + shift), py(l.lat[k - 1]), px(l.lon[k] + shift), py(l.lat[k]),
                                 kCoast, lay.map_x, lay.map_y, width, height);
                }
            coast_note = "coastlines from " + file;
        }
    }
    // Graticule lines inside the frame, labelled outside it: latitudes on the
    // left, longitudes below.
    for (double y = std::ceil(south / lay.lat_step) * lay.lat_step; y <= north + 1e-9; y += lay.lat_step) {
        const int row = std::min(py(y), lay.map_y + height - 1);
        if (graticule && y > south + 1e-9 && y < north - 1e-9)
            for (int i = 0; i < width; ++i) img.set(lay.map_x + i, row, kGraticule);
        const std::string t = lat_label(y);
        img.fill(lay.map_x - 4, row, 3, 1, kFrame);
        img.text(lay.map_x - 6 - Canvas::text_width(t), std::clamp(row - 3, lay.map_y - 3, lay.map_y + height - 4), t,
                 kBlack);
    }
    int last_label_end = -1000;
    for (double x = std::ceil(west / lay.lon_step) * lay.lon_step; x <= east + 1e-9; x += lay.lon_step) {
        const int col = std::min(px(x), lay.map_x + width - 1);
        if (graticule && x > west + 1e-9 && x < east - 1e-9)
            for (int j = 0; j < height; ++j) img.set(col, lay.map_y + j, kGraticule);
        img.fill(col, lay.map_y + height + 1, 1, 3, kFrame);
        const std::string t = lon_label(x);
        const int tx = col - Canvas::text_width(t) / 2;
        if (tx > last_label_end + 4) {
            img.text(tx, lay.map_y + height + 5, t, kBlack);
            last_label_end = tx + Canvas::text_width(t);
        }
    }

    // The colour bar, with a triangle at each end beyond which values were clipped.
    const int bar_x = lay.bar_x, bar_w = lay.bar_w, bar_y = lay.bar_y;
    for (int i = 0; i < bar_w; ++i)
        img.fill(bar_x + i, bar_y, 1, kBarHeight, colour_of(lo + span * static_cast<float>(i) / static_cast<float>(bar_w - 1)));
    img.frame(bar_x - 1, bar_y - 1, bar_w + 2, kBarHeight + 2, kFrame);
    if (below > 0)
        img.triangle(bar_x - 2, bar_y - 1, bar_x - 2, bar_y + kBarHeight, bar_x - 2 - kTriangle, bar_y + kBarHeight / 2,
                     colour_of(lo));
    if (above > 0)
        img.triangle(bar_x + bar_w + 1, bar_y - 1, bar_x + bar_w + 1, bar_y + kBarHeight,
                     bar_x + bar_w + 1 + kTriangle, bar_y + kBarHeight / 2, colour_of(hi));
    const std::string lo_text = value_text(lo, p.decimals), hi_text = value_text(hi, p.decimals) + " " + p.unit,
                      mid_text = centred ? std::string("0") : value_text(lo + span / 2, p.decimals);
    const int label_y = bar_y + kBarHeight + 4;
    img.text(bar_x, label_y, lo_text, kBlack);
    img.text(bar_x + bar_w - Canvas::text_width(hi_text), label_y, hi_text, kBlack);
    const int mid_pos = centred ? bar_x + static_cast<int>((0 - lo) / span * (bar_w - 1)) : bar_x + bar_w / 2;
    const int mid_x = mid_pos - Canvas::text_width(mid_text) / 2;
    if (mid_x > bar_x + Canvas::text_width(lo_text) + 6 &&
        mid_x + Canvas::text_width(mid_text) + 6 < bar_x + bar_w - Canvas::text_width(hi_text))
        img.text(mid_x, label_y, mid_text, kBlack);
    const int legend_y = label_y + 7 + 6;
    img.fill(kMargin, legend_y, 12, 7, kMissing);
    img.text(kMargin + 16, legend_y, kLegend, kBlack);
    OutputFile out(png);
    try {
        img.write_png(out.stream());
    } catch (const std::exception &e) {
        out.give_up(e.what());
    }
    out.commit();
    std::printf("wrote %s: %d x %d pixels, raster %d x %d, %s %s to %s %s%s, %zu of %zu points with flag 1",
                png.c_str(), lay.canvas_w, lay.canvas_h, width, height, p.name, value_text(lo, p.decimals).c_str(),
                value_text(hi, p.decimals).c_str(), p.unit, fixed_range ? " (fixed)" : "", flagged, lat.size());
    if (fixed_range) std::printf(", %zu below and %zu above the range", below, above);
    std::printf("; map at x %d, y %d; colour bar at x %d to %d, y %d to %d", lay.map_x, lay.map_y, bar_x,
                bar_x + bar_w - 1, bar_y, bar_y + kBarHeight - 1);
    if (!coast_note.empty()) std::printf("; %s", coast_note.c_str());
    std::printf("\n");
    return kExitOk;
}

}  // namespace cli
