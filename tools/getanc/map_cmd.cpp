// getanc map: one request sampled on a regular latitude/longitude raster and
// drawn with Cairo as a PNG, SVG or PDF figure: the field in colour, the
// missing patches in grey, coastlines, a graticule with labelled ticks, a colour
// bar and a title; text is laid out by Pango.
#include <CLI/CLI.hpp>
#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "coastline.hpp"
#include "commands.hpp"
#include "file_checks.hpp"
#include "getanc.h"
#include "library_call.hpp"
#include "options.hpp"
#include "output_file.hpp"

namespace cli {

namespace {

const char *const kUsage =
    "Usage: getanc map --parm P --file1 F --date DATE [OPTIONS] [--png OUT.png] [--svg OUT.svg] [--pdf OUT.pdf]";

const char *const kDescription =
    "Samples the request at the centres of a regular latitude/longitude raster and\n"
    "draws a figure: the field in colour, points whose four grid corners were all\n"
    "missing (flag 1, the parameter's default used) in grey, coastlines, a graticule\n"
    "with labelled ticks, a colour bar with the value range and a title naming the\n"
    "parameter, the time and the files. The figure is written as PNG, SVG and/or PDF\n"
    "(at least one of --png, --svg, --pdf; the same figure in each, its size in pixels\n"
    "for PNG and in points for SVG and PDF). Each file appears at its name only when\n"
    "complete. Seams at the date line show where the two sides differ.";

const char *const kFooter =
    "Examples:\n"
    "  getanc map --parm press --file1 clim.hdf --date 2004-200 --png press.png\n"
    "  getanc map --parm press --file1 clim.hdf --date 2004-200 --region 20,65,170,-170 \\\n"
    "      --png pacific.png --pdf pacific.pdf\n"
    "\n"
    "Exit codes: 0 done, 1 the request or a file failed, 2 a usage error.";

// Sizes and gaps are in figure units: a pixel in the PNG, a point in the SVG and PDF. lay_out and
// draw both read these constants, so a change here moves the measured box and the drawing
// together.
constexpr int kMargin = 10;
constexpr int kBarHeight = 14;
constexpr int kTriangle = 10;  // how far a clipping triangle reaches beyond the bar
// Applies only when none of --width, --height and --step is given.
constexpr int kMinSide = 600;  // the default raster's longer side at least
constexpr int kMaxSide = 4096;
constexpr double kTitleSize = 15, kTextSize = 11;  // font sizes in pixels
const char *const kFont = "DejaVu Sans";
// lay_out measures this string to set the canvas width and draw prints it, so a longer legend
// widens the figure by itself.
const char *const kLegend = "grey: all 4 corners missing, default used (flag 1)";

// One colour, 8 bits a channel; it is divided by 255 where Cairo wants fractions and packed into a
// word where pixels are written.
struct Rgb {
    uint8_t r, g, b;
};
const Rgb kWhite{255, 255, 255}, kBlack{0, 0, 0}, kFrame{60, 60, 60};
const Rgb kMissing{150, 150, 150};  // flag 1: the parameter's default took the corners' place
const Rgb kNoValue{0, 0, 0};        // flag -1
const Rgb kCoast{20, 20, 20}, kGraticule{120, 120, 120};

// The colour at t in [0, 1] (NaN and below 0 as 0, above 1 as 1) of a ramp
// through evenly spaced stops, each channel linear between two stops.
template <int N>
Rgb along_stops(const Rgb (&stops)[N], float t) {
    // Two stops at least, because the blend reads both stops[k] and stops[k + 1].
    static_assert(N >= 2);
    constexpr int n = N;
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // up at 0.
    if (!(t > 0.0f)) t = 0.0f;
    if (t > 1.0f) t = 1.0f;
    const float x = t * (n - 1);
    // The cap keeps k + 1 inside the array at t = 1: with nine stops x is 8, k is held at 7 and f
    // becomes 1, which gives the last stop exactly.
    const int k = std::min(static_cast<int>(x), n - 2);
    const float f = x - static_cast<float>(k);
    // The channels are promoted to int before the subtraction, so a falling channel gives a
    // negative difference rather than wrapping. Halfway from 68 to 71 is 69.5, rounded to 70.
    auto mix = [&](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a + (b - a) * f)); };
    return {mix(stops[k].r, stops[k + 1].r), mix(stops[k].g, stops[k + 1].g), mix(stops[k].b, stops[k + 1].b)};
}

// Viridis-like colour ramp, t in [0, 1].
Rgb ramp(float t) {
    // Nine stops, so neighbours are 1/8 of the range apart; stops may be added or removed without
    // touching along_stops, which takes the count from the array.
    static const Rgb kStops[] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},
                                 {44, 113, 142}, {33, 144, 141}, {39, 173, 129},
                                 {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};
    return along_stops(kStops, t);
}

// Blue - white - red, t in [0, 1], white at 0.5.
Rgb diverging(float t) {
    // The stop count must stay odd with white in the middle: at t = 0.5 x is 4, which is the fifth
    // of these nine. run_map relies on this to show zero wind as white.
    static const Rgb kStops[] = {{33, 102, 172},  {67, 147, 195},  {146, 197, 222}, {209, 229, 240},
                                 {247, 247, 247}, {253, 219, 199}, {244, 165, 130}, {214, 96, 77},
                                 {178, 24, 43}};
    return along_stops(kStops, t);
}

