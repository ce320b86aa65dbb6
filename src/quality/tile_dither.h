// The last step of --max-tiles (tile_budget.h): the kept tiles' pixels changed one at a time to
// the entry that shows the whole picture best once the eye has blurred it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quality/quality_stages.h"
#include "quality/tile_looks.h"

namespace pcebg::quality {

// The blurred error of the cells' picture, convolved once more with the blur (tile_dither.cpp),
// over the picture and a border of kDitherReach pixels: l, a and b of a pixel in the first three
// lanes.
constexpr int32_t kDitherReach = 3;
struct DitherField {
  int32_t stride = 0;
  std::vector<FloatLanes> at;
  std::vector<uint8_t> stale;  // 1 where the field has changed since the pixel was looked at
  size_t Of(int32_t x, int32_t y) const {
    return static_cast<size_t>((y + kDitherReach) * stride + x + kDitherReach);
  }
};

// Changes the entries of the tiles that the cells take (tileOf) while that brings the picture
// that they show, blurred by a Gaussian of sigma 1 pixel, nearer `targets` blurred the same way
// (squared distances in the working space, summed over the pixels). A pixel of a tile changes
// every cell that takes the tile, each in its own palette. Without `before`, the field is made
// for tileOf and every pixel is weighed; with `before`, the tiles that the cells took when the
// field was left, the field is moved to tileOf, and only the pixels where it has changed since
// they were last weighed (and those of the cells that took another tile) are weighed again.
void DitherKeptTiles(PictureSize size, const std::vector<Planes<kCellPixels>>& targets,
                     const std::vector<int32_t>& tileOf, std::span<const int32_t> before,
                     const CellGroups& groups, const TileLooks& looks,
                     std::vector<std::array<uint8_t, kCellPixels>>& patterns, DitherField& field);

}  // namespace pcebg::quality
