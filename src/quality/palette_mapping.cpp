// The pixel maps that need no neighbours: every pixel given the entry of its cell's palette nearest
// to its colour (--quality), or nearest to its colour moved by the threshold of its place in an
// 8 x 8 ordered pattern (--dither=ordered).
//
// The ordered dither moves each pixel's colour by up to just under half a hardware level, the same
// on all three channels, and takes the nearest entry in sRGB: where the colour lies between
// entries, the share of pixels that take each one follows how near it is. A pixel's choice
// depends only on its own colour and place, so a picture that scrolls or changes in one place
// keeps its pattern everywhere else, and an area of one palette colour stays that colour.
#include "quality/nearest_entry.h"
#include "quality/quality_stages.h"

namespace pcebg::quality {
namespace {

constexpr int32_t kPatternSize = 8;
constexpr int32_t kPatternCells = kPatternSize * kPatternSize;
// Thresholds 0..63 of the recursive (Bayer) pattern: each 2 x 2 block spreads its four values as
// far apart as it can.
constexpr std::array<std::array<uint8_t, kPatternSize>, kPatternSize> kPattern = {{
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
}};
// The span of the moves: one hardware level, so that no move reaches half a level.
constexpr float kSpan = 255.0f / 7.0f;

// The nearest of a palette's entries (spread over the lanes) to each of a cell's 64 colours,
// four at a time. Ties go to the lowest entry.
void NearestEntries(const SpreadEntries& spread, int32_t entries,
                    const std::array<float, kCellPixels>& x,
                    const std::array<float, kCellPixels>& y,
                    const std::array<float, kCellPixels>& z, uint8_t* indices) {
  for (size_t i = 0; i < kCellPixels; i += kLanes) {
    const IntLanes entry = NearestInPalette<false>(spread, entries, LoadLanes(x.data() + i),
                                                   LoadLanes(y.data() + i), LoadLanes(z.data() + i))
                               .entry;
    for (size_t lane = 0; lane < kLanes; ++lane) {
      indices[i + lane] = static_cast<uint8_t>(entry[static_cast<int32_t>(lane)]);
    }
  }
}

// The palette's entries as the hardware shows them, in sRGB, spread over the lanes.
SpreadEntries SpreadShownEntries(const Palette& palette) {
  SpreadEntries spread;
  for (size_t k = 0; k < kEntries; ++k) {
    const ColourCode code = palette.code[k];
    spread.l[k] = FloatLanes{} + static_cast<float>(DisplayedValue(RedLevel(code)));
    spread.a[k] = FloatLanes{} + static_cast<float>(DisplayedValue(GreenLevel(code)));
    spread.b[k] = FloatLanes{} + static_cast<float>(DisplayedValue(BlueLevel(code)));
  }
  return spread;
}

// The move of each place of a cell: the cells start at multiples of 8, so the pattern lies the
// same in every cell.
struct CellMoves {
  std::array<float, kCellPixels> move{};
};

constexpr CellMoves MakeCellMoves() {
  CellMoves moves;
  static_assert(kTileSize % kPatternSize == 0);
  for (int32_t y = 0; y < kTileSize; ++y) {
    for (int32_t x = 0; x < kTileSize; ++x) {
      const float threshold = (static_cast<float>(kPattern[static_cast<size_t>(y % kPatternSize)]
                                                          [static_cast<size_t>(x % kPatternSize)]) +
                               0.5f) /
                              kPatternCells;
      moves.move[static_cast<size_t>(y * kTileSize + x)] = (threshold - 0.5f) * kSpan;
    }
  }
  return moves;
}

constexpr CellMoves kCellMoves = MakeCellMoves();

}  // namespace

CellIndices MapToNearestEntries(PictureRows& picture, const PaletteChoice& choice) {
  const auto& palettes = choice.palettes.palettes;
  std::array<SpreadEntries, kPalettes> spread{};
  for (int32_t p = 0; p < choice.palettes.count; ++p) {
    spread[static_cast<size_t>(p)] = SpreadPalette(palettes[static_cast<size_t>(p)]);
  }
  const int32_t cells = picture.Size().Cells();
  CellIndices indices(static_cast<size_t>(cells * kCellPixels));
  Planes<kCellPixels> pixels;
  for (int32_t c = 0; c < cells; ++c) {
    const uint8_t p = choice.groups[static_cast<size_t>(c)];
    LoadCellPixels(picture, c, pixels);
    NearestEntries(spread[p], palettes[p].entries, pixels.l, pixels.a, pixels.b,
                   indices.data() + static_cast<size_t>(c * kCellPixels));
  }
  return indices;
}

CellIndices MapWithOrderedDither(PictureRows& picture, const PaletteChoice& choice) {
  const auto& palettes = choice.palettes.palettes;
  std::array<SpreadEntries, kPalettes> spread{};
  for (int32_t p = 0; p < choice.palettes.count; ++p) {
    spread[static_cast<size_t>(p)] = SpreadShownEntries(palettes[static_cast<size_t>(p)]);
  }
  const int32_t cells = picture.Size().Cells();
  CellIndices indices(static_cast<size_t>(cells * kCellPixels));
  std::array<float, kCellPixels> red{};
  std::array<float, kCellPixels> green{};
  std::array<float, kCellPixels> blue{};
  for (int32_t c = 0; c < cells; ++c) {
    const uint8_t p = choice.groups[static_cast<size_t>(c)];
    LoadCellRgb(picture, c, red, green, blue);
    for (size_t i = 0; i < kCellPixels; ++i) {
      red[i] += kCellMoves.move[i];
      green[i] += kCellMoves.move[i];
      blue[i] += kCellMoves.move[i];
    }
    NearestEntries(spread[p], palettes[p].entries, red, green, blue,
                   indices.data() + static_cast<size_t>(c * kCellPixels));
  }
  return indices;
}

}  // namespace pcebg::quality
