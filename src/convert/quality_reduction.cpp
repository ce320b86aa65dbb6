// Quality colour reduction: per-Region palettes fitted to the original 24-bit pixels around one
// shared colour 0 (palette_fit.cpp), each pixel given its nearest entry or an ordered dither
// between two entries.
//
// The dither mixes two entries: the nearest one and the one on whose line from it the colour lies
// closest, in the share given by where along that line the colour lies, laid out by a 4 x 4
// ordered pattern. A colour at or close to an entry shows that entry alone, so flat areas of such
// colours, and flat pictures, stay flat.
#include "quality_reduction.h"

#include <algorithm>
#include <array>

#include "../preview/preview_screen.h"
#include "console.h"
#include "quality_fit.h"
#include "region_encoder.h"

namespace pcebg {
namespace {

using namespace quality;

// The 4 x 4 ordered dither: a pixel takes the second of its two entries when its mix exceeds the
// threshold (cell + 1/2) / 16 of its place.
constexpr int32_t kDitherSize = 4;
constexpr int32_t kDitherCells = kDitherSize * kDitherSize;
constexpr std::array<std::array<uint8_t, kDitherSize>, kDitherSize> kDitherCell = {{
    {0, 8, 2, 10},
    {12, 4, 14, 6},
    {3, 11, 1, 9},
    {15, 7, 13, 5},
}};
// Mixes this close to either end show the nearer entry alone, so that an area close to a palette
// colour gets no stray dots of the other one.
constexpr float kDitherDeadZone = 1.0f / 8.0f;

// For the dither: the difference of each pair of entries over its squared length, 0 for a pair
// of equal colours.
using DitherSteps = std::array<std::array<Point, kPaletteEntries>, kPaletteEntries>;

DitherSteps MakeDitherSteps(const PaletteFit& fit) {
  DitherSteps steps{};
  for (int32_t a = 0; a < fit.entries; ++a) {
    for (int32_t b = 0; b < fit.entries; ++b) {
      const Point& p = fit.centre[static_cast<size_t>(a)];
      const Point& q = fit.centre[static_cast<size_t>(b)];
      const float length = SquaredDistance(p, q);
      if (length > 0) {
        steps[static_cast<size_t>(a)][static_cast<size_t>(b)] = {
            (q.r - p.r) / length, (q.g - p.g) / length, (q.b - p.b) / length};
      }
    }
  }
  return steps;
}

// The dithered entry of a pixel of colour c whose nearest entry lies at squared distance best.
// Its partner is the entry on whose line from the nearest entry the colour lies closest, and
// the mix is how far along that line; the partner shows where the mix beats the threshold.
int32_t ChooseDitheredEntry(const PaletteFit& fit, const DitherSteps& steps, const Point& c,
                            int32_t nearest, float best, float threshold) {
  const auto a = static_cast<size_t>(nearest);
  const Point& from = fit.centre[a];
  const Point offset = {c.r - from.r, c.g - from.g, c.b - from.b};
  int32_t partner = nearest;
  float mix = 0;
  float residual = best;
  for (int32_t k = 0; k < fit.entries; ++k) {
    const Point& s = steps[a][static_cast<size_t>(k)];
    const float t = std::min(1.0f, offset.r * s.r + offset.g * s.g + offset.b * s.b);
    if (t <= 0) continue;
    const Point& to = fit.centre[static_cast<size_t>(k)];
    const Point between = {from.r + t * (to.r - from.r), from.g + t * (to.g - from.g),
                           from.b + t * (to.b - from.b)};
    const float r = SquaredDistance(c, between);
    if (r < residual) {
      residual = r;
      partner = k;
      mix = t;
    }
  }
  const float scaled = (mix - kDitherDeadZone) / (1.0f - 2.0f * kDitherDeadZone);
  return scaled > threshold ? partner : nearest;
}

// The palette index of every pixel: the entry nearest its colour (the lowest one on a tie), or
// with the dither one of the two entries between which its colour lies, by the threshold of its
// place.
void MapPixels(const Picture& picture, int32_t region, bool dither, QualityWork& work) {
  const PaletteFit& fit = work.fits[static_cast<size_t>(region)];
  const int32_t left = RegionLeft(region);
  const int32_t top = RegionTop(region);
  const DitherSteps steps = MakeDitherSteps(fit);
  std::array<float, kRegionWidth> red{};
  std::array<float, kRegionWidth> green{};
  std::array<float, kRegionWidth> blue{};
  std::array<float, kRegionWidth> best{};
  std::array<int32_t, kRegionWidth> nearest{};
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    const uint8_t* row = picture.rows.data() + PixelOffset(picture, left, top + y);
    for (int32_t x = 0; x < kRegionWidth; ++x) {
      const auto at = static_cast<size_t>(x);
      red[at] = row[kBytesPerPixel * x + 2];
      green[at] = row[kBytesPerPixel * x + 1];
      blue[at] = row[kBytesPerPixel * x];
      best[at] = SquaredDistance(red[at], green[at], blue[at], fit.centre[0]);
      nearest[at] = 0;
    }
    // Entry by entry over the whole row, written without branches, so that the loop vectorises.
    for (int32_t k = 1; k < fit.entries; ++k) {
      const Point c = fit.centre[static_cast<size_t>(k)];
      for (size_t x = 0; x < kRegionWidth; ++x) {
        const float d = SquaredDistance(red[x], green[x], blue[x], c);
        const int32_t closer = -static_cast<int32_t>(d < best[x]);
        nearest[x] = (nearest[x] & ~closer) | (k & closer);
        best[x] = std::min(best[x], d);
      }
    }
    auto& indices = work.indices[static_cast<size_t>(top + y)];
    for (int32_t x = 0; x < kRegionWidth; ++x) {
      const auto at = static_cast<size_t>(x);
      int32_t chosen = nearest[at];
      if (dither) {
        const float threshold =
            (static_cast<float>(kDitherCell[static_cast<size_t>((top + y) % kDitherSize)]
                                           [static_cast<size_t>((left + x) % kDitherSize)]) +
             0.5f) /
            static_cast<float>(kDitherCells);
        chosen = ChooseDitheredEntry(fit, steps, {red[at], green[at], blue[at]}, chosen, best[at],
                                     threshold);
      }
      indices[static_cast<size_t>(left + x)] = static_cast<uint8_t>(chosen);
    }
  }
}

// Keeps the entries that pixels use, by use descending behind entry 0, renumbers the pixels and
// fills the rest of the palette with colour 0. Returns the palette size.
int32_t CompactPalette(int32_t region, QualityWork& work) {
  const PaletteFit& fit = work.fits[static_cast<size_t>(region)];
  const int32_t left = RegionLeft(region);
  const int32_t top = RegionTop(region);
  std::array<int32_t, kPaletteEntries> uses{};
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    const auto& row = work.indices[static_cast<size_t>(top + y)];
    for (int32_t x = 0; x < kRegionWidth; ++x) ++uses[row[static_cast<size_t>(left + x)]];
  }
  std::array<int32_t, kPaletteEntries> order{};
  int32_t used = 0;
  for (int32_t k = 1; k < fit.entries; ++k) {
    if (uses[static_cast<size_t>(k)] > 0) order[static_cast<size_t>(used++)] = k;
  }
  std::sort(order.begin(), order.begin() + used, [&](int32_t x, int32_t y) {
    const int32_t ux = uses[static_cast<size_t>(x)];
    const int32_t uy = uses[static_cast<size_t>(y)];
    return ux != uy ? ux > uy : fit.code[static_cast<size_t>(x)] < fit.code[static_cast<size_t>(y)];
  });
  std::array<uint8_t, kPaletteEntries> renumber{};
  auto& palette = work.palettes[static_cast<size_t>(region)];
  palette.fill(fit.code[0]);
  for (int32_t i = 0; i < used; ++i) {
    const auto k = static_cast<size_t>(order[static_cast<size_t>(i)]);
    renumber[k] = static_cast<uint8_t>(i + 1);
    palette[static_cast<size_t>(i + 1)] = fit.code[k];
  }
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    auto& row = work.indices[static_cast<size_t>(top + y)];
    for (int32_t x = 0; x < kRegionWidth; ++x) {
      uint8_t& index = row[static_cast<size_t>(left + x)];
      index = renumber[index];
    }
  }
  return used + 1;
}

}  // namespace

