// The colour bins of a Region and their median cut into boxes.
#include <algorithm>

#include "quality_fit.h"

namespace pcebg::quality {
namespace {

// Condenses a Region's pixels into bins of like colour, each with a pixel count and mean, then
// cuts those bins into boxes whose means become palette centres. LoadRegionBins has to fill a
// Region's bins before SplitIntoBoxes can cut them. Both keep their scratch tables in the shared
// QualityWork, so neither can overlap another use of the same object.
const std::array<float, kMaxBins>& Channel(const RegionBins& bins, int32_t axis) {
  return axis == 0 ? bins.r : axis == 1 ? bins.g : bins.b;
}

}  // namespace

// Built on the first call; every later call returns the same object, with whatever the last use
// left in its tables.
QualityWork& TheWork() {
  static QualityWork work;
  return work;
}

void LoadRegionBins(const Picture& picture, int32_t region, QualityWork& work) {
  RegionBins& bins = work.bins[static_cast<size_t>(region)];
  constexpr int32_t kShift = 8 - kBinBits;
  bins.count = 0;
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    const uint8_t* row =
        picture.rows.data() + PixelOffset(picture, RegionLeft(region), RegionTop(region) + y);
    for (int32_t x = 0; x < kRegionWidth; ++x) {
      const uint8_t* bgr = row + kBytesPerPixel * x;
      // Dropping the low bits of each channel puts near colours under one key: red in the lowest
      // kBinBits, then green, then blue.
      const auto key = static_cast<uint16_t>((bgr[2] >> kShift) | ((bgr[1] >> kShift) << kBinBits) |
                                             ((bgr[0] >> kShift) << (2 * kBinBits)));
      int16_t& bin = work.binOfKey[key];
      // Bins are numbered in the order their keys first appear. Sums and weight are reset here
      // because they may still hold an earlier Region's values.
      if (bin == kNoBin) {
        bin = static_cast<int16_t>(bins.count);
        work.keyOfBin[static_cast<size_t>(bins.count)] = key;
        work.sums[static_cast<size_t>(bins.count)] = {};
        bins.weight[static_cast<size_t>(bins.count)] = 0;
        ++bins.count;
      }
      auto& sum = work.sums[static_cast<size_t>(bin)];
      sum[0] += bgr[2];
      sum[1] += bgr[1];
      sum[2] += bgr[0];
      bins.weight[static_cast<size_t>(bin)] += 1;
    }
  }
  for (int32_t i = 0; i < bins.count; ++i) {
    const auto n = static_cast<size_t>(i);
    const float w = bins.weight[n];
    // The mean of the bin's own pixels keeps the precision that the key dropped. Each bin was
    // opened by a pixel, so its weight is at least 1.
    bins.r[n] = static_cast<float>(work.sums[n][0]) / w;
    bins.g[n] = static_cast<float>(work.sums[n][1]) / w;
    bins.b[n] = static_cast<float>(work.sums[n][2]) / w;
    // The key table is cleared bin by bin, so that the next Region starts from an empty one.
    work.binOfKey[work.keyOfBin[n]] = kNoBin;
  }
}

// Appends its centres after those already in fit, so the two together must fit the palette. Fewer
// than the requested boxes result when nothing worth cutting is left.
void SplitIntoBoxes(const RegionBins& bins, int32_t boxes, QualityWork& work, PaletteFit& fit) {
  auto& order = work.order;
  // Each box is a contiguous range of this order, from begin up to but excluding end.
  for (int32_t i = 0; i < bins.count; ++i) order[static_cast<size_t>(i)] = static_cast<int16_t>(i);
  std::array<int32_t, kPaletteEntries> begin{};
  std::array<int32_t, kPaletteEntries> end{};
  std::array<Moments, kPaletteEntries> moments{};
  const auto measure = [&](int32_t box) {
    Moments m;
    for (int32_t i = begin[static_cast<size_t>(box)]; i < end[static_cast<size_t>(box)]; ++i) {
      const int32_t bin = order[static_cast<size_t>(i)];
      m.Add(bins.At(bin), bins.weight[static_cast<size_t>(bin)]);
    }
    return m;
  };
  int32_t count = 1;
  end[0] = bins.count;
  moments[0] = measure(0);
  while (count < boxes) {
    // The box with the largest squared error is cut next.
    int32_t widest = -1;
    for (int32_t box = 0; box < count; ++box) {
      const auto n = static_cast<size_t>(box);
      // A single bin cannot be divided, and a box without error gains nothing from a cut.
      if (end[n] - begin[n] < 2 || moments[n].Error() <= 0) continue;
      if (widest < 0 || moments[n].Error() > moments[static_cast<size_t>(widest)].Error()) {
        widest = box;
      }
    }
    if (widest < 0) break;
    const auto w = static_cast<size_t>(widest);
    const Moments all = moments[w];
    int32_t axis = 0;
    double spread = -1;
    for (int32_t a = 0; a < kChannels; ++a) {
      const auto& channel = Channel(bins, a);
      const double mean = all.sum[static_cast<size_t>(a)] / all.weight;
      double s = 0;
      for (int32_t i = begin[w]; i < end[w]; ++i) {
        const auto bin = static_cast<size_t>(order[static_cast<size_t>(i)]);
        const double d = channel[bin] - mean;
        s += bins.weight[bin] * d * d;
      }
      // Starting from -1 lets the first axis in even at zero spread; ties keep the earlier axis.
      if (s > spread) {
        spread = s;
        axis = a;
      }
    }
    const auto& channel = Channel(bins, axis);
    // Only this box's range is reordered, so the other boxes stay intact. Equal values fall back
    // to the bin number, which makes the order fully determined.
    std::sort(order.begin() + begin[w], order.begin() + end[w], [&channel](int16_t x, int16_t y) {
      const float cx = channel[static_cast<size_t>(x)];
      const float cy = channel[static_cast<size_t>(y)];
      return cx != cy ? cx < cy : x < y;
    });
    Moments left;
    double bestError = -1;
    int32_t cut = begin[w] + 1;
    // Tries each cut with at least one bin on both sides: a range from 4 to 7 allows cuts at 5 and
    // 6. The right side comes by subtraction, so one pass is enough.
    for (int32_t i = begin[w]; i + 1 < end[w]; ++i) {
      const int32_t bin = order[static_cast<size_t>(i)];
      left.Add(bins.At(bin), bins.weight[static_cast<size_t>(bin)]);
      Moments right;
      right.weight = all.weight - left.weight;
      for (size_t a = 0; a < kChannels; ++a) right.sum[a] = all.sum[a] - left.sum[a];
      right.squares = all.squares - left.squares;
      const double e = left.Error() + right.Error();
      if (bestError < 0 || e < bestError) {
        bestError = e;
        cut = i + 1;
      }
    }
    const auto next = static_cast<size_t>(count);
    begin[next] = cut;
    // The new box must take the old end before the cut box is shortened; both are measured only
    // after their bounds are final.
    end[next] = end[w];
    end[w] = cut;
    moments[w] = measure(widest);
    moments[next] = measure(count);
    ++count;
  }
  for (int32_t box = 0; box < count; ++box) {
    fit.centre[static_cast<size_t>(fit.entries++)] = moments[static_cast<size_t>(box)].Mean();
  }
}

}  // namespace pcebg::quality
