// The sprite sheet cut into frames, and the frames that repeat an earlier one or its mirror.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "run/messages.h"

namespace pcebg {

// The hardware's pattern: 16 x 16 pixels of 4 bit planes, 128 bytes.
constexpr int32_t kPatternSide = 16;
constexpr int32_t kPatternBytes = 128;
// Frames are whole patterns, up to 256 x 256 pixels.
constexpr int32_t kLargestFrameSide = 256;
// A sheet pixel whose alpha is below this is transparent.
constexpr int32_t kOpaqueAlpha = 128;
// The sprite palettes: 16 of 16 entries, entry 0 transparent, so 15 colours each.
constexpr int32_t kSpritePalettes = 16;
constexpr int32_t kSpriteEntries = 16;
constexpr int32_t kSpritePaletteColours = kSpriteEntries - 1;

// A pixel of a frame that shows nothing.
constexpr uint32_t kTransparentPixel = 0xFFFFFFFFu;

using SheetColour = std::array<uint8_t, 3>;  // red, green, blue

struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
  constexpr int32_t Pixels() const { return width * height; }
  constexpr bool operator==(const FrameSize&) const = default;
};

// A sheet as read: RGBA pixels, or an indexed sheet's indices and the colours they name. Rows
// top first.
struct SheetPixels {
  int32_t width = 0;
  int32_t height = 0;
  std::span<const uint8_t> rgba;         // 4 bytes a pixel: red, green, blue, alpha
  std::span<const uint8_t> indices;      // an indexed sheet: one index a pixel
  std::span<const SheetColour> colours;  // an indexed sheet: the colour of each index
  bool Indexed() const { return rgba.empty(); }
};

// A frame's pixels, top row first: kTransparentPixel, or an opaque pixel's colour 0xRRGGBB, or on
// an indexed sheet its index 16 p + e (e never 0: the hardware shows entry 0 transparent).
using FramePixels = std::vector<uint32_t>;

struct SheetFrames {
  FrameSize size;
  int32_t columns = 0;  // frames in a sheet row
  int32_t rows = 0;
  bool indexed = false;
  std::vector<SheetColour> colours;  // an indexed sheet's colours
  std::vector<FramePixels> frames;   // in sheet order: left to right, top to bottom
};

// A frame that repeats frame `source` (itself when it is the first of its kind), mirrored.
struct FrameCopy {
  int32_t source = 0;
  bool flipX = false;
  bool flipY = false;
};

// Refuses a frame side that is no multiple of 16 from 16 to 256.
[[nodiscard]] RunFailure CheckFrameSize(FrameSize size);

// Cuts the sheet into frames of `size`; refuses a bad frame size and a sheet that is no whole
// number of frames.
[[nodiscard]] RunFailure CutSheet(const SheetPixels& sheet, FrameSize size, SheetFrames& frames);

// For every frame, the earliest frame that it equals as it is, mirrored in X, in Y or in both
// (tried in that order).
std::vector<FrameCopy> FindFrameCopies(const SheetFrames& frames);

// A width x height picture read mirrored: the pixel that shows at (x, y) when it is flipped.
template <typename Pixel>
struct MirroredPixels {
  std::span<const Pixel> pixels;
  int32_t width = 0;
  int32_t height = 0;
  bool flipX = false;
  bool flipY = false;

  Pixel At(int32_t x, int32_t y) const {
    const int32_t column = flipX ? width - 1 - x : x;
    const int32_t row = flipY ? height - 1 - y : y;
    return pixels[static_cast<size_t>(row * width + column)];
  }
  // True when the picture mirrored is `other`, a picture of the same size.
  bool Shows(std::span<const Pixel> other) const;
};
extern template struct MirroredPixels<uint8_t>;
extern template struct MirroredPixels<uint32_t>;

// A hash of a picture that its mirrors share, for finding repeats.
uint64_t MirrorFreeHash(std::span<const uint8_t> pixels, int32_t width, int32_t height);
uint64_t MirrorFreeHash(std::span<const uint32_t> pixels, int32_t width, int32_t height);

}  // namespace pcebg
