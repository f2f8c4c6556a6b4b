/*
 * Keeps an image as packed RGB bytes in memory, draws simple shapes and bitmap text into it, and
 * encodes it as PNG on request. Drawing ends in set, which drops pixels outside the canvas, so a
 * shape may overhang an edge. frame and text are built from fill, while line and triangle call set
 * themselves. There is no blending: a later pixel replaces an earlier one.
 */
#include "png_image.hpp"

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "font.hpp"

namespace cli {

Canvas::Canvas(int width, int height, Rgb background) : w_(width), h_(height) {
    // Must come before the resize: a negative size cast to size_t would turn into a huge one.
    if (width <= 0 || height <= 0) throw std::runtime_error("empty image");
    px_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (std::size_t k = 0; k < px_.size(); k += 3) {
        px_[k] = background.r;
        px_[k + 1] = background.g;
        px_[k + 2] = background.b;
    }
}

void Canvas::set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    // Rows are stored top to bottom without padding, three bytes a pixel. On a canvas 10 wide,
    // pixel (2, 1) starts at byte (1 * 10 + 2) * 3 = 36. The casts come first so that the product
    // is not computed in int.
    uint8_t *p = &px_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w_) + static_cast<std::size_t>(x)) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

void Canvas::fill(int x, int y, int w, int h, Rgb c) {
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) set(i, j, c);
}

void Canvas::frame(int x, int y, int w, int h, Rgb c) {
    fill(x, y, w, 1, c);
    // The -1 keeps the outline inside the rectangle: with y = 2 and h = 4 the last row is 5.
    fill(x, y + h - 1, w, 1, c);
    fill(x, y, 1, h, c);
    fill(x + w - 1, y, 1, h, c);
}

int Canvas::text_width(const std::string &s, int scale) {
    // Leaves out the one-column gap after the last glyph. With an advance of 6, two characters at
    // scale 2 would take (2 * 6 - 1) * 2 = 22 pixels.
    return s.empty() ? 0 : (static_cast<int>(s.size()) * kGlyphAdvance - 1) * scale;
}

int Canvas::text_height(int scale) { return kGlyphHeight * scale; }

int Canvas::text(int x, int y, const std::string &s, Rgb c, int scale) {
    for (std::size_t k = 0; k < s.size(); ++k) {
        const uint8_t *rows = glyph(s[k]);
        const int gx = x + static_cast<int>(k) * kGlyphAdvance * scale;
        // The leftmost column is the highest of the kGlyphWidth low bits of a row. Each set bit
        // becomes a square of scale by scale pixels.
        for (int r = 0; r < kGlyphHeight; ++r)
            for (int col = 0; col < kGlyphWidth; ++col)
                if (rows[r] & (1u << (kGlyphWidth - 1 - col))) fill(gx + col * scale, y + r * scale, scale, scale, c);
    }
    return text_width(s, scale);
}

void Canvas::line(int x0, int y0, int x1, int y1, Rgb c, int cx, int cy, int cw, int ch) {
    // Bresenham, every pixel tested against the clip rectangle.
    const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    // Lines far outside the clip rectangle are skipped whole.
    if (std::max(x0, x1) < cx || std::min(x0, x1) >= cx + cw || std::max(y0, y1) < cy || std::min(y0, y1) >= cy + ch)
        return;
    // dy is held negative, so err sums both step costs. From (0, 0) to (3, 1), dx = 3, dy = -1 and
    // err starts at 2; the pixels are (0, 0), (1, 0), (2, 1) and (3, 1).
    int err = dx + dy;
    for (;;) {
        if (x0 >= cx && x0 < cx + cw && y0 >= cy && y0 < cy + ch) set(x0, y0, c);
        // Tested after drawing, so the end point is included and a line of zero length still gives
        // one pixel.
        if (x0 == x1 && y0 == y1) break;
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

void Canvas::triangle(int x0, int y0, int x1, int y1, int x2, int y2, Rgb c) {
    const int lo_x = std::min({x0, x1, x2}), hi_x = std::max({x0, x1, x2});
    const int lo_y = std::min({y0, y1, y2}), hi_y = std::max({y0, y1, y2});
    auto edge = [](int ax, int ay, int bx, int by, int px, int py) {
        return static_cast<long>(bx - ax) * (py - ay) - static_cast<long>(by - ay) * (px - ax);
    };
    for (int y = lo_y; y <= hi_y; ++y)
        for (int x = lo_x; x <= hi_x; ++x) {
            const long a = edge(x0, y0, x1, y1, x, y), b = edge(x1, y1, x2, y2, x, y), d = edge(x2, y2, x0, y0, x, y);
            // The three values share a sign inside the triangle, and which sign depends on the
            // order of the corners, so both are accepted. Zero counts as inside, which draws the
            // edges too.
            if ((a >= 0 && b >= 0 && d >= 0) || (a <= 0 && b <= 0 && d <= 0)) set(x, y, c);
        }
}

Rgb Canvas::get(int x, int y) const {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return {0, 0, 0};
    const uint8_t *p = &px_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w_) + static_cast<std::size_t>(x)) * 3];
    return {p[0], p[1], p[2]};
}

void Canvas::write_png(std::FILE *out) const {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w_);
    image.height = static_cast<png_uint_32>(h_);
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that rows follow each other without padding, as px_ holds
    // them.
    if (!png_image_write_to_stdio(&image, out, 0, px_.data(), 0, nullptr)) {
        const std::string msg = image.message;
        png_image_free(&image);
        throw std::runtime_error(msg);
    }
}

}  // namespace cli