RunFailure RunQualityRegionPass(const Picture& picture, RunState& state, bool dither) {
  QualityWork& work = TheWork();
  work.binOfKey.fill(kNoBin);
  for (int32_t r = 0; r < kRegionCount; ++r) {
    const auto region = static_cast<size_t>(r);
    LoadRegionBins(picture, r, work);
    PaletteFit& fit = work.fits[region];
    fit = {};
    SplitIntoBoxes(work.bins[region], kPaletteEntries, work, fit);
    FitPalette(work.bins[region], fit, work);
  }
  const ColourCode shared = ChooseSharedColour(work);
  for (int32_t r = 0; r < kRegionCount; ++r) {
    const auto region = static_cast<size_t>(r);
    FitAroundSharedColour(work.bins[region], shared, work.fits[region], work);
    MapPixels(picture, r, dither, work);
    work.paletteSizes[region] = CompactPalette(r, work);
  }
  int32_t backgroundCount = 0;
  for (const auto& row : work.indices) {
    backgroundCount += static_cast<int32_t>(std::count(row.begin(), row.end(), 0));
  }
  state.backgroundColour = shared;
  state.backgroundCount = backgroundCount;
  PrintBackgroundLine(state.backgroundColour, state.backgroundCount);
  RegionIndices& indices = state.region.indices;
  for (int32_t r = 0; r < kRegionCount; ++r) {
    PrintPaletteSizeLine(work.paletteSizes[static_cast<size_t>(r)]);
    for (int32_t y = 0; y < kRegionHeight; ++y) {
      const auto& row = work.indices[static_cast<size_t>(RegionTop(r) + y)];
      std::copy_n(row.begin() + RegionLeft(r), kRegionWidth,
                  indices[static_cast<size_t>(y)].begin());
    }
    EmitRegion(r, work.palettes[static_cast<size_t>(r)], indices);
  }
  PresentPreview();
  return {};
}

}  // namespace pcebg
