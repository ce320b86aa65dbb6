// The colour reduction of --quality, --dither and --dither=ordered: palettes fitted to how the
// picture looks, each 8 x 8 cell shown with whichever palette shows it best.
#pragma once

#include <cstdint>
#include <optional>

#include "quality/quality_stages.h"
#include "readers/picture_file.h"
#include "reduction/conversion_types.h"
#include "results/result_layout.h"
#include "run/run.h"

namespace pcebg {

// The region pass of the quality reductions, in place of RunRegionPass: chooses colour 0, the
// layout's palettes and the palette of every cell from the picture's own pixels, prints the
// background line (colour 0 and the number of pixels shown with index 0) and a palette size line
// for each palette (its entries), writes PaletteFile (slot 3) and RawTileFile (slot 4, Region by
// Region for a 352 x 224 picture, else in map order; each cell's record in its own palette's
// indices), and leaves colour 0 and the cells' palettes (numbered from the layout's first one) in
// state. With maxTiles (--max-tiles) the cells take at most that many distinct tiles
// (tile_budget.h); with colourZero (--colour-zero) colour 0 is that colour.
[[nodiscard]] RunFailure RunQualityRegionPass(Run& run, const Picture& picture, Reduction reduction,
                                              const ResultLayout& layout,
                                              std::optional<int32_t> maxTiles = std::nullopt,
                                              std::optional<ColourCode> colourZero = std::nullopt);

namespace quality {

// The palettes compacted to the entries that pixels use, and the entries that each has.
struct CompactPalettes {
  std::array<RegionPalette, kPalettes> palettes{};
  std::array<int32_t, kPalettes> sizes{};
};

// Keeps the entries that pixels use, by use descending behind entry 0 (the lowest ColourCode on
// a tie), renumbers the pixels and fills the rest of each palette with colour 0.
CompactPalettes Compact(const PaletteChoice& choice, CellIndices& indices);

// The palettes and the palette of every cell, fitted to the picture's points (a dither measures
// the cells on the choice axes).
PaletteChoice FitToPoints(PictureRows& picture, bool dithered, int32_t count,
                          const HardwareColours& hardware, std::optional<ColourCode> colourZero);

// The palettes of a picture and the palette of every cell: the picture's own colours where
// `count` palettes hold them exactly (`exact`), else fitted to its points for the mode.
struct ChosenPalettes {
  PaletteChoice choice;
  bool exact = false;
};
ChosenPalettes ChoosePalettes(PictureRows& picture, Reduction reduction, int32_t count,
                              const HardwareColours& hardware,
                              std::optional<ColourCode> colourZero);

}  // namespace quality
}  // namespace pcebg
