// The layout of the results: the options completed by the picture's size, and checked against it.
#include "results/result_layout.h"

#include <string>

namespace pcebg {

// The layout is filled in completely before either check, so after a refusal it still holds the
// values that failed.
RunFailure MakeResultLayout(const LayoutOptions& options, PictureSize size, ResultLayout& layout) {
  layout = {};
  layout.width = size.width;
  layout.height = size.height;
  layout.tileBase = options.tileBase;
  layout.firstPalette = options.Palettes().first;
  layout.paletteCount = options.PaletteCount();
  layout.givesBat = options.mapWidth.has_value();
  layout.compression = options.compression;
  layout.blankTile = options.blankTile;
  layout.givesFill = options.mapFill.has_value();
  layout.mapWidth = options.mapWidth.value_or(size.Columns());
  // Without a given word, the fill is tile 0 in the first palette: tile base 256 and palette 2
  // give (2 << 12) + 256 = 0x2100.
  layout.mapFill =
      options.mapFill.value_or(MakeLayoutMapWord(0, layout.firstPalette, options.tileBase));
  if (layout.mapWidth < size.Columns()) {
    return Fail(Failure::kMapTooNarrow, 0,
                {std::to_string(size.Columns()), std::to_string(layout.mapWidth)});
  }
  // A map 64 words wide for a picture of 28 rows makes a BAT of 64 x 32 cells, characters 0 to
  // 127, so 128 is the lowest tile base accepted. Without --map-width no BAT is claimed and the
  // base goes unchecked.
  if (layout.givesBat && layout.tileBase < layout.BatCharacters()) {
    return Fail(Failure::kTilesInBat, 0,
                {std::to_string(layout.tileBase), std::to_string(layout.mapWidth),
                 std::to_string(layout.BatRows()), std::to_string(layout.BatCharacters() - 1)});
  }
  return {};
}

RunFailure CheckTilesFit(const ResultLayout& layout, int32_t tiles) {
  if (tiles <= layout.Room()) return {};
  return Fail(
      Failure::kTilesPastVram, 0,
      {std::to_string(tiles), std::to_string(layout.tileBase), std::to_string(layout.Room())});
}

RunFailure CheckTileBudget(std::optional<int32_t> maxTiles, const ResultLayout& layout) {
  if (!maxTiles || *maxTiles >= FewestBudgetTiles(layout)) return {};
  return Fail(Failure::kTileBudgetTooSmall, 0,
              {std::to_string(*maxTiles), std::to_string(FewestBudgetTiles(layout))});
}

std::optional<int32_t> TileBudget(std::optional<int32_t> maxTiles, const ResultLayout& layout) {
  // A budget equal to the room is kept. A larger one could not bind, as CheckTilesFit refuses more
  // tiles than the room anyway.
  if (!maxTiles || *maxTiles > layout.Room()) return std::nullopt;
  return maxTiles;
}

}  // namespace pcebg
