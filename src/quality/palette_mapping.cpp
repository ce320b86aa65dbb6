// The pixel maps that need no neighbours: every pixel given the entry of its cell's palette nearest
// to its colour (--quality), or nearest to its colour moved by the threshold of its place in an
// 8 x 8 ordered pattern (--dither=ordered).
//
// The ordered dither moves each pixel's colour by up to just under half a hardware level, the same
// on all three channels, and takes the nearest entry in sRGB: where the colour lies between
// entries, the share of pixels that take each one follows how near it is. A pixel's choice
// depends only on its own colour and place, so a picture that scrolls or changes in one place
// keeps its pattern everywhere else, and an area of one palette colour stays that colour.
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

// The palette's entries as the hardware shows them, in sRGB.
Planes<kEntries> ShownEntries(const Palette& palette) {
  Planes<kEntries> shown;
  for (size_t k = 0; k < kEntries; ++k) {
    const ColourCode code = palette.code[k];
    shown.l[k] = static_cast<float>(DisplayedValue(RedLevel(code)));
    shown.a[k] = static_cast<float>(DisplayedValue(GreenLevel(code)));
    shown.b[k] = static_cast<float>(DisplayedValue(BlueLevel(code)));
  }
  return shown;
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
  const Lanes lanes = MachineLanes();
  const int32_t cells = picture.Size().Cells();
  CellIndices indices(static_cast<size_t>(cells * kCellPixels));
  Planes<kCellPixels> pixels;
  // The entries spread anew where a cell's palette is not the one before it.
  SpreadLanes spread;
  int32_t spreadOf = -1;
  for (int32_t c = 0; c < cells; ++c) {
    const uint8_t p = choice.groups[static_cast<size_t>(c)];
    if (p != spreadOf) {
      SpreadOverLanes(palettes[p].at, palettes[p].entries, lanes, spread);
      spreadOf = p;
    }
    LoadCellPixels(picture, c, pixels);
    NearestEntries(spread, pixels.l.data(), pixels.a.data(), pixels.b.data(),
                   indices.data() + static_cast<size_t>(c * kCellPixels));
  }
  return indices;
}

CellIndices MapWithOrderedDither(PictureRows& picture, const PaletteChoice& choice) {
  const auto& palettes = choice.palettes.palettes;
  std::array<Planes<kEntries>, kPalettes> shown{};
  for (int32_t p = 0; p < choice.palettes.count; ++p) {
    shown[static_cast<size_t>(p)] = ShownEntries(palettes[static_cast<size_t>(p)]);
  }
  const Lanes lanes = MachineLanes();
  const int32_t cells = picture.Size().Cells();
  CellIndices indices(static_cast<size_t>(cells * kCellPixels));
  std::array<float, kCellPixels> red{};
  std::array<float, kCellPixels> green{};
  std::array<float, kCellPixels> blue{};
  SpreadLanes spread;
  int32_t spreadOf = -1;
  for (int32_t c = 0; c < cells; ++c) {
    const uint8_t p = choice.groups[static_cast<size_t>(c)];
    if (p != spreadOf) {
      SpreadOverLanes(shown[p], palettes[p].entries, lanes, spread);
      spreadOf = p;
    }
    LoadCellRgb(picture, c, red, green, blue);
    for (size_t i = 0; i < kCellPixels; ++i) {
      red[i] += kCellMoves.move[i];
      green[i] += kCellMoves.move[i];
      blue[i] += kCellMoves.move[i];
    }
    NearestEntries(spread, red.data(), green.data(), blue.data(),
                   indices.data() + static_cast<size_t>(c * kCellPixels));
  }
  return indices;
}

}  // namespace pcebg::quality
