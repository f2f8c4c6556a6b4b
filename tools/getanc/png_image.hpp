// An RGB canvas with rectangles and bitmap text, written as PNG through libpng.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

struct Rgb {
    uint8_t r, g, b;
};

class Canvas {
public:
    Canvas(int width, int height, Rgb background);
    int width() const { return w_; }
    int height() const { return h_; }
    void set(int x, int y, Rgb c);  // ignores pixels outside the canvas
    void fill(int x, int y, int w, int h, Rgb c);
    void frame(int x, int y, int w, int h, Rgb c);  // one-pixel outline
    // Draws text with its top-left corner at (x, y), each font pixel `scale`
    // pixels wide; returns its width in pixels.
    int text(int x, int y, const std::string &s, Rgb c, int scale = 1);
    static int text_width(const std::string &s, int scale = 1);
    static int text_height(int scale = 1);
    // A one-pixel line from (x0, y0) to (x1, y1), drawn only inside the clip
    // rectangle (cx, cy, cw, ch).
    void line(int x0, int y0, int x1, int y1, Rgb c, int cx, int cy, int cw, int ch);
    // A filled triangle.
    void triangle(int x0, int y0, int x1, int y1, int x2, int y2, Rgb c);
    Rgb get(int x, int y) const;
    // Throws std::runtime_error with libpng's message on failure.
    // Writes the PNG to out; throws runtime_error with libpng's message.
    void write_png(std::FILE *out) const;

private:
    int w_, h_;
    std::vector<uint8_t> px_;
};

}  // namespace cli
