// The metasprite cover: a frame's opaque pixels shown by few hardware sprites, few of them on any
// scan line, with the wholly transparent parts of the frame left out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sprites/sprite_sheet.h"

namespace pcebg {

// The hardware sprite sizes: 16 or 32 pixels wide, 16, 32 or 64 tall, fewest patterns first.
struct SpriteShape {
  int32_t width = 0;
  int32_t height = 0;
  constexpr int32_t Patterns() const { return (width / kPatternSide) * (height / kPatternSide); }
};
constexpr std::array<SpriteShape, 6> kSpriteShapes = {
    {{16, 16}, {32, 16}, {16, 32}, {32, 32}, {16, 64}, {32, 64}}};

// A hardware sprite's place: its top-left pixel relative to the frame's, and its size. It may
// reach out of the frame; the pixels there are transparent.
struct SpritePlace {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = kPatternSide;
  int32_t height = kPatternSide;
  constexpr bool Holds(int32_t px, int32_t py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

struct FrameCover {
  std::vector<SpritePlace> sprites;
  std::vector<int16_t> owner;  // the sprite that shows each frame pixel, -1 for none
};

// What a pixel of a frame needs: kNoClass for a transparent pixel, else the palette it must be
// shown with (one class for all where any palette will do).
constexpr int16_t kNoClass = -1;

// A 16 x 16 part of the frame whose pixels need two palettes: its top-left pixel and the two.
struct MixedPart {
  int32_t x = 0;
  int32_t y = 0;
  int32_t first = 0;
  int32_t second = 0;
};

// Covers the frame's pixels of a class by sprites; each sprite shows pixels of one class only.
// Returns false, with the part, when every way of cutting the frame into 16 x 16 parts that it
// tries has a part of two classes.
[[nodiscard]] bool CoverFrame(std::span<const int16_t> classes, FrameSize size, FrameCover& cover,
                              MixedPart& mixed);

// The most sprites that share one scan line.
int32_t MostSpritesOnALine(std::span<const SpritePlace> sprites);

// The patterns that the sprites take.
int32_t PatternsOf(std::span<const SpritePlace> sprites);

}  // namespace pcebg
