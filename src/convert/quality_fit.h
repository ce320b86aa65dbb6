// The palette fitting of --quality and --dither: the tables and steps that the quality
// reduction shares between its files.
//
// A Region's pixels are gathered into bins of 12-bit colour, each bin kept as its pixel count
// and mean colour, so that the fitting works on a hundred or so weighted points instead of 4928
// pixels. The squared error of a set of pixels against a colour is their count times the squared
// distance of their mean from it, plus a part that no palette changes, so the bins measure every
// palette's error exactly; only the pixels of one bin share their entry while fitting.
//
// The working space is the picture's own red, green and blue values: the hardware's levels are
// evenly spaced in it, and its distances are the errors between the result and the picture.
#pragma once

#include <array>
#include <cstdint>

#include "conversion_types.h"
#include "picture_file.h"

namespace pcebg::quality {

constexpr int32_t kLevelCount = 8;
constexpr int32_t kChannels = 3;
constexpr int32_t kBinBits = 4;                            // per channel
constexpr int32_t kBinKeys = 1 << (kChannels * kBinBits);  // 4096
constexpr int32_t kMaxBins = kBinKeys < kRegionPixels ? kBinKeys : kRegionPixels;
constexpr int32_t kLloydRounds = 8;
constexpr int32_t kSnappedRounds = 8;
constexpr int32_t kLanes = 8;  // partial sums kept apart, so that the sums vectorise
constexpr int16_t kNoBin = -1;
constexpr float kFar = 1e30f;

struct Point {
  float r = 0;
  float g = 0;
  float b = 0;
};

inline float SquaredDistance(float r, float g, float b, const Point& q) {
  const float dr = r - q.r;
  const float dg = g - q.g;
  const float db = b - q.b;
  return dr * dr + dg * dg + db * db;
}

inline float SquaredDistance(const Point& p, const Point& q) {
  return SquaredDistance(p.r, p.g, p.b, q);
}

// Every ColourCode as the hardware shows it.
struct HardwareColours {
  std::array<Point, kColourCodes> point{};
};

constexpr HardwareColours MakeHardwareColours() {
  HardwareColours colours;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    const auto code = static_cast<ColourCode>(c);
    colours.point[static_cast<size_t>(c)] = {static_cast<float>(DisplayedValue(RedLevel(code))),
                                             static_cast<float>(DisplayedValue(GreenLevel(code))),
                                             static_cast<float>(DisplayedValue(BlueLevel(code)))};
  }
  return colours;
}

constexpr HardwareColours kHardware = MakeHardwareColours();

// The level whose shown value is nearest to v, the lower one on a tie.
inline int32_t NearestLevel(float v) {
  int32_t level = 0;
  while (level + 1 < kLevelCount && static_cast<float>(DisplayedValue(level + 1)) - v <
                                        v - static_cast<float>(DisplayedValue(level))) {
    ++level;
  }
  return level;
}

// The hardware colour nearest to a point: the distance adds up over the channels, so each
// channel takes its own nearest level.
inline ColourCode NearestHardwareColour(const Point& p) {
  return MakeColourCode(NearestLevel(p.r), NearestLevel(p.g), NearestLevel(p.b));
}

// The bins of one Region, one array per channel so that the loops over them vectorise.
struct RegionBins {
  int32_t count = 0;
  std::array<float, kMaxBins> r{};  // mean colour of each bin
  std::array<float, kMaxBins> g{};
  std::array<float, kMaxBins> b{};
  std::array<float, kMaxBins> weight{};  // pixels in each bin

  Point At(int32_t i) const {
    const auto n = static_cast<size_t>(i);
    return {r[n], g[n], b[n]};
  }
};

// A palette being fitted: entries below `fixed` stay as they are.
struct PaletteFit {
  int32_t entries = 0;
  int32_t fixed = 0;
  std::array<Point, kPaletteEntries> centre{};
  std::array<ColourCode, kPaletteEntries> code{};
};

// Which entry serves each bin, at what distance, and at what distance the next best would.
struct BinAssignment {
  std::array<int32_t, kMaxBins> entry{};
  std::array<float, kMaxBins> best{};
  std::array<float, kMaxBins> second{};
  std::array<float, kPaletteEntries> weight{};  // pixels served by each entry
  double cost = 0;
};

// Weighted sums of a set of bins, from which its mean and squared error follow.
struct Moments {
  double weight = 0;
  std::array<double, kChannels> sum{};
  double squares = 0;

  void Add(const Point& p, double w) {
    weight += w;
    sum[0] += w * p.r;
    sum[1] += w * p.g;
    sum[2] += w * p.b;
    squares += w * (static_cast<double>(p.r) * p.r + static_cast<double>(p.g) * p.g +
                    static_cast<double>(p.b) * p.b);
  }
  double Error() const {
    if (weight <= 0) return 0;
    return squares - (sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]) / weight;
  }
  Point Mean() const {
    return {static_cast<float>(sum[0] / weight), static_cast<float>(sum[1] / weight),
            static_cast<float>(sum[2] / weight)};
  }
};

// The whole run's working tables; they exist once, with fixed sizes.
struct QualityWork {
  std::array<RegionBins, kRegionCount> bins{};
  std::array<PaletteFit, kRegionCount> fits{};
  std::array<std::array<uint8_t, kPictureWidth>, kPictureHeight> indices{};
  std::array<std::array<ColourCode, kPaletteEntries>, kRegionCount> palettes{};
  std::array<int32_t, kRegionCount> paletteSizes{};
  std::array<int16_t, kBinKeys> binOfKey{};
  std::array<uint16_t, kMaxBins> keyOfBin{};
  std::array<std::array<int32_t, kChannels>, kMaxBins> sums{};
  std::array<int16_t, kMaxBins> order{};
  std::array<float, kMaxBins> without{};  // each bin's distance to all entries but one
  BinAssignment assignment;
  BinAssignment trial;
};

QualityWork& TheWork();

// Gathers the Region's pixels into bins, in the order in which their colours first appear.
void LoadRegionBins(const Picture& picture, int32_t region, QualityWork& work);

// Median cut of the bins into at most `boxes` boxes; their means become the next centres.
void SplitIntoBoxes(const RegionBins& bins, int32_t boxes, QualityWork& work, PaletteFit& fit);

// Gives every bin its nearest entry (the lowest one on a tie) and the distance to the next.
void AssignBins(const RegionBins& bins, const PaletteFit& fit, BinAssignment& assignment);

// The whole fit from the centres in place: k-means, snapping, refinement.
void FitPalette(const RegionBins& bins, PaletteFit& fit, QualityWork& work);

// Colour 0: of the colours in the free palettes, the one whose absence costs the Regions least.
ColourCode ChooseSharedColour(QualityWork& work);

// Puts colour 0 into entry 0 of a fitted free palette and fits the other entries around it.
void FitAroundSharedColour(const RegionBins& bins, ColourCode shared, PaletteFit& fit,
                           QualityWork& work);

}  // namespace pcebg::quality
