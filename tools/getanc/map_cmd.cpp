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
#include "file_checks.hpp"
#include "library_call.hpp"
#include "options.hpp"
#include "png_image.hpp"

namespace cli {

namespace {

const char *const kUsage =
    "Usage: getanc map --parm P --file1 F [--file2 F --file3 F] --date YYYY-DDD\n"
    "                  [--time HH:MM:SS] --png OUT.png [--width W] [--height H]\n"
    "                  [--step DEG] [--region S,N,W,E] [--range MIN,MAX]";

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
constexpr int kMaxSide = 4096;
const Rgb kWhite{255, 255, 255}, kBlack{0, 0, 0}, kFrame{60, 60, 60};
const Rgb kMissing{150, 150, 150};  // flag 1: the parameter's default took the corners' place
const Rgb kNoValue{0, 0, 0};        // flag -1

// Viridis-like colour ramp, t in [0, 1].
Rgb ramp(float t) {
    static const Rgb kStops[] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},
                                 {44, 113, 142}, {33, 144, 141}, {39, 173, 129},
                                 {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};
    constexpr int n = sizeof(kStops) / sizeof(kStops[0]);
    if (!(t > 0.0f)) t = 0.0f;
    if (t > 1.0f) t = 1.0f;
    const float x = t * (n - 1);
    const int k = std::min(static_cast<int>(x), n - 2);
    const float f = x - static_cast<float>(k);
    auto mix = [&](uint8_t a, uint8_t b) {
        return static_cast<uint8_t>(std::lround(a + (b - a) * f));
    };
    return {mix(kStops[k].r, kStops[k + 1].r), mix(kStops[k].g, kStops[k + 1].g),
            mix(kStops[k].b, kStops[k + 1].b)};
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
        if (!width && !height) width = static_cast<int>(std::lround(dlon * 2));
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
    if (fixed_range) {
        lo = range_lo;
        hi = range_hi;
    } else if (!any) {
        lo = 0;
        hi = 1;
    }
    const float span = hi > lo ? hi - lo : 1.0f;

    const ParmInfo &p = kParms[req.parm];
    char title[256];
    std::snprintf(title, sizeof title, "%s (%s)  %04d-%03d %s  %s", p.name, p.unit, req.year, req.day,
                  time_text(req.msec).c_str(), req.climatology() ? "climatology" : "near-real-time");
    const std::string legend = "grey: all 4 corners missing, default used (flag 1)";
    const int content = std::max({width, Canvas::text_width(title), Canvas::text_width(legend) + 16, 240});
    const int cw = content + 2 * kMargin;
    const int map_y = kMargin + 7 + 6;
    const int bar_y = map_y + height + 10;
    const int label_y = bar_y + 12 + 4;
    const int legend_y = label_y + 7 + 6;
    const int ch = legend_y + 7 + kMargin;

    Canvas img(cw, ch, kWhite);
    img.text(kMargin, kMargin, title, kBlack);
    img.frame(kMargin - 1, map_y - 1, width + 2, height + 2, kFrame);
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) {
            const std::size_t k = static_cast<std::size_t>(j) * width + i;
            const Rgb c = s.flag[k] == 1 ? kMissing
                          : s.flag[k] != 0 ? kNoValue
                                           : ramp((s.value[k] - lo) / span);
            img.set(kMargin + i, map_y + j, c);
        }
    for (int i = 0; i < content; ++i) img.fill(kMargin + i, bar_y, 1, 12, ramp(static_cast<float>(i) / (content - 1)));
    img.frame(kMargin - 1, bar_y - 1, content + 2, 14, kFrame);
    const std::string lo_text = value_text(lo, p.decimals), hi_text = value_text(hi, p.decimals),
                      mid_text = value_text(lo + span / 2, p.decimals);
    img.text(kMargin, label_y, lo_text, kBlack);
    img.text(kMargin + content - Canvas::text_width(hi_text), label_y, hi_text, kBlack);
    const int mid_x = kMargin + content / 2 - Canvas::text_width(mid_text) / 2;
    if (mid_x > kMargin + Canvas::text_width(lo_text) + 6 &&
        mid_x + Canvas::text_width(mid_text) + 6 < kMargin + content - Canvas::text_width(hi_text))
        img.text(mid_x, label_y, mid_text, kBlack);
    img.fill(kMargin, legend_y, 12, 7, kMissing);
    img.text(kMargin + 16, legend_y, legend, kBlack);
    try {
        img.write_png(png);
    } catch (const std::exception &e) {
        throw Failure(e.what());
    }
    std::printf("wrote %s: %d x %d pixels, raster %d x %d, %s %s to %s %s%s, %zu of %zu points with flag 1\n",
                png.c_str(), cw, ch, width, height, p.name, value_text(lo, p.decimals).c_str(),
                value_text(hi, p.decimals).c_str(), p.unit, fixed_range ? " (fixed)" : "", flagged, lat.size());
    return kExitOk;
}

}  // namespace cli
