// The reduction of --quality, --dither and --dither=ordered: the terms, tables and stages that
// its files share.
//
//   working space   CIELAB (D65) of the picture's sRGB values, its chroma compressed by
//                   1 / (1 + 0.015 C) so that distances there follow how far apart colours look
//                   (the eye tells saturated colours apart less finely than CIELAB spaces them)
//   point           the mean colour of 2 x 4 pixels of a cell (2 wide, 4 high): close to what
//                   the eye sees at viewing distance, and an eighth of the work of fitting to
//                   every pixel
//   group           the cells that show one palette; every cell may take any of the palettes
//   entry           a palette colour; entry 0 of every palette is colour 0, shared by all
//   mix             a colour between two near entries of a palette, which a dither can show
//   choice axes     sRGB turned to luma and the two chroma differences (blue and red against the
//                   luma), these weighed by sqrt(2): a linear space, where the eye's averaging of
//                   neighbouring pixels happens, in which the dithers choose and mix their entries
//
// The stages, in order: the points (perceptual_colour), a first grouping of the cells by their
// mean colour (cell_groups), a palette fitted to each group and colour 0 chosen (palette_fit),
// every cell moved to the palette that shows it best (cell_groups), the pixels mapped to entries
// (palette_mapping, error_diffusion) and the results written (quality_reduction). A picture drawn
// in hardware colours that fit the palettes takes its palettes exactly (exact_palettes).
//
// Everything is plain float arithmetic in a fixed order (no library functions whose last bit
// may differ between machines, no threads, no seeds), so a picture gives the same bytes on
// every run and machine.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "quality/float_lanes.h"
#include "readers/picture_file.h"
#include "reduction/conversion_types.h"

namespace pcebg::quality {

// The most palettes and cells, which the tables hold; a run uses the first of them, as many as
// QualityWork's geometry says.
constexpr int32_t kPalettes = kRegionCount;
constexpr int32_t kEntries = kPaletteEntries;
constexpr int32_t kCells = kLargestMapCells;
constexpr int32_t kCellPixels = kTileSize * kTileSize;  // 64
constexpr int32_t kPointWidth = 2;                      // a point is 2 x 4 pixels
constexpr int32_t kPointHeight = 4;
constexpr int32_t kPointsPerRow = kTileSize / kPointWidth;
constexpr int32_t kPointRows = kTileSize / kPointHeight;
constexpr int32_t kCellPoints = kPointsPerRow * kPointRows;  // 8
constexpr int32_t kPoints = kCells * kCellPoints;
constexpr int32_t kMaxBoxes = kEntries > kPalettes ? kEntries : kPalettes;
constexpr float kFar = 1e30f;
static_assert((kEntries & (kEntries - 1)) == 0, "entry numbers are kept in a distance's low bits");

// Colours in the working space, one array per coordinate so that the loops over them vectorise.
template <size_t N>
struct Planes {
  std::array<float, N> l{};
  std::array<float, N> a{};
  std::array<float, N> b{};
};

struct Colour {
  float l = 0;
  float a = 0;
  float b = 0;
};

inline float SquaredDistance(float l, float a, float b, const Colour& c) {
  const float dl = l - c.l;
  const float da = a - c.a;
  const float db = b - c.b;
  return dl * dl + da * da + db * db;
}

// A palette: its entries as ColourCodes and in the working space. Entries from `entries` on
// repeat entry 0, so that a loop over all 16 finds the same nearest entry (ties go to the
// lowest) and never chooses one of them.
struct Palette {
  int32_t entries = 0;
  std::array<ColourCode, kEntries> code{};
  Planes<kEntries> at;

