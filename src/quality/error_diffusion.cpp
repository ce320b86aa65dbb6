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
// does not see at the edge of a row of cells. On a processor with AVX2 the eight bands go in one
// group of eight lanes (where no carry rule holds them), and the chosen entry's coordinates are
// carried along the search for the nearest one rather than looked up after it: the same
// operations in each lane, so the same bytes.
#include <algorithm>
#include <vector>

#include "quality/float_lanes.h"
#include "quality/nearest_entry.h"
#include "quality/quality_stages.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define PCEBG_EIGHT_LANES 1
#endif

namespace pcebg::quality {
namespace {

constexpr float kMaxCarried = 32.0f;     // on each axis
constexpr float kInvisibleError = 6.0f;  // the length of an error vector dropped unseen
constexpr int32_t kPad = 1;              // error cells beyond each end of a row

// Eight bands, one in each lane of a group: two groups of four lanes or one of eight; a picture's
// height, a multiple of 8, parts into eight bands of whole rows.
constexpr int32_t kBands = 8;
template <typename F>
constexpr int32_t kGroups = kBands / kWidth<F>;
static_assert(kTileSize % kBands == 0);
constexpr int32_t kBandRowsAtOnce = 4;

// The distance from a target t to entry e is found as C + |e|^2 - 2 t . e (C more than any
// |t|^2, so that it is never negative): for each entry -2 e on each axis, and C + |e|^2.
template <typename F>
struct BandEntries {
  alignas(sizeof(F)) std::array<F, kEntries> y{}, u{}, v{}, base{};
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
template <typename F>
struct BandColours {
  alignas(sizeof(F)) F y{};
  F u{}, v{};
};

// The colours of pixel x of a group's four rows, one in each lane, on the choice axes: the four
// rows' channels gathered into lanes, then turned four at a time.
template <typename F>
BandColours<F> LoadBandColours(const std::array<const uint8_t*, kWidth<F>>& rows, size_t x) {
  constexpr Colour kFromRed = ToChoiceAxes(1, 0, 0);
  constexpr Colour kFromGreen = ToChoiceAxes(0, 1, 0);
  constexpr Colour kFromBlue = ToChoiceAxes(0, 0, 1);
  const size_t at = kBytesPerPixel * x;
  const auto channel = [&](size_t c) {
    if constexpr (kWidth<F> == kLanes) {
      return F{static_cast<float>(rows[0][at + c]), static_cast<float>(rows[1][at + c]),
               static_cast<float>(rows[2][at + c]), static_cast<float>(rows[3][at + c])};
    } else {
      IntsOf<F> lanes;
#pragma GCC unroll 8
      for (int32_t b = 0; b < kWidth<F>; ++b) lanes[b] = rows[static_cast<size_t>(b)][at + c];
      return __builtin_convertvector(lanes, F);
    }
  };
  const F blue = channel(0);
  const F green = channel(1);
  const F red = channel(2);
  return {kFromRed.l * red + kFromGreen.l * green + kFromBlue.l * blue,
          kFromRed.a * red + kFromGreen.a * green + kFromBlue.a * blue,
          kFromRed.b * red + kFromGreen.b * green + kFromBlue.b * blue};
}

template <typename F>
F Clamp(F e) {
  const F low = F{} - kMaxCarried;
  const F high = F{} + kMaxCarried;
  const F raised = low > e ? low : e;
  return high < raised ? high : raised;
}

// What a group of four bands carries from pixel to pixel and row to row. One error row (as wide
// as the picture and kPad more at each end) serves both rows: at each pixel it holds what the row
// above left for it, which the pixel takes and replaces by what it leaves below itself; the
// cells behind hold the next row's errors already. The error for the next pixel of the row is
// carried on its own.
template <typename F>
struct BandGroup {
  BandColours<F>* errors = nullptr;
  BandColours<F> ahead{};
  std::array<const uint8_t*, kWidth<F>> rows{};  // the bands' rows of the picture
  std::array<uint8_t*, kWidth<F>> indices{};     // the bands' rows in the first cell's indices
  // With a carry rule: the bands' rows in the rule, from their first cell on, and the bands
  // whose row is the last of its cells.
  std::array<const uint8_t*, kWidth<F>> carries{};
  std::array<bool, kWidth<F>> lastRow{};
};

// The lanes whose error may go where the rule of each lane's cell lets it: to the next pixel of
// the row, the pixel below and the one below behind, which lie in the next cell where the pixel
// is at the cell's edge.
struct CarryMasks {
  IntLanes ahead{}, below{}, behind{};
};

CarryMasks MasksOf(const BandGroup<FloatLanes>& group, int32_t column, int32_t cx, int32_t step) {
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

// The entries of the group's cells of a column, one cell in each lane; a lane whose cell takes
// the palette that it holds already keeps it.
template <typename F>
void LoadBandEntries(const std::array<const ChoicePalette*, kWidth<F>>& cells,
                     std::array<const ChoicePalette*, kWidth<F>>& held, BandEntries<F>& entries) {
  for (int32_t b = 0; b < kWidth<F>; ++b) {
    const ChoicePalette* choice = cells[static_cast<size_t>(b)];
    if (choice == held[static_cast<size_t>(b)]) continue;
    held[static_cast<size_t>(b)] = choice;
    for (size_t k = 0; k < kEntries; ++k) {
      entries.y[k][b] = choice->y[k];
      entries.u[k][b] = choice->u[k];
      entries.v[k][b] = choice->v[k];
      entries.base[k][b] = choice->base[k];
    }
  }
}

// The nearest entry of each lane and its coordinates on the axes (as -2 e), over four runs of
// the entries side by side, so that each pixel waits on a short chain. Four lanes look the
// coordinates up once the entry is known; eight carry each run's beside its lowest distance,
// which keeps the look-up off the chain that the next pixel waits on.
template <typename F>
struct Chosen {
  IntsOf<F> entry;
  F y, u, v;
};

template <typename F>
inline Chosen<F> ChooseEntries(const BandEntries<F>& entries, F ty, F tu, F tv) {
  using I = IntsOf<F>;
  constexpr size_t kRuns = 4;
  const auto tagged = [&](size_t n) {
    const F d = entries.base[n] + ty * entries.y[n] + tu * entries.u[n] + tv * entries.v[n];
    return std::bit_cast<F>((std::bit_cast<I>(d) & ~(kEntries - 1)) | static_cast<int32_t>(n));
  };
  std::array<F, kRuns> lowest;
  for (size_t r = 0; r < kRuns; ++r) lowest[r] = tagged(r);
  Chosen<F> chosen;
  if constexpr (kWidth<F> == kLanes) {
#pragma GCC unroll 16
    for (size_t n = kRuns; n < kEntries; ++n) {
      const F d = tagged(n);
      lowest[n % kRuns] = lowest[n % kRuns] < d ? lowest[n % kRuns] : d;
    }
    lowest[0] = lowest[0] < lowest[1] ? lowest[0] : lowest[1];
    lowest[2] = lowest[2] < lowest[3] ? lowest[2] : lowest[3];
    lowest[0] = lowest[0] < lowest[2] ? lowest[0] : lowest[2];
    chosen.entry = std::bit_cast<I>(lowest[0]) & (kEntries - 1);
    for (int32_t b = 0; b < kWidth<F>; ++b) {
      const auto n = static_cast<size_t>(chosen.entry[b]);
      chosen.y[b] = entries.y[n][b];
      chosen.u[b] = entries.u[n][b];
      chosen.v[b] = entries.v[n][b];
    }
    return chosen;
  }
  // The tagged distances all differ: the lower of two is the one that the other is not below.
  std::array<F, kRuns> y, u, v;
  for (size_t r = 0; r < kRuns; ++r) {
    y[r] = entries.y[r];
    u[r] = entries.u[r];
    v[r] = entries.v[r];
  }
  const auto take = [&](size_t r, F d, F dy, F du, F dv) {
    const I nearer = d < lowest[r];
    lowest[r] = lowest[r] < d ? lowest[r] : d;
    y[r] = nearer ? dy : y[r];
    u[r] = nearer ? du : u[r];
    v[r] = nearer ? dv : v[r];
  };
#pragma GCC unroll 16
  for (size_t n = kRuns; n < kEntries; ++n) {
    take(n % kRuns, tagged(n), entries.y[n], entries.u[n], entries.v[n]);
  }
  take(0, lowest[1], y[1], u[1], v[1]);
  take(2, lowest[3], y[3], u[3], v[3]);
  take(0, lowest[2], y[2], u[2], v[2]);
  return {std::bit_cast<I>(lowest[0]) & (kEntries - 1), y[0], u[0], v[0]};
}

// The pixels of column x (place cx in its cell) of the group's rows; with kRuled, each error goes
// on only where the carry rule lets it.
template <bool kRuled, typename F>
inline void DiffusePixels(BandGroup<F>& group, const BandEntries<F>& entries, int32_t column,
                          int32_t cx, int32_t step) {
  using I = IntsOf<F>;
  // The pixel before it left its error in `ahead`; the row above, in its error cell.
  const auto x = static_cast<size_t>(column * kTileSize + cx + kPad);
  BandColours<F>& here = group.errors[x];
  const BandColours<F> colour = LoadBandColours<F>(group.rows, x - kPad);
  const F ty = colour.y + Clamp(here.y + group.ahead.y);
  const F tu = colour.u + Clamp(here.u + group.ahead.u);
  const F tv = colour.v + Clamp(here.v + group.ahead.v);
  const Chosen<F> chosen = ChooseEntries(entries, ty, tu, tv);
  for (int32_t b = 0; b < kWidth<F>; ++b) {
    group.indices[static_cast<size_t>(b)][column * kCellPixels + cx] =
        static_cast<uint8_t>(chosen.entry[b]);
  }
  BandColours<F> e{chosen.y, chosen.u, chosen.v};
  // The entry is -1/2 of -2 e, exactly.
  e.y = ty + 0.5f * e.y;
  e.u = tu + 0.5f * e.u;
  e.v = tv + 0.5f * e.v;
  const I seen = e.y * e.y + e.u * e.u + e.v * e.v >= kInvisibleError * kInvisibleError;
  e.y = std::bit_cast<F>(std::bit_cast<I>(e.y) & seen);
  e.u = std::bit_cast<F>(std::bit_cast<I>(e.u) & seen);
  e.v = std::bit_cast<F>(std::bit_cast<I>(e.v) & seen);
  BandColours<F>& behind = group.errors[static_cast<size_t>(static_cast<int32_t>(x) - step)];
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

// What the rows of a diffusion share: the palettes on the choice axes and the cells', the groups
// of bands, and the entries that the groups' lanes hold with the palettes that they are.
template <typename F>
struct Diffusion {
  std::array<ChoicePalette, kPalettes> choices;
  const CellGroups* cells = nullptr;
  int32_t columns = 0;
  int32_t bandRows = 0;
  std::array<BandGroup<F>, kGroups<F>> groups{};
  std::array<BandEntries<F>, kGroups<F>> entries;
  std::array<std::array<const ChoicePalette*, kWidth<F>>, kGroups<F>> held{};
};

// Row y of every band, whose rows the groups are at.
template <bool kRuled, typename F>
void DiffuseRow(Diffusion<F>& d, int32_t y) {
  constexpr int32_t kW = kWidth<F>;
  constexpr int32_t kG = kGroups<F>;
  // Every band's row y has the same parity, so all go the same way, a cell at a time.
  const bool forward = (y & 1) == 0;
  const int32_t step = forward ? 1 : -1;
  for (int32_t i = 0; i < d.columns; ++i) {
    const int32_t column = forward ? i : d.columns - 1 - i;
    for (int32_t g = 0; g < kG; ++g) {
      std::array<const ChoicePalette*, kW> cells{};
      for (int32_t b = 0; b < kW; ++b) {
        const int32_t row = (g * kW + b) * d.bandRows + y;
        const auto cell = static_cast<size_t>((row / kTileSize) * d.columns + column);
        cells[static_cast<size_t>(b)] = &d.choices[(*d.cells)[cell]];
      }
      LoadBandEntries(cells, d.held[static_cast<size_t>(g)], d.entries[static_cast<size_t>(g)]);
    }
    for (int32_t j = 0; j < kTileSize; ++j) {
      const int32_t cx = forward ? j : kTileSize - 1 - j;
      for (int32_t g = 0; g < kG; ++g) {
        DiffusePixels<kRuled>(d.groups[static_cast<size_t>(g)], d.entries[static_cast<size_t>(g)],
                              column, cx, step);
      }
    }
  }
}

#ifdef PCEBG_EIGHT_LANES
[[gnu::target("avx2"), gnu::flatten]] void DiffuseRowEight(Diffusion<EightFloats>& d, int32_t y) {
  DiffuseRow<false, EightFloats>(d, y);
}
#endif

template <bool kRuled, typename F>
CellIndices Diffuse(PictureRows& picture, const PaletteChoice& choice, const CarryRule* rule) {
  constexpr int32_t kW = kWidth<F>;
  constexpr int32_t kG = kGroups<F>;
  Diffusion<F> d;
  for (int32_t p = 0; p < choice.palettes.count; ++p) {
    d.choices[static_cast<size_t>(p)] =
        MakeChoicePalette(choice.palettes.palettes[static_cast<size_t>(p)]);
  }
  const PictureSize size = picture.Size();
  d.cells = &choice.groups;
  d.columns = size.Columns();
  d.bandRows = size.height / kBands;
  CellIndices indices(static_cast<size_t>(size.Cells() * kCellPixels));
  const auto rowCells = static_cast<size_t>(size.width + 2 * kPad);
  std::vector<BandColours<F>> errors(kG * rowCells);
  // Each band's rows read on their own, a few at a time where they are in the file.
  std::vector<PictureRows> bands(kBands, PictureRows(picture.Of(), kBandRowsAtOnce));
  for (int32_t g = 0; g < kG; ++g) {
    d.groups[static_cast<size_t>(g)].errors = errors.data() + static_cast<size_t>(g) * rowCells;
  }
  for (int32_t y = 0; y < d.bandRows; ++y) {
    for (int32_t g = 0; g < kG; ++g) {
      BandGroup<F>& group = d.groups[static_cast<size_t>(g)];
      for (int32_t b = 0; b < kW; ++b) {
        const int32_t row = (g * kW + b) * d.bandRows + y;
        const int32_t firstCell = (row / kTileSize) * d.columns;
        group.rows[static_cast<size_t>(b)] = bands[static_cast<size_t>(g * kW + b)].Pixel(0, row);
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
#ifdef PCEBG_EIGHT_LANES
    if constexpr (kW == kMostLanes) {
      DiffuseRowEight(d, y);
      continue;
    }
#endif
    DiffuseRow<kRuled, F>(d, y);
  }
  for (PictureRows& rows : bands) {
    if (rows.failure && !picture.failure) picture.failure = std::move(rows.failure);
  }
  return indices;
}

}  // namespace

CellIndices MapWithErrorDiffusion(PictureRows& picture, const PaletteChoice& choice,
                                  const CarryRule* rule, Lanes lanes) {
  if (rule != nullptr) return Diffuse<true, FloatLanes>(picture, choice, rule);
#ifdef PCEBG_EIGHT_LANES
  if (lanes == Lanes::kEight) return Diffuse<false, EightFloats>(picture, choice, nullptr);
#endif
  (void)lanes;
  return Diffuse<false, FloatLanes>(picture, choice, nullptr);
}

}  // namespace pcebg::quality
