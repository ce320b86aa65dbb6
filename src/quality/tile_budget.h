// --max-tiles: the quality reductions keep at most a given number of distinct tiles. Tiles of
// the full result are dropped, those whose cells lose least first, until the budget is met; the
// kept tiles are picked again among those and tiles made for their cells (--quality,
// --dither=ordered) or dithered again for the blurred picture of all the cells that take them
// (--dither); every cell takes the kept tile that shows it best in its own palette (with a
// dither, the one nearest its colour plus the error that its neighbours carried to it).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "quality/quality_stages.h"
#include "quality/tile_looks.h"
#include "readers/picture_file.h"
#include "reduction/conversion_types.h"
#include "results/result_layout.h"

namespace pcebg::quality {

// Leaves the indices as they are when their distinct tiles (and the blank tile, where the layout
// asks for it and none of them is) number at most the budget; else gives every cell one of at
// most `budget` tiles, in its own palette, chosen for how the picture looks: mapped to the
// nearest (kQuality, kOrderedDither) or diffusing the error from cell to cell (kDither).
void KeepTilesWithinBudget(const Picture& picture, const ShownPalettes& shown,
                           const CellGroups& groups, const HardwareColours& hardware,
                           Reduction reduction, int32_t budget, bool blankTile,
                           CellIndices& indices);

}  // namespace pcebg::quality