  Colour Entry(int32_t k) const {
    const auto n = static_cast<size_t>(k);
    return {at.l[n], at.a[n], at.b[n]};
  }
};

// The choice axes of an sRGB colour (channels 0..255).
constexpr float kChromaWeight = 1.4142136f;
constexpr float kLumaRed = 0.299f;
constexpr float kLumaGreen = 0.587f;
constexpr float kLumaBlue = 0.114f;

constexpr Colour ToChoiceAxes(float red, float green, float blue) {
  const float y = kLumaRed * red + kLumaGreen * green + kLumaBlue * blue;
  return {y, kChromaWeight * (blue - y), kChromaWeight * (red - y)};
}

// The colours that each cell may be shown in, by the palette it takes.
using CellGroups = CellPalettes;

// How the points of one cell lie to a palette: each point's nearest entry (the lowest on a tie),
// its distance and, when asked for, the distance to the next nearest entry.
struct CellMatch {
  std::array<float, kCellPoints> best{};
  std::array<float, kCellPoints> second{};
  std::array<int32_t, kCellPoints> entry{};
};

// The whole run's working tables; they exist once, with the sizes of the largest picture. All
// start at zero, so that the 3 MiB take no room in the program file and a run of another
// reduction no memory; a quality run sets the picture's size first.
struct QualityWork {
  // The picture's size and cells, and the number of palettes that the cells may take.
  PictureSize size{0, 0};
  int32_t columns = 0;
  int32_t cells = 0;
  int32_t paletteCount = 0;
  Planes<kPoints> points;            // cell by cell, 8 points each in 2 rows of 4
  Planes<kColourCodes> hardware;     // every ColourCode as the hardware shows it
  Planes<kColourCodes> byLightness;  // the same, in order of lightness (of ColourCode on a tie)
  std::array<ColourCode, kColourCodes> lightnessCode{};  // the ColourCode of each place
  std::array<int16_t, kColourCodes> lightnessPlace{};    // the place of each ColourCode
  std::array<Palette, kPalettes> palettes{};
  CellGroups groups{};
  std::array<uint8_t, kLargestPicturePixels> indices{};  // cell by cell, 64 pixels each in rows
                                                         // of 8
  std::array<int32_t, kPoints> members{};                // the points of one group, being split
  std::array<int32_t, kPoints> scratch{};                // room for the split
  Planes<kCells> cellMeans;                              // the mean colour of each cell's points
  Planes<kPoints> choicePoints;  // the points on the choice axes, for the dithers
  // Room for the stages' tables of one number per cell.
  Planes<kCells> axesMeans;  // the cells' mean colours on the choice axes
  std::array<int32_t, kCells> cellOrder{};
  std::array<int32_t, kCells> cellScratch{};
  std::array<float, kCells> cellDistance{};
  std::array<float, kCells> otherDistance{};
};

QualityWork& TheWork();

// A palette's entries, each coordinate in all four lanes, for the searches over a palette.
struct SpreadEntries {
  std::array<FloatLanes, kEntries> l, a, b;
};

inline SpreadEntries SpreadPalette(const Palette& palette) {
  SpreadEntries spread;
  for (size_t k = 0; k < kEntries; ++k) {
    spread.l[k] = FloatLanes{} + palette.at.l[k];
    spread.a[k] = FloatLanes{} + palette.at.a[k];
    spread.b[k] = FloatLanes{} + palette.at.b[k];
  }
  return spread;
}

// The nearest of the first `entries` entries (the lowest on a tie) to four colours, and its
// distance; with kWithSecond also the distance to the next nearest. Each entry's number is put
// into the lowest bits of its distance, which distances that are not negative leave in order,
// so that one lane-wise minimum keeps both (the distances lose those bits: a tie is two
// distances within a few millionths of each other).
template <bool kWithSecond>
void MatchLanes(const SpreadEntries& palette, int32_t entries, FloatLanes l, FloatLanes a,
                FloatLanes b, FloatLanes& best, FloatLanes& second, IntLanes& entry) {
  const IntLanes high = IntLanes{} + ~(kEntries - 1);
  const auto tagged = [&](int32_t k) {
    const auto n = static_cast<size_t>(k);
    const FloatLanes dl = l - palette.l[n];
    const FloatLanes da = a - palette.a[n];
    const FloatLanes db = b - palette.b[n];
    return std::bit_cast<FloatLanes>((std::bit_cast<IntLanes>(dl * dl + da * da + db * db) & high) |
                                     k);
  };
  best = tagged(0);
  second = FloatLanes{} + kFar;
  for (int32_t k = 1; k < entries; ++k) {
    const FloatLanes d = tagged(k);
    if constexpr (kWithSecond) second = Lower(second, Higher(best, d));
    best = Lower(best, d);
  }
  entry = std::bit_cast<IntLanes>(best) & (kEntries - 1);
}

// Matches the points of a cell against the entries of a palette, four points at a time.
template <bool kWithSecond>
void MatchCell(const Planes<kPoints>& points, int32_t cell, const Palette& palette,
               const SpreadEntries& spread, CellMatch& match) {
  const auto first = static_cast<size_t>(cell * kCellPoints);
  for (size_t i = 0; i < kCellPoints; i += kLanes) {
    FloatLanes best, second;
    IntLanes entry;
    MatchLanes<kWithSecond>(spread, palette.entries, LoadLanes(points.l.data() + first + i),
                            LoadLanes(points.a.data() + first + i),
                            LoadLanes(points.b.data() + first + i), best, second, entry);
    StoreLanes(best, match.best.data() + i);
    StoreLanes(second, match.second.data() + i);
    std::memcpy(match.entry.data() + i, &entry, sizeof(entry));
  }
}

// Splits the colours members[0..n) of a set of planes into at most `boxes` boxes, always the box
// with the largest squared error next, at the mean of its widest coordinate; the boxes' means
// are the centres. Returns the number of boxes. Reorders members; scratch holds n numbers.
int32_t SplitIntoBoxes(const float* l, const float* a, const float* b, int32_t* members,
                       int32_t* scratch, int32_t n, int32_t boxes,
                       std::array<Colour, kMaxBoxes>& centres);

// The place of pixel (x, y) among the indices of a map `columns` cells wide: cell by cell in map
// order, 64 places each.
inline int32_t CellPixelIndex(int32_t columns, int32_t x, int32_t y) {
  return ((y / kTileSize) * columns + x / kTileSize) * kCellPixels + (y % kTileSize) * kTileSize +
         x % kTileSize;
}

// The cells rounded up to whole groups of four lanes (the tables hold them: kCells is such).
inline int32_t CellsInLanes(int32_t cells) { return (cells + kLanes - 1) / kLanes * kLanes; }
static_assert(kCells % kLanes == 0);

// perceptual_colour.cpp: the hardware colours and the points of every cell (with `choice` also
// on the choice axes); the 64 pixels of one cell in the working space.
void LoadHardwareColours(QualityWork& work);
void LoadPoints(const Picture& picture, bool choice, QualityWork& work);
void LoadCellPixels(const Picture& picture, int32_t cell, Planes<kCellPixels>& pixels);
// The sRGB values of one cell's pixels, each 0..255.
void LoadCellRgb(const Picture& picture, int32_t cell, std::array<float, kCellPixels>& red,
                 std::array<float, kCellPixels>& green, std::array<float, kCellPixels>& blue);

// cell_groups.cpp: the first groups, by the cells' mean colours; then every cell moved to the
// palette that shows its points best: in the working space, or for a dither (`mixes`) on the
// choice axes, counting what the dither can mix.
void GroupCellsByColour(QualityWork& work);
void MoveCellsToBestPalettes(bool mixes, QualityWork& work);

// palette_fit.cpp: a palette for every group, colour 0 chosen and put into every palette.
// Returns colour 0.
ColourCode FitPalettes(QualityWork& work);

// exact_palettes.cpp: for a picture drawn only in hardware colours whose cells fit 16 palettes
// of colour 0 and 15 more, those palettes and groups; false when the picture is not such.
bool FindExactPalettes(const Picture& picture, QualityWork& work, ColourCode& shared);

// palette_mapping.cpp: every pixel given its nearest entry, or (ordered) the nearest entry to its
// colour moved by a threshold of its place.
void MapToNearestEntries(const Picture& picture, QualityWork& work);
void MapWithOrderedDither(const Picture& picture, QualityWork& work);

// error_diffusion.cpp: every pixel given an entry by serpentine error diffusion.
void MapWithErrorDiffusion(const Picture& picture, QualityWork& work);

// quality_reduction.cpp: the palettes compacted to the entries in use, the console lines,
// PaletteFile, RawTileFile and the preview; the cells' palettes (from firstPalette on) and colour
// 0 left in state.
void WriteQualityResults(ColourCode shared, int32_t firstPalette, QualityWork& work,
                         RunState& state);

}  // namespace pcebg::quality
