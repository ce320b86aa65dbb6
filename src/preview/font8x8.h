// The preview screen's 8 x 8 bitmap font: the printable ASCII characters 32 (space) to 126 ('~').
#pragma once

#include <array>
#include <cstdint>

namespace pcebg {

constexpr int32_t kFirstGlyph = 32;
constexpr int32_t kGlyphCount = 95;

// One byte per pixel row from the top; bit 7 is the leftmost pixel.
using Glyph = std::array<uint8_t, 8>;

// The glyph of a character; characters outside 32..126 get the glyph of '?'.
const Glyph& GlyphOf(char c);

}  // namespace pcebg