// Splits at every comma and keeps empty pieces: "1,,2" gives three and an empty string gives one.
// The callers' checks on the number of pieces therefore catch a missing or extra comma, and an
// empty piece goes on to the number parser.
std::vector<std::string> split_commas(const std::string &s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto p = s.find(',', start);
        // The last piece has no comma after it and runs to the end of the string.
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// Fixed-point text with the parameter's own number of decimals; a small negative value keeps its
// sign, so -0.04 at one decimal reads "-0.0".
std::string value_text(float v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A tick spacing that gives at most six intervals over `span` degrees.
double tick_step(double span) {
    // The steps ascend, so the first that fits is the finest allowed: a span of 180 gives 30
    // (exactly six intervals), 360 gives 60, and 20 gives 5.
    for (double s : {0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 20.0, 30.0, 45.0, 60.0, 90.0})
        if (span / s <= 6.0) return s;
    // Reached only for spans above 540 degrees; regions here span 360 at most.
    return 90.0;
}

// The number without its sign, which the callers express as a hemisphere letter. %g drops trailing
// zeros: 30 gives "30" and 62.5 gives "62.5".
std::string degrees(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", std::fabs(v));
    return buf;
}

// The equator takes no letter; the tolerance treats a tick a rounding error away from zero as
// zero.
std::string lat_label(double y) {
    if (std::fabs(y) < 1e-9) return "0°";
    return degrees(y) + (y > 0 ? "°N" : "°S");
}

// Brings a longitude of any turn into the half-open range above -180 up to 180 before naming it:
// 190 becomes -170 and reads 170°W, while -180 and 540 both become 180 and read "180°" with no
// letter.
std::string lon_label(double x) {
    double v = std::fmod(x, 360.0);
    if (v > 180.0) v -= 360.0;
    if (v <= -180.0) v += 360.0;
    if (std::fabs(v) < 1e-9) return "0°";
    if (std::fabs(v - 180.0) < 1e-9) return "180°";
    return degrees(v) + (v > 0 ? "°E" : "°W");
}

std::string base_name(const std::string &path) { return std::filesystem::path(path).filename().string(); }

// The extension with its dot, in lower case, so that MAP.PNG matches ".png"; a name without an
// extension gives an empty string. The cast to unsigned char is needed because tolower is
// undefined for negative char values.
std::string lower_extension(const std::string &path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The region's longitudes from --region's W and E: a region across the date
// line may be written with W > E (170,-170), and is then taken as W to E + 360,
// so that the sampled longitudes run on across 180. W and E may be any finite
// longitudes: a region beyond -360 to 540 is moved by whole turns to start
// within -180 to 180, as the library moves points.
std::pair<double, double> region_longitudes(double west, double east) {
    // 170,-170 becomes 170 to 190, a region 20 degrees wide.
    double e = west > east ? east + 360 : east;
    // Rejects equal ends and NaN as well as reversed ones. A whole turn such as -180,180 passes;
    // 400,10 becomes 400 to 370 and is refused.
    if (!(west < e) || e - west > 360) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g,%g", west, east);
        throw UsageError(std::string("--region: longitudes W,E ") + buf +
                         " must satisfy W < E <= W + 360; a region across the "
                         "date line may be written W > E (170,-170 is 170 E to 170 W)");
    }
    // Both ends move by the same number of turns, so the width is kept: for 700,710 the turns are
    // floor(880 / 360) * 360 = 720, giving -20 to -10. The range left alone, -360 to 540, goes
    // together with the fixed list of shifts draw tries for coastlines; widening one means
    // checking the other.
    if (west < -360 || e > 540) {
        const double turns = std::floor((west + 180.0) / 360.0) * 360.0;
        west -= turns;
        e -= turns;
    }
    return {west, e};
}

// One deleter for all the C handles, with the overload picked by pointer type. A Pango layout is a
// GObject and is released by dropping a reference; the others have their own destroy or free
// calls.
struct CairoDeleter {
    void operator()(cairo_t *c) const { cairo_destroy(c); }
    void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
    void operator()(cairo_font_options_t *o) const { cairo_font_options_destroy(o); }
    void operator()(PangoFontDescription *d) const { pango_font_description_free(d); }
    void operator()(PangoLayout *l) const { g_object_unref(l); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;

// Text in one font through Pango, the same size on every surface: metrics are
// not hinted, so that a layout measured once fits the PNG, SVG and PDF alike.
class Text {
public:
    // Keeps cr without owning it, so the context must outlive this object. The layout's font
    // options, font and size are set once here, and the later calls change only its text.
    Text(cairo_t *cr, double size, bool bold) : cr_(cr), layout_(pango_cairo_create_layout(cr)) {
        std::unique_ptr<cairo_font_options_t, CairoDeleter> opts(cairo_font_options_create());
        cairo_font_options_set_hint_metrics(opts.get(), CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(opts.get(), CAIRO_HINT_STYLE_SLIGHT);
        cairo_font_options_set_antialias(opts.get(), CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(pango_layout_get_context(layout_.get()), opts.get());
        std::unique_ptr<PangoFontDescription, CairoDeleter> font(pango_font_description_from_string(kFont));
        // An absolute size is in device units, not scaled by the font resolution, which keeps text
        // the same size whatever surface is behind cr. Pango counts in 1/PANGO_SCALE of a unit.
        pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
        if (bold) pango_font_description_set_weight(font.get(), PANGO_WEIGHT_BOLD);
        pango_layout_set_font_description(layout_.get(), font.get());
        // Pango must be told that the context's font options were changed after the layout was
        // made, or the layout may go on using what it worked out before.
        pango_layout_context_changed(layout_.get());
    }
    // Width and height of s in pixels.
    std::pair<double, double> size(const std::string &s) {
        // Leaves s in the layout, which draw depends on. The length is in bytes, so the two-byte
        // degree sign in UTF-8 is counted correctly.
        pango_layout_set_text(layout_.get(), s.c_str(), static_cast<int>(s.size()));
        PangoRectangle logical;
        // The logical box, not the ink: it covers the full line height and any spaces, so lines of
        // one font stack evenly whatever letters they hold.
        pango_layout_get_extents(layout_.get(), nullptr, &logical);
        return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
    }
    double width(const std::string &s) { return size(s).first; }
    // Line height from a sample with a degree sign, capitals and descenders, standing in for the
    // labels whose text is not known yet. Like size, it replaces the layout's text.
    double height() { return size("0°Nghp").second; }
    // Draws s with its box's left edge at x + ax * width (ax 0 left, 0.5 centred,
    // 1 right-aligned) and its top at y + ay * height.
    void draw(double x, double y, const std::string &s, Rgb c, double ax = 0, double ay = 0) {
        // Besides measuring, this call puts s into the layout that is shown below; without it the
        // previous text would be drawn.
        const auto [w, h] = size(s);
        cairo_set_source_rgb(cr_, c.r / 255.0, c.g / 255.0, c.b / 255.0);
        cairo_move_to(cr_, x - ax * w, y - ay * h);
        // Brings the layout in line with the context's current transformation and target before it
        // is shown.
        pango_cairo_update_layout(cr_, layout_.get());
        pango_cairo_show_layout(cr_, layout_.get());
        // Drops the current point set by the move above, so that the caller's next path starts
        // empty.
        cairo_new_path(cr_);
    }

private:
    // Borrowed; owned by the function that created the context.
    cairo_t *cr_;
    std::unique_ptr<PangoLayout, CairoDeleter> layout_;
};

void set_colour(cairo_t *cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

// An RGB image of w x h pixels filled by colour(i, j).
template <class F>
SurfacePtr raster_image(int w, int h, F colour) {
    // Calls colour once for each pixel, top row first and left to right within a row. The caller
    // owns the image, and its pixels are complete on return.
    SurfacePtr img(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
    if (cairo_surface_status(img.get()) != CAIRO_STATUS_SUCCESS) throw Failure("the figure: out of memory");
    // Cairo requires a flush before the pixels are touched directly and a mark_dirty afterwards,
    // so that it neither holds pending drawing nor uses a stale copy.
    cairo_surface_flush(img.get());
    unsigned char *data = cairo_image_surface_get_data(img.get());
    // The row length in bytes as Cairo chose it; rows are stepped by this and not by 4 * w, which
    // it may exceed.
    const int stride = cairo_image_surface_get_stride(img.get());
    for (int j = 0; j < h; ++j) {
        auto *row = reinterpret_cast<uint32_t *>(data + static_cast<std::ptrdiff_t>(j) * stride);
        for (int i = 0; i < w; ++i) {
            const Rgb c = colour(i, j);
            // RGB24 keeps each pixel in a 32-bit word of native byte order with red in bits 16 to
            // 23 and the top byte unused; writing whole words makes the byte order of the machine
            // irrelevant.
            row[i] = (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | uint32_t{c.b};
        }
    }
    cairo_surface_mark_dirty(img.get());
    return img;
}

// Paints img at (x, y) scaled by (sx, sy), each image pixel a sharp block.
void paint_image(cairo_t *cr, cairo_surface_t *img, double x, double y, double sx, double sy) {
    // The shift and scale last only until the restore, so later drawing is again in figure units.
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, sx, sy);
    cairo_set_source_surface(cr, img, 0, 0);
    // The filter belongs to the source pattern made by the line above, so it has to be set after
    // it. Without it Cairo would blend neighbouring samples, and a flagged grey cell would smear
    // into valid colours.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, 0, 0, cairo_image_surface_get_width(img), cairo_image_surface_get_height(img));
    cairo_fill(cr);
    cairo_restore(cr);
}

// Everything the figure shows, in its own coordinates (one unit a PNG pixel, an
// SVG or PDF point).
struct Figure {
    // Filled in steps by run_map: the title, region and raster size first, then the positions by
    // lay_out, then the images, colours and labels. The bar image has to wait for lay_out because
    // its width is bar_w. After that render only reads the figure, so one figure serves several
    // formats.
    std::vector<std::string> title;
    double south = 0, north = 0, west = 0, east = 0;
    int width = 0, height = 0;  // raster
    // Set by lay_out in whole units, so that the raster's cells fall exactly on PNG pixels.
    int map_x = 0, map_y = 0, bar_x = 0, bar_y = 0, bar_w = 0, canvas_w = 0, canvas_h = 0;
    double lat_step = 0, lon_step = 0;
    SurfacePtr field, bar;
    bool below = false, above = false;  // triangles at the bar's ends
    Rgb lo_colour{}, hi_colour{};
    std::string lo_text, mid_text, hi_text;
    double mid_at = 0.5;  // where mid_text stands along the bar
    // Borrowed: the list must live until the last render. Null means that no coastlines are drawn.
    const std::vector<Polyline> *coast = nullptr;
    bool graticule = true;

    // Linear in longitude across the region: with map_x 60, width 720 and a region of -180 to 180,
    // longitude 0 falls at 420. Longitudes outside the region give positions outside the map,
    // which draw clips. East must differ from west.
    double x_of(double lon) const { return map_x + (lon - west) / (east - west) * width; }
    // Measured from the north edge, since y grows downwards.
    double y_of(double lat) const { return map_y + (north - lat) / (north - south) * height; }
};

// Places the title, the map, the tick labels, the colour bar and the legend.
void lay_out(Figure &f) {
    // A one-pixel surface used only to measure text; the real canvas cannot exist yet because its
    // size depends on the result.
    SurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
    CairoPtr cr(cairo_create(scratch.get()));
    Text title(cr.get(), kTitleSize, true), text(cr.get(), kTextSize, false);
    double y = kMargin, text_w = 0;
    // These line heights and gaps must match the title loop in draw, or the title would run into
    // the map.
    for (std::size_t k = 0; k < f.title.size(); ++k) {
        Text &t = k == 0 ? title : text;
        const auto [w, h] = t.size(f.title[k]);
        y += h + (k == 0 ? 3 : 1);
        text_w = std::max(text_w, w);
    }
    // Stored in the figure so that graticule, ticks and labels all use one step.
    f.lat_step = tick_step(f.north - f.south);
    f.lon_step = tick_step(f.east - f.west);
    const double th = text.height();
    // A sample of the widest latitude label, plus room for the tick and the gap: draw ends the
    // label 7 units left of the map.
    f.map_x = kMargin + static_cast<int>(std::ceil(text.width("88.5°S"))) + 8;
    f.map_y = static_cast<int>(std::ceil(y + th / 2));
    // A narrow map still gets a colour bar as if it were 240 wide, so that its value labels have
    // room: bar_w is then 240 - 24 = 216. This also keeps bar_w - 1, a divisor in run_map, well
    // above zero.
    const int shown_w = std::max(f.width, 240);
    f.bar_w = shown_w - 2 * (kTriangle + 2);
    f.bar_x = f.map_x + kTriangle + 2;
    // Below the map come 6 units down to the longitude labels, one line of text, and a gap of 10
    // before the bar.
    f.bar_y = f.map_y + f.height + 6 + static_cast<int>(std::ceil(th)) + 10;
    // 18 is the grey swatch (14) and the gap after it, as drawn at the end of draw.
    const double legend_end = kMargin + 18 + text.width(kLegend);
    // A longitude label centred on the map's right edge reaches half its width beyond it.
    const double label_half = text.width("170°W") / 2;
    // The widest of three things sets the canvas: the map or bar with that overhanging label, the
    // longest title line, and the legend.
    f.canvas_w = static_cast<int>(std::ceil(std::max({f.map_x + shown_w + label_half + 2, kMargin + text_w + kMargin,
                                                      legend_end + kMargin})));
    // Mirrors the end of draw: 5 units below the bar, the line of values, 6 units, the legend line
    // and the margin.
    f.canvas_h = f.bar_y + kBarHeight + 5 + 2 * static_cast<int>(std::ceil(th)) + 6 + kMargin;
}

// Paints from back to front onto any Cairo surface: background, title, field, coastlines and
// graticule clipped to the map, then the frame, ticks, colour bar and legend around it. It changes
// nothing in the figure, and errors stay in the context for render to check.
void draw(cairo_t *cr, const Figure &f) {
    Text title(cr, kTitleSize, true), text(cr, kTextSize, false);
    const double th = text.height();
    set_colour(cr, kWhite);
    cairo_paint(cr);
    double y = kMargin;
    for (std::size_t k = 0; k < f.title.size(); ++k) {
        Text &t = k == 0 ? title : text;
        t.draw(kMargin, y, f.title[k], kBlack);
        y += t.size(f.title[k]).second + (k == 0 ? 3 : 1);
    }

    paint_image(cr, f.field.get(), f.map_x, f.map_y, 1, 1);
    const double x0 = f.map_x, y0 = f.map_y, x1 = f.map_x + f.width, y1 = f.map_y + f.height;
    // The clip lets coastlines run past the map's edge without being drawn over the margins. It
    // must be undone before the frame and ticks, which lie outside it.
    cairo_save(cr);
    cairo_rectangle(cr, x0, y0, f.width, f.height);
    cairo_clip(cr);
    // Coastlines: each shore in every turn of 360 degrees that meets the region.
    if (f.coast) {
        cairo_set_line_width(cr, 0.9);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        set_colour(cr, kCoast);
        for (const Polyline &l : *f.coast) {
            // An empty shore has no minimum to dereference and no first point to start from.
            if (l.lon.empty()) continue;
            const auto [lon_lo, lon_hi] = std::minmax_element(l.lon.begin(), l.lon.end());
            const auto [lat_lo, lat_hi] = std::minmax_element(l.lat.begin(), l.lat.end());
            if (*lat_hi < f.south || *lat_lo > f.north) continue;
            // For a region of 170 to 190, a shore at -175 is found with the shift of 360, at 185.
            // A map a full turn wide can show parts of the same shore under two shifts, so the
            // loop does not stop at the first match.
            for (double shift : {-720.0, -360.0, 0.0, 360.0}) {
                if (*lon_hi + shift < f.west || *lon_lo + shift > f.east) continue;
                // Points closer than a quarter unit to the last one drawn are
                // left out: invisible, but they would swell SVG and PDF files.
                double px = f.x_of(l.lon[0] + shift), py = f.y_of(l.lat[0]);
                cairo_move_to(cr, px, py);
                for (std::size_t k = 1; k < l.lon.size(); ++k) {
                    const double x = f.x_of(l.lon[k] + shift), y = f.y_of(l.lat[k]);
                    // The distance is taken from the last point drawn, not the last point read, so
                    // small steps add up until one is drawn. The final point is kept whatever its
                    // distance, so that a shore ends where its data end.
                    if (k + 1 < l.lon.size() && std::fabs(x - px) < 0.25 && std::fabs(y - py) < 0.25) continue;
                    cairo_line_to(cr, x, y);
                    px = x;
                    py = y;
                }
            }
        }
        // All shores form one path and are stroked together.
        cairo_stroke(cr);
    }
    // Graticule lines, each through the middle of the pixel row or column its
    // latitude or longitude falls in, so that they stay one pixel wide.
    auto column = [&](double lon) { return std::min(std::floor(f.x_of(lon)), x1 - 1) + 0.5; };
    // The south edge itself maps to y1, one row below the raster; the minimum puts it in the last
    // row. With map_y 50 and 360 rows, it falls at 410 and is drawn at 409.5.
    auto row = [&](double lat) { return std::min(std::floor(f.y_of(lat)), y1 - 1) + 0.5; };
    if (f.graticule) {
        cairo_set_line_width(cr, 1);
        set_colour(cr, kGraticule);
        // Starts at the first multiple of the step at or above the south edge: 23 to 65 has a step
        // of 10 and starts at 30. Lines on the edges themselves are skipped, since the frame is
        // there.
        for (double lat = std::ceil(f.south / f.lat_step) * f.lat_step; lat <= f.north + 1e-9; lat += f.lat_step)
            if (lat > f.south + 1e-9 && lat < f.north - 1e-9) {
                cairo_move_to(cr, x0, row(lat));
                cairo_line_to(cr, x1, row(lat));
            }
        // Longitudes run on past 180 here, as the region does: 170 to 190 has lines at 175, 180
        // and 185.
        for (double lon = std::ceil(f.west / f.lon_step) * f.lon_step; lon <= f.east + 1e-9; lon += f.lon_step)
            if (lon > f.west + 1e-9 && lon < f.east - 1e-9) {
                cairo_move_to(cr, column(lon), y0);
                cairo_line_to(cr, column(lon), y1);
            }
        cairo_stroke(cr);
    }
    // Ends the clip.
    cairo_restore(cr);

    // The frame, ticks outside it and their labels: latitudes on the left,
    // longitudes below (a label that would touch the previous one is left out).
    cairo_set_line_width(cr, 1);
    set_colour(cr, kFrame);
    // Half a unit outside the raster, so that the one-unit line covers the ring of pixels around
    // the map and none of the samples.
    cairo_rectangle(cr, x0 - 0.5, y0 - 0.5, f.width + 1, f.height + 1);
    cairo_stroke(cr);
    // Unlike the graticule, the ticks include both edges, and they are drawn even when the
    // graticule is switched off.
    for (double lat = std::ceil(f.south / f.lat_step) * f.lat_step; lat <= f.north + 1e-9; lat += f.lat_step) {
        // The same rounding as the graticule, so that a tick meets its line.
        const double r = row(lat);
        set_colour(cr, kFrame);
        cairo_move_to(cr, x0 - 5, r);
        cairo_line_to(cr, x0 - 1, r);
        cairo_stroke(cr);
        // Labels at the map's top and bottom stay beside it (on a map lower than a
        // line of text, the top wins).
        const double label_y = std::max(std::min(r, y1 - th / 2 + 2), y0 + th / 2 - 2);
        // Right-aligned against the tick and centred on it vertically.
        text.draw(x0 - 7, label_y, lat_label(lat), kBlack, 1, 0.5);
    }
    // Far to the left, so that the first label has nothing to collide with.
    double last_label_end = -1e9;
    for (double lon = std::ceil(f.west / f.lon_step) * f.lon_step; lon <= f.east + 1e-9; lon += f.lon_step) {
        const double c = column(lon);
        set_colour(cr, kFrame);
        cairo_move_to(cr, c, y1 + 1);
        cairo_line_to(cr, c, y1 + 5);
        cairo_stroke(cr);
        const std::string t = lon_label(lon);
        const double w = text.width(t);
        // At least 6 units must separate two labels. A label left out does not move
        // last_label_end, so the next one is compared with the last label really drawn; every tick
        // keeps its mark.
        if (c - w / 2 > last_label_end + 6) {
            text.draw(c, y1 + 6, t, kBlack, 0.5);
            last_label_end = c + w / 2;
        }
    }

    // The colour bar, with a triangle at each end beyond which values were clipped.
    const double bx = f.bar_x, by = f.bar_y, bw = f.bar_w, bh = kBarHeight;
    // The bar image is a single row, stretched here to the bar's height.
    paint_image(cr, f.bar.get(), bx, by, 1, bh);
    auto triangle = [&](double base_x, double tip_x, Rgb c) {
        cairo_move_to(cr, base_x, by - 0.5);
        cairo_line_to(cr, tip_x, by + bh / 2);
        cairo_line_to(cr, base_x, by + bh + 0.5);
        cairo_close_path(cr);
        set_colour(cr, c);
        // The path is kept after the fill so that the same triangle can be outlined.
        cairo_fill_preserve(cr);
        set_colour(cr, kFrame);
        cairo_stroke(cr);
    };
    if (f.below) triangle(bx - 0.5, bx - 0.5 - kTriangle, f.lo_colour);
    if (f.above) triangle(bx + bw + 0.5, bx + bw + 0.5 + kTriangle, f.hi_colour);
    set_colour(cr, kFrame);
    cairo_rectangle(cr, bx - 0.5, by - 0.5, bw + 1, bh + 1);
    cairo_stroke(cr);
    const double label_y = by + bh + 5;
    // Turns the fraction into the middle of a pixel column: with bw 696 and mid_at 0.5,
    // round(347.5) is 348, so the tick stands at bx + 348.5.
    const double mid_x = bx + std::round(f.mid_at * (bw - 1)) + 0.5;
    const double lo_w = text.width(f.lo_text), hi_w = text.width(f.hi_text), mid_w = text.width(f.mid_text);
    // The middle value gives way, tick and label together, unless 6 units stay free on both sides
    // between it and the end labels.
    const bool show_mid = mid_x - mid_w / 2 > bx + lo_w + 6 && mid_x + mid_w / 2 + 6 < bx + bw - hi_w;
    for (double tx : {bx + 0.5, bx + bw - 0.5, mid_x}) {
        if (tx == mid_x && !show_mid) continue;
        set_colour(cr, kFrame);
        cairo_move_to(cr, tx, by + bh + 0.5);
        cairo_line_to(cr, tx, by + bh + 4);
        cairo_stroke(cr);
    }
    text.draw(bx, label_y, f.lo_text, kBlack);
    // Right-aligned at the bar's end, so the unit after the number extends inwards and not off the
    // canvas.
    text.draw(bx + bw, label_y, f.hi_text, kBlack, 1);
    if (show_mid) text.draw(mid_x, label_y, f.mid_text, kBlack, 0.5);

    const double legend_y = label_y + th + 6;
    set_colour(cr, kMissing);
    // A 14 by 9 swatch centred on the legend's line of text.
    cairo_rectangle(cr, kMargin, legend_y + th / 2 - 4.5, 14, 9);
    cairo_fill(cr);
    text.draw(kMargin + 18, legend_y, kLegend, kBlack);
}

// Cairo's write function: appends the bytes to an output's stream (a failed
// write's cause is kept by the output and named when it is committed).
cairo_status_t write_to(void *closure, const unsigned char *data, unsigned int length) {
    // The closure must be the OutputFile passed when the surface or PNG stream was set up. A short
    // write is returned as an error, which Cairo keeps as a status for render's checks to find.
    std::FILE *out = static_cast<OutputFile *>(closure)->stream();
    return std::fwrite(data, 1, length, out) == length ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// Gives the output up, naming the cause, when Cairo could not make the figure.
void check(OutputFile &out, cairo_status_t status) {
    if (status != CAIRO_STATUS_SUCCESS) out.give_up(cairo_status_to_string(status));
}

enum class Format { Png, Svg, Pdf };

// Draws the figure into out's temporary file in the given format.
void render(const Figure &f, Format format, OutputFile &out) {
    // The SVG and PDF surfaces keep a pointer to out and may write to it until they are finished,
    // so out has to outlive the surface; run_map holds it until the commit.
    SurfacePtr surface;
    switch (format) {
    case Format::Png:
        // Drawn in memory; its bytes reach the file only in the write_to_png_stream call below.
        surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, f.canvas_w, f.canvas_h));
        break;
    case Format::Svg:
        surface.reset(cairo_svg_surface_create_for_stream(&write_to, &out, f.canvas_w, f.canvas_h));
        break;
    case Format::Pdf:
        surface.reset(cairo_pdf_surface_create_for_stream(&write_to, &out, f.canvas_w, f.canvas_h));
        if (!f.title.empty()) cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, f.title[0].c_str());
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "getanc map");
        break;
    }
    // Cairo returns an error surface instead of null when creation fails, so the status is the
    // thing to test, before any drawing.
    check(out, cairo_surface_status(surface.get()));
    {
        // The block ends the context before the surface is written out and finished.
        CairoPtr cr(cairo_create(surface.get()));
        draw(cr.get(), f);
        check(out, cairo_status(cr.get()));
    }
    if (format == Format::Png) check(out, cairo_surface_write_to_png_stream(surface.get(), &write_to, &out));
    // SVG and PDF output is completed by finishing the surface, which can still call write_to. The
    // status is therefore read again afterwards; a check before this line alone would miss a
    // failure in the last bytes.
    cairo_surface_finish(surface.get());
    check(out, cairo_surface_status(surface.get()));
}

// One line for the parameter, one for the time and files, and for parameter 4 from near-real-time
// files a third on the ozone correction. lay_out and draw set the first line in the larger bold
// font, and render also uses it as the PDF's title.
std::vector<std::string> title_lines(const Request &req) {
    const ParmInfo &p = kParms[req.parm];
    int16_t month = 0, mday = 0;
    // The request holds a year and a day of the year; this fills in the month and the day of the
    // month for the title.
    gregor(req.day, req.year, &month, &mday);
    char when[64];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %s UTC", req.year, month, mday, time_text(req.msec).c_str());
    std::vector<std::string> t;
    t.push_back(std::string(p.name) + ", " + p.title + " (" + p.unit + ")");
    // The span's end is mentioned only when it falls on another day than the request. A
    // climatology names its one file, near-real-time data all three.
    t.push_back(std::string(when) + (req.end_day != req.day ? " (span ending on day " + std::to_string(req.end_day) + ")" : "") +
                ", " + (req.climatology() ? "climatology" : "near-real-time") + ": " +
                (req.climatology() ? base_name(req.file1)
                                   : base_name(req.file1) + ", " + base_name(req.file2) + ", " + base_name(req.file3)));
    if (req.parm == 4 && !req.climatology())
        t.push_back(req.ozone_correction.empty() ? "ozone not corrected"
                                                 : "ozone corrected with " + base_name(req.ozone_correction));
    return t;
}

}  // namespace

// Works in strict order: parse and check every option, sample the raster, choose the colour range,
// lay out and fill the figure, then write all the formats. No output file is opened until sampling
// has succeeded. Bad options leave as UsageError, which main turns into exit code 2; other
// exceptions become 1.
int run_map(int argc, char **argv) {
    CLI::App app{kDescription, "getanc map"};
    prepare_app(app, kUsage, kFooter);
    RequestOptions request;
    request.add_to(app);
    // Options are taken as text so that an empty string means "not given", and so that the parsers
    // below can name the option in their messages.
    std::string png, svg, pdf, width_text, height_text, step_text, region_text, range_text;
    const std::string g = "Figure";
    app.add_option("--png", png, "the figure as a PNG image")->type_name("OUT.png")->group(g);
    app.add_option("--svg", svg, "the figure as SVG")->type_name("OUT.svg")->group(g);
    app.add_option("--pdf", pdf, "the figure as PDF")->type_name("OUT.pdf")->group(g);
    app.add_option("--region", region_text,
                   "latitudes S to N, longitudes W to E (default -90,90,-180,180); a region across the date "
                   "line is written W > E, e.g. 20,65,170,-170 for 170 E to 170 W, or with E beyond 180 "
                   "(-90,90,0,360 puts the date line in the middle); longitudes are sampled as -180 to 180, and a "
                   "region moved by whole turns of 360 degrees gives the same figure")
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
    // The "!" makes each flag store false when it is given, hence the defaults of true.
    bool coastlines = true, graticule = true;
    app.add_flag("!--no-coastlines", coastlines, "draw no coastlines")->group(g);
    app.add_flag("!--no-graticule", graticule, "draw no latitude/longitude lines (the ticks stay)")->group(g);
    // A code of zero or more ends the command here; a negative one means go on.
    if (const int code = parse_command_line(app, argc, argv); code >= 0) return code;

    const Request req = request.finish();
    // Zero stands for "not given" in width, height and step; the parsers below refuse zero, so the
    // two cannot be confused.
    int width = 0, height = 0;
    double step = 0;
    double south = -90, north = 90, west = -180, east = 180;
    bool fixed_range = false;
    float range_lo = 0, range_hi = 0;
    if (!width_text.empty()) width = static_cast<int>(parse_int(width_text, "--width", 2, kMaxSide));
    if (!height_text.empty()) height = static_cast<int>(parse_int(height_text, "--height", 2, kMaxSide));
    if (!step_text.empty()) {
        step = parse_float(step_text, "--step");
        // The negated form refuses NaN along with zero and negative steps.
        if (!(step > 0)) throw UsageError("--step must be positive");
    }
    if (!region_text.empty()) {
        const auto p = split_commas(region_text);
        if (p.size() != 4) throw UsageError("--region: expected S,N,W,E");
        south = parse_float(p[0], "--region south");
        north = parse_float(p[1], "--region north");
        west = parse_float(p[2], "--region west");
        east = parse_float(p[3], "--region east");
        if (south < -90 || north > 90 || !(south < north))
            throw UsageError("--region: latitudes must satisfy -90 <= S < N <= 90");
        // From here on east is above west, possibly beyond 180, and the widths computed below are
        // positive.
        std::tie(west, east) = region_longitudes(west, east);
    }
    if (!range_text.empty()) {
        const auto p = split_commas(range_text);
        if (p.size() != 2) throw UsageError("--range: expected MIN,MAX");
        range_lo = parse_float(p[0], "--range min");
        range_hi = parse_float(p[1], "--range max");
        if (!(range_lo < range_hi)) throw UsageError("--range: MIN must be below MAX");
        fixed_range = true;
    }
    // path refers to one of the strings above, so an Output is good only within this call.
    struct Output {
        const std::string &path;
        Format format;
        const char *option, *ext, *name;
    };
    std::vector<Output> outputs;
    // This order also sets the order in which the figures are drawn, renamed and named in the
    // closing message.
    for (const Output &o : {Output{png, Format::Png, "--png", ".png", "PNG"}, Output{svg, Format::Svg, "--svg", ".svg", "SVG"},
                            Output{pdf, Format::Pdf, "--pdf", ".pdf", "PDF"}}) {
        if (o.path.empty()) continue;
        if (lower_extension(o.path) != o.ext)
            throw UsageError(std::string(o.option) + " " + o.path + ": the figure is written as " + o.name +
                             "; give a name ending in " + o.ext);
        outputs.push_back(o);
    }
    if (outputs.empty()) throw UsageError("give --png OUT.png, --svg OUT.svg or --pdf OUT.pdf");
    if (step > 0 && (width || height)) throw UsageError("give --step or --width/--height, not both");
    const double dlon = east - west, dlat = north - south;
    if (step > 0) {
        // Rounded up, so the real spacing is never coarser than asked beyond rounding: a step of 7
        // over 360 by 180 degrees gives 52 by 26, about 6.92 degrees each. The 1e-9 stops a
        // quotient a hair above a whole number from adding a column.
        width = static_cast<int>(std::ceil(dlon / step - 1e-9));
        height = static_cast<int>(std::ceil(dlat / step - 1e-9));
    } else {
        // By default two raster columns per degree, and at least kMinSide on the
        // longer side, so that a small region is drawn at a readable size.
        if (!width && !height) {
            // The whole globe gives max(2, 600 / 360) = 2 per degree, so 720 by 360. A region 20
            // degrees wide and 45 high gives 600 / 45 = 13.33, so 267 by 600.
            const double per_degree = std::max(2.0, kMinSide / std::max(dlon, dlat));
            width = static_cast<int>(std::lround(dlon * per_degree));
            height = static_cast<int>(std::lround(dlat * per_degree));
            if (width > kMaxSide || height > kMaxSide) {
                const double shrink = static_cast<double>(kMaxSide) / std::max(width, height);
                width = std::max(2, static_cast<int>(width * shrink));
                height = std::max(2, static_cast<int>(height * shrink));
            }
        }
        // With one side given, the other follows from the region's shape: --height 300 for the
        // whole globe gives a width of 600.
        if (!width) width = static_cast<int>(std::lround(height * dlon / dlat));
        if (!height) height = static_cast<int>(std::lround(width * dlat / dlon));
    }
    // Checked after all the ways of choosing a size, because a step or a derived side can fall
    // outside the limits that the parsers enforce on the given ones.
    if (width < 2 || height < 2 || width > kMaxSide || height > kMaxSide)
        throw UsageError("the raster of " + std::to_string(width) + " x " + std::to_string(height) +
                         " is outside 2 to " + std::to_string(kMaxSide) + " per side");

    // Pixel centres, north row first; longitudes brought into -180 .. 180.
    std::vector<float> lat, lon;
    lat.reserve(static_cast<std::size_t>(width) * height);
    lon.reserve(lat.capacity());
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) {
            // With 720 columns from -180 to 180 the first centre is -179.75. The sum is made in
            // double and narrowed to float only when stored. Points are stored row by row, so
            // point (i, j) is number j * width + i, which the field's colours rely on below.
            double x = west + (i + 0.5) * dlon / width;
            while (x > 180) x -= 360;
            while (x < -180) x += 360;
            lat.push_back(static_cast<float>(north - (j + 0.5) * dlat / height));
            lon.push_back(static_cast<float>(x));
        }
    check_request_files(req, "map");
    Samples s;
    // The request failed: return before any output file exists.
    if (!sample_points(req, lat, lon, s)) return kExitFailed;

    // Started the wrong way round, so that lo stays above hi when no point has a usable value.
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    std::size_t flagged = 0;
    for (std::size_t k = 0; k < lat.size(); ++k) {
        if (s.flag[k] != 0) {
            ++flagged;
            continue;
        }
        // A value that is not finite would spoil the automatic range even though its flag is 0.
        if (!std::isfinite(s.value[k])) continue;
        lo = std::min(lo, s.value[k]);
        hi = std::max(hi, s.value[k]);
    }
    const bool any = lo <= hi;
    const bool winds = req.parm == 0 || req.parm == 1;
    std::size_t below = 0, above = 0;
    if (fixed_range) {
        // Counts only valid points strictly outside the range; a value equal to an end is inside
        // it.
        for (std::size_t k = 0; k < lat.size(); ++k) {
            if (s.flag[k] != 0 || !std::isfinite(s.value[k])) continue;
            below += s.value[k] < range_lo;
            above += s.value[k] > range_hi;
        }
        lo = range_lo;
        hi = range_hi;
    } else if (!any) {
        // With no valid value the bar still needs some range to be drawn with.
        lo = winds ? -1.0f : 0.0f;
        hi = 1;
    } else if (winds) {
        // Winds: symmetric about zero, so that white is calm.
        const float m = std::max(std::fabs(lo), std::fabs(hi));
        // Winds from -8 to 12 get the range -12 to 12. If every wind is zero, -1 to 1 keeps the
        // range from being empty.
        lo = m > 0 ? -m : -1.0f;
        hi = m > 0 ? m : 1.0f;
    }
    const float span = hi > lo ? hi - lo : 1.0f;
    // A fixed range for winds that does not straddle zero, such as 5,20, has no calm point to
    // centre on and uses the sequential ramp.
    const bool centred = winds && lo < 0 && hi > 0;
    // The colour of a value: a diverging palette centred on zero for the winds,
    // a sequential one otherwise; beyond the range the end colours.
    auto colour_of = [&](float v) {
        // Each side is scaled by its own end, so zero is white even for a lopsided fixed range:
        // with -5,20 a wind of 10 gives 0.75 and -2.5 gives 0.25.
        if (centred) return diverging(v < 0 ? 0.5f - 0.5f * v / lo : 0.5f + 0.5f * v / hi);
        return ramp((v - lo) / span);
    };

    const ParmInfo &p = kParms[req.parm];
    Figure fig;
    fig.title = title_lines(req);
    fig.south = south;
    fig.north = north;
    fig.west = west;
    fig.east = east;
    fig.width = width;
    fig.height = height;
    fig.graticule = graticule;
    // Needs the title, region and raster size set above, and must run before the bar image, which
    // takes its width from here.
    lay_out(fig);
    fig.field = raster_image(width, height, [&](int i, int j) {
        const std::size_t k = static_cast<std::size_t>(j) * width + i;
        // Flags are looked at before the value, so a flagged point never shows a colour of the
        // scale.
        return s.flag[k] == 1 ? kMissing : s.flag[k] != 0 ? kNoValue : colour_of(s.value[k]);
    });
    fig.bar = raster_image(fig.bar_w, 1, [&](int i, int) {
        // The first column is exactly lo and the last is hi, through the same function as the
        // field, so bar and map cannot disagree.
        return colour_of(lo + span * static_cast<float>(i) / static_cast<float>(fig.bar_w - 1));
    });
    // Nonzero only with a fixed range; an automatic one covers all the valid values.
    fig.below = below > 0;
    fig.above = above > 0;
    fig.lo_colour = colour_of(lo);
    fig.hi_colour = colour_of(hi);
    fig.lo_text = value_text(lo, p.decimals);
    fig.hi_text = value_text(hi, p.decimals) + " " + p.unit;
    fig.mid_text = centred ? std::string("0") : value_text(lo + span / 2, p.decimals);
    // For a range of -5 to 20 zero stands at 5 / 25 = 0.2 of the bar, where the diverging palette
    // is white.
    fig.mid_at = centred ? (0 - lo) / span : 0.5;

    std::string coast_note;
    std::vector<Polyline> lines;
    if (coastlines) {
        // A shoreline file that is not found costs only the coastlines and is noted in the output;
        // one that is found but cannot be read fails the command.
        const std::string file = coastline_file();
        if (file.empty()) {
            std::fprintf(stderr, "getanc map: no coastlines: the shoreline package gmt-gshhg-low is not installed\n");
            coast_note = "no coastlines (gmt-gshhg-low not installed)";
        } else {
            try {
                lines = read_coastlines(file);
            } catch (const std::exception &e) {
                throw Failure(std::string("coastlines: ") + e.what());
            }
            // Points at the local list, which outlives every render below.
            fig.coast = &lines;
            coast_note = "coastlines from " + file;
        }
    }

    // Every figure is drawn into its temporary file first; only when all are
    // complete are they renamed onto their names.
    std::vector<std::unique_ptr<OutputFile>> files;
    std::string names;
    for (const Output &o : outputs) {
        files.push_back(std::make_unique<OutputFile>(o.path));
        render(fig, o.format, *files.back());
        names += (names.empty() ? "" : " and ") + o.path;
    }
    for (auto &f : files) f->commit();

    // Reached only after every output has been committed, so the line reports finished files. The
    // positions are whole units with the last column and row included, hence the - 1 at the bar's
    // ends.
    std::printf("wrote %s: %d x %d pixels, raster %d x %d, %s %s to %s %s%s, %zu of %zu points with flag 1",
                names.c_str(), fig.canvas_w, fig.canvas_h, width, height, p.name, value_text(lo, p.decimals).c_str(),
                value_text(hi, p.decimals).c_str(), p.unit, fixed_range ? " (fixed)" : "", flagged, lat.size());
    if (fixed_range) std::printf(", %zu below and %zu above the range", below, above);
    std::printf("; map at x %d, y %d; colour bar at x %d to %d, y %d to %d", fig.map_x, fig.map_y, fig.bar_x,
                fig.bar_x + fig.bar_w - 1, fig.bar_y, fig.bar_y + kBarHeight - 1);
    if (!coast_note.empty()) std::printf("; %s", coast_note.c_str());
    std::printf("\n");
    return kExitOk;
}

}  // namespace cli
