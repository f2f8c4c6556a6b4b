#include "png_image.hpp"

#include <png.h>

#include <cstring>
#include <stdexcept>

#include "font.hpp"

namespace cli {

Canvas::Canvas(int width, int height, Rgb background) : w_(width), h_(height) {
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
    fill(x, y + h - 1, w, 1, c);
    fill(x, y, 1, h, c);
    fill(x + w - 1, y, 1, h, c);
}

int Canvas::text_width(const std::string &s) {
    return s.empty() ? 0 : static_cast<int>(s.size()) * kGlyphAdvance - 1;
}

int Canvas::text(int x, int y, const std::string &s, Rgb c) {
    for (std::size_t k = 0; k < s.size(); ++k) {
        const uint8_t *rows = glyph(s[k]);
        const int gx = x + static_cast<int>(k) * kGlyphAdvance;
        for (int r = 0; r < kGlyphHeight; ++r)
            for (int col = 0; col < kGlyphWidth; ++col)
                if (rows[r] & (1u << (kGlyphWidth - 1 - col))) set(gx + col, y + r, c);
    }
    return text_width(s);
}

void Canvas::write_png(const std::string &path) const {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w_);
    image.height = static_cast<png_uint_32>(h_);
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, path.c_str(), 0, px_.data(), 0, nullptr)) {
        const std::string msg = image.message;
        png_image_free(&image);
        throw std::runtime_error("cannot write " + path + ": " + msg);
    }
}

}  // namespace cli
