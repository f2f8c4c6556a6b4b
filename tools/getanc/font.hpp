// A tiny 5 x 7 bitmap font: digits, capital letters (lower case is drawn as
// upper case) and the punctuation that numbers, dates and units need.
#pragma once

#include <cstdint>

namespace cli {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
inline constexpr int kGlyphAdvance = 6;  // one blank column between glyphs

// Seven rows, top first; bit 4 is the leftmost column. Unknown characters give '?'.
const uint8_t *glyph(char c);

}  // namespace cli
