// The last step of --max-tiles (tile_budget.h): the kept tiles' pixels changed one at a time to
// the entry that shows the whole picture best once the eye has blurred it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "quality/quality_stages.h"
#include "quality/tile_looks.h"

namespace pcebg::quality {

// Changes the entries of the tiles that the cells take (tileOf) while that brings the picture
// that they show, blurred by a Gaussian of sigma 1 pixel, nearer `targets` blurred the same way
// (squared distances in the working space, summed over the pixels). A pixel of a tile changes
// every cell that takes the tile, each in its own palette.
void DitherKeptTiles(PictureSize size, const std::vector<Planes<kCellPixels>>& targets,
                     const std::vector<int32_t>& tileOf, const CellGroups& groups,
                     const TileLooks& looks,
                     std::vector<std::array<uint8_t, kCellPixels>>& patterns);

}  // namespace pcebg::quality
