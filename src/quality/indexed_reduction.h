// The reduction of --indexed: an indexed picture keeps its own palettes and indices. Index 16 p
// + e of the picture is entry e of palette p, and each 8 x 8 cell takes one palette.
#pragma once

#include "readers/picture_file.h"
#include "reduction/conversion_types.h"
#include "run/run.h"

namespace pcebg {

// Checks, before any file is written, that --indexed can convert the picture: it needs a picture
// with its own palette whose every cell takes entries 1-15 of one palette only.
[[nodiscard]] RunFailure CheckIndexedPicture(const Picture& picture);

// The region pass of --indexed, in place of RunRegionPass. Palette p is the picture's colours
// 16 p to 16 p + 15, each channel at its nearest hardware level, with colour 0 of palette 0 in
// entry 0 of every palette (the hardware shows that colour for entry 0 of any palette). Prints
// the background line (colour 0 and the pixels of entry 0) and one palette size line for each
// palette (the entries that its pixels use, entry 0 counted); writes PaletteFile (slot 3) and
// RawTileFile (slot 4) from the picture's entries, and gives every map cell its palette in
// state.cellPalettes. Says on standard error when a colour was not a console colour.
[[nodiscard]] RunFailure RunIndexedRegionPass(Run& run, const Picture& picture);

}  // namespace pcebg
