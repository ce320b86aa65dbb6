// Quality colour reduction: per-Region palettes fitted to the original 24-bit pixels around one
// shared colour 0, each pixel given its nearest entry or an ordered dither between two entries.
#pragma once

#include <cstdint>

#include "conversion_types.h"
#include "picture_file.h"

namespace pcebg {

// The region pass of --quality and --dither, in place of RunRegionPass: chooses colour 0 and
// the 16 palettes from the picture's own pixels, prints the background line and the 16 palette
// size lines, and writes PaletteFile (slot 3) and RawTileFile (slot 4) in region order. Leaves
// colour 0 and the number of pixels shown with index 0 in state.
[[nodiscard]] RunFailure RunQualityRegionPass(const Picture& picture, RunState& state, bool dither);

}  // namespace pcebg
