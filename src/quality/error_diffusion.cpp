// The error diffusion of --dither: row by row, left to right and right to left in turn
// (serpentine), every pixel takes the entry of its cell's palette nearest to its colour plus the
// error carried to it, and hands its own error on: half to the next pixel of its row, a quarter
// each to the pixels below and below behind it (the "Sierra Lite" weights, whose short reach
// keeps the error where the eye averages it).
//
// The error is diffused on the choice axes (quality_work.h), sRGB turned and stretched, where the
// eye's averaging of neighbouring pixels happens; the chroma weighing twice the luma there, a mix
// keeps its hue and spreads its error as light and shade. The carried error is clamped, so that
// where a palette cannot reach a colour the error does not pile up into a streak or a speck of a
// wrong hue, and an error too small to see is dropped, so that an area at or next to a palette
// colour stays flat.
//
// The picture is diffused in eight bands of rows at once, in two groups of four lanes: each
// pixel's entry waits for the error of the pixel before it, and eight independent chains keep
// the processor busy while it waits. No error crosses from one band into the next, which the eye
// does not see at the edge of a row of cells.
#include <algorithm>
#include <vector>

#include "quality/float_lanes.h"
#include "quality/nearest_entry.h"
#include "quality/quality_stages.h"

namespace pcebg::quality {
namespace {

constexpr float kMaxCarried = 32.0f;     // on each axis
constexpr float kInvisibleError = 6.0f;  // the length of an error vector dropped unseen
constexpr int32_t kPad = 1;              // error cells beyond each end of a row

// Two groups of four bands, one band in each lane of a group; a picture's height, a multiple of
// 8, parts into eight bands of whole rows.
constexpr int32_t kGroups = 2;
constexpr int32_t kBands = kGroups * kLanes;
static_assert(kTileSize % kBands == 0);
constexpr int32_t kBandRowsAtOnce = 4;

// The distance from a target t to entry e is found as C + |e|^2 - 2 t . e (C more than any
// |t|^2, so that it is never negative): for each entry -2 e on each axis, and C + |e|^2.
struct BandEntries {
  std::array<FloatLanes, kEntries> y{}, u{}, v{}, base{};
};

// More than the squared length of any target on the choice axes.
constexpr float kDistanceBase = 1 << 19;

// A palette's 16 entries on the choice axes (the entries past the palette's size repeat entry 0,
// so that the lowest of equal distances never picks one of them), as -2 e and C + |e|^2.
struct ChoicePalette {
  std::array<float, kEntries> y{}, u{}, v{}, base{};
};

ChoicePalette MakeChoicePalette(const Palette& palette) {
  ChoicePalette entries;
  for (size_t k = 0; k < kEntries; ++k) {
    const Colour c =
        ShownOnChoiceAxes(palette.code[static_cast<int32_t>(k) < palette.entries ? k : 0]);
    entries.y[k] = -2 * c.l;
    entries.u[k] = -2 * c.a;
    entries.v[k] = -2 * c.b;
    entries.base[k] = kDistanceBase + c.l * c.l + c.a * c.a + c.b * c.b;
  }
  return entries;
}

// Values on the three axes, one band in each lane.
struct BandColours {
  FloatLanes y{}, u{}, v{};
};

// The colours of pixel x of a group's four rows, one in each lane, on the choice axes: the four
// rows' channels gathered into lanes, then turned four at a time.
BandColours LoadBandColours(const std::array<const uint8_t*, kLanes>& rows, size_t x) {
  constexpr Colour kFromRed = ToChoiceAxes(1, 0, 0);
  constexpr Colour kFromGreen = ToChoiceAxes(0, 1, 0);
  constexpr Colour kFromBlue = ToChoiceAxes(0, 0, 1);
  const size_t at = kBytesPerPixel * x;
  const auto channel = [&](size_t c) {
    return FloatLanes{static_cast<float>(rows[0][at + c]), static_cast<float>(rows[1][at + c]),
                      static_cast<float>(rows[2][at + c]), static_cast<float>(rows[3][at + c])};
  };
  const FloatLanes blue = channel(0);
  const FloatLanes green = channel(1);
  const FloatLanes red = channel(2);
  return {kFromRed.l * red + kFromGreen.l * green + kFromBlue.l * blue,
          kFromRed.a * red + kFromGreen.a * green + kFromBlue.a * blue,
          kFromRed.b * red + kFromGreen.b * green + kFromBlue.b * blue};
}

FloatLanes Clamp(FloatLanes e) {
  const FloatLanes low = FloatLanes{} - kMaxCarried;
  const FloatLanes high = FloatLanes{} + kMaxCarried;
  return Lower(high, Higher(low, e));
}

// What a group of four bands carries from pixel to pixel and row to row. One error row (as wide
// as the picture and kPad more at each end) serves both rows: at each pixel it holds what the row
// above left for it, which the pixel takes and replaces by what it leaves below itself; the
// cells behind hold the next row's errors already. The error for the next pixel of the row is
// carried on its own.
struct BandGroup {
  BandColours* errors = nullptr;
  BandColours ahead{};
  std::array<const uint8_t*, kLanes> rows{};  // the bands' rows of the picture
  std::array<uint8_t*, kLanes> indices{};     // the bands' rows in the first cell's indices
  // With a carry rule: the bands' rows in the rule, from their first cell on, and the bands
  // whose row is the last of its cells.
  std::array<const uint8_t*, kLanes> carries{};
  std::array<bool, kLanes> lastRow{};
};

// The lanes whose error may go where the rule of each lane's cell lets it: to the next pixel of
// the row, the pixel below and the one below behind, which lie in the next cell where the pixel
// is at the cell's edge.
struct CarryMasks {
  IntLanes ahead{}, below{}, behind{};
};

CarryMasks MasksOf(const BandGroup& group, int32_t column, int32_t cx, int32_t step) {
  const bool forward = step > 0;
  const bool lastOfRow = cx == (forward ? kTileSize - 1 : 0);
  const bool firstOfRow = cx == (forward ? 0 : kTileSize - 1);
  const uint8_t onward = forward ? kCarryRight : kCarryLeft;
  const uint8_t back = forward ? kCarryLeft : kCarryRight;
  const uint8_t backBelow = forward ? kCarryBelowLeft : kCarryBelowRight;
  const uint8_t below = kCarryBelow;
  CarryMasks masks;
  for (int32_t b = 0; b < kLanes; ++b) {
    const uint8_t allowed = group.carries[static_cast<size_t>(b)][column];
    const bool down = group.lastRow[static_cast<size_t>(b)];
    const uint8_t behind =
        down ? (firstOfRow ? backBelow : below) : (firstOfRow ? back : uint8_t{0});
    masks.ahead[b] = !lastOfRow || (allowed & onward) != 0 ? -1 : 0;
    masks.below[b] = !down || (allowed & below) != 0 ? -1 : 0;
    masks.behind[b] = (allowed & behind) == behind ? -1 : 0;
  }
  return masks;
}

inline FloatLanes Masked(FloatLanes value, IntLanes mask) {
  return std::bit_cast<FloatLanes>(std::bit_cast<IntLanes>(value) & mask);
}

// The entries of the group's cells of a column, one cell in each lane.
void LoadBandEntries(const std::array<const ChoicePalette*, kLanes>& cells, BandEntries& entries) {
  for (int32_t b = 0; b < kLanes; ++b) {
    const ChoicePalette& choice = *cells[static_cast<size_t>(b)];
    for (size_t k = 0; k < kEntries; ++k) {
      entries.y[k][b] = choice.y[k];
      entries.u[k][b] = choice.u[k];
      entries.v[k][b] = choice.v[k];
      entries.base[k][b] = choice.base[k];
    }
  }
}

// The pixels of column x (place cx in its cell) of the group's four rows; with kRuled, each
// error goes on only where the carry rule lets it.
template <bool kRuled>
inline void DiffusePixels(BandGroup& group, const BandEntries& entries, int32_t column, int32_t cx,
                          int32_t step) {
  // The pixel before it left its error in `ahead`; the row above, in its error cell.
  const auto x = static_cast<size_t>(column * kTileSize + cx + kPad);
  BandColours& here = group.errors[x];
  const BandColours colour = LoadBandColours(group.rows, x - kPad);
  const FloatLanes ty = colour.y + Clamp(here.y + group.ahead.y);
  const FloatLanes tu = colour.u + Clamp(here.u + group.ahead.u);
  const FloatLanes tv = colour.v + Clamp(here.v + group.ahead.v);
  // The nearest entry of each lane, over four runs side by side, so that each pixel waits on a
  // short chain.
  constexpr int32_t kRuns = 4;
  const IntLanes k =
      NearestEntry<false, kRuns>(kEntries, [&](int32_t e) {
        const auto n = static_cast<size_t>(e);
        return entries.base[n] + ty * entries.y[n] + tu * entries.u[n] + tv * entries.v[n];
      }).entry;
  FloatLanes y{}, u{}, v{};
  for (int32_t b = 0; b < kLanes; ++b) {
    const auto n = static_cast<size_t>(k[b]);
    group.indices[static_cast<size_t>(b)][column * kCellPixels + cx] = static_cast<uint8_t>(k[b]);
    y[b] = entries.y[n][b];
    u[b] = entries.u[n][b];
    v[b] = entries.v[n][b];
  }
  BandColours e{y, u, v};
  // The entry is -1/2 of -2 e, exactly.
  e.y = ty + 0.5f * e.y;
  e.u = tu + 0.5f * e.u;
  e.v = tv + 0.5f * e.v;
  const IntLanes seen = e.y * e.y + e.u * e.u + e.v * e.v >= kInvisibleError * kInvisibleError;
  e.y = std::bit_cast<FloatLanes>(std::bit_cast<IntLanes>(e.y) & seen);
  e.u = std::bit_cast<FloatLanes>(std::bit_cast<IntLanes>(e.u) & seen);
  e.v = std::bit_cast<FloatLanes>(std::bit_cast<IntLanes>(e.v) & seen);
  BandColours& behind = group.errors[static_cast<size_t>(static_cast<int32_t>(x) - step)];
  if constexpr (kRuled) {
    const CarryMasks masks = MasksOf(group, column, cx, step);
    group.ahead = {Masked(0.5f * e.y, masks.ahead), Masked(0.5f * e.u, masks.ahead),
                   Masked(0.5f * e.v, masks.ahead)};
    here = {Masked(0.25f * e.y, masks.below), Masked(0.25f * e.u, masks.below),
            Masked(0.25f * e.v, masks.below)};
    behind.y += Masked(0.25f * e.y, masks.behind);
    behind.u += Masked(0.25f * e.u, masks.behind);
    behind.v += Masked(0.25f * e.v, masks.behind);
    return;
  }
  group.ahead = {0.5f * e.y, 0.5f * e.u, 0.5f * e.v};
  here = {0.25f * e.y, 0.25f * e.u, 0.25f * e.v};
  behind.y += 0.25f * e.y;
  behind.u += 0.25f * e.u;
  behind.v += 0.25f * e.v;
}

template <bool kRuled>
CellIndices Diffuse(PictureRows& picture, const PaletteChoice& choice, const CarryRule* rule) {
  std::array<ChoicePalette, kPalettes> choices;
  for (int32_t p = 0; p < choice.palettes.count; ++p) {
    choices[static_cast<size_t>(p)] =
        MakeChoicePalette(choice.palettes.palettes[static_cast<size_t>(p)]);
  }
  const PictureSize size = picture.Size();
  const int32_t columns = size.Columns();
  const int32_t bandRows = size.height / kBands;
  CellIndices indices(static_cast<size_t>(size.Cells() * kCellPixels));
  const auto rowCells = static_cast<size_t>(size.width + 2 * kPad);
  std::vector<BandColours> errors(kGroups * rowCells);
  std::array<BandGroup, kGroups> groups{};
  // Each band's rows read on their own, a few at a time where they are in the file.
  std::vector<PictureRows> bands(kBands, PictureRows(picture.Of(), kBandRowsAtOnce));
  for (int32_t g = 0; g < kGroups; ++g) {
    groups[static_cast<size_t>(g)].errors = errors.data() + static_cast<size_t>(g) * rowCells;
  }
  for (int32_t y = 0; y < bandRows; ++y) {
    for (int32_t g = 0; g < kGroups; ++g) {
      BandGroup& group = groups[static_cast<size_t>(g)];
      for (int32_t b = 0; b < kLanes; ++b) {
        const int32_t row = (g * kLanes + b) * bandRows + y;
        const int32_t firstCell = (row / kTileSize) * columns;
        group.rows[static_cast<size_t>(b)] =
            bands[static_cast<size_t>(g * kLanes + b)].Pixel(0, row);
        group.indices[static_cast<size_t>(b)] =
            indices.data() +
            static_cast<size_t>(firstCell * kCellPixels + (row % kTileSize) * kTileSize);
        if constexpr (kRuled) {
          group.carries[static_cast<size_t>(b)] = rule->data() + firstCell;
          group.lastRow[static_cast<size_t>(b)] = row % kTileSize == kTileSize - 1;
        }
      }
      group.ahead = {};
    }
    // Every band's row y has the same parity, so all go the same way, a cell at a time.
    const bool forward = (y & 1) == 0;
    const int32_t step = forward ? 1 : -1;
    for (int32_t i = 0; i < columns; ++i) {
      const int32_t column = forward ? i : columns - 1 - i;
      std::array<BandEntries, kGroups> entries;
      for (int32_t g = 0; g < kGroups; ++g) {
        std::array<const ChoicePalette*, kLanes> cells{};
        for (int32_t b = 0; b < kLanes; ++b) {
          const int32_t row = (g * kLanes + b) * bandRows + y;
          const auto cell = static_cast<size_t>((row / kTileSize) * columns + column);
          cells[static_cast<size_t>(b)] = &choices[choice.groups[cell]];
        }
        LoadBandEntries(cells, entries[static_cast<size_t>(g)]);
      }
      for (int32_t j = 0; j < kTileSize; ++j) {
        const int32_t cx = forward ? j : kTileSize - 1 - j;
        for (int32_t g = 0; g < kGroups; ++g) {
          DiffusePixels<kRuled>(groups[static_cast<size_t>(g)], entries[static_cast<size_t>(g)],
                                column, cx, step);
        }
      }
    }
  }
  for (PictureRows& rows : bands) {
    if (rows.failure && !picture.failure) picture.failure = std::move(rows.failure);
  }
  return indices;
}

}  // namespace

CellIndices MapWithErrorDiffusion(PictureRows& picture, const PaletteChoice& choice,
                                  const CarryRule* rule) {
  if (rule == nullptr) return Diffuse<false>(picture, choice, nullptr);
  return Diffuse<true>(picture, choice, rule);
}

}  // namespace pcebg::quality
