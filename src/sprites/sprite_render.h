// The frames as the console shows them: spr.pat, spr.pal and spr.tab read back into frames (for
// --reverse, and for --render of a conversion), and the frames drawn on a grid.
#pragma once

#include <cstdint>
#include <vector>

#include "run/messages.h"
#include "sprites/sprite_patterns.h"
#include "sprites/sprite_sheet.h"

namespace pcebg {

// For failures: spr.pat is file 1, spr.pal 2 and spr.tab 3.
constexpr int32_t kSpritePatternFile = 1;
constexpr int32_t kSpritePaletteFile = 2;
constexpr int32_t kSpriteTableFile = 3;

// Every frame of spr.tab as the hardware shows it, frame size `layout.frame`: each pixel
// kTransparentPixel or the colour shown, 0xRRGGBB. An entry earlier in a frame is in front of a
// later one, as in the SATB; what falls outside the frame is cut off. Refuses files of a size
// that no conversion writes and entries that name a pattern or palette the files lack.
[[nodiscard]] RunFailure DecodeSpriteFiles(const SpriteFiles& files, const SpriteLayout& layout,
                                           std::vector<FramePixels>& frames);

// The frames side by side, `columns` to a row, in sheet order: 3 bytes a pixel (red, green,
// blue), transparent pixels and the cells after the last frame in the backdrop colour.
struct SpriteGrid {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgb;
};
SpriteGrid RenderSpriteFrames(const std::vector<FramePixels>& frames, FrameSize size,
                              int32_t columns, SheetColour backdrop);

}  // namespace pcebg
