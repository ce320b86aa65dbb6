// Quality colour reduction: colour bins, k-means palettes snapped to the 512 hardware colours and
// refined there, one colour 0 for all Regions, nearest-entry or dithered pixels.
//
// A Region's pixels are gathered into bins of 12-bit colour, each bin kept as its pixel count
// and mean colour, so that the fitting works on a hundred or so weighted points instead of 4928
// pixels. The squared error of a set of pixels against a colour is their count times the squared
// distance of their mean from it, plus a part that no palette changes, so the bins measure every
// palette's error exactly; only the pixels of one bin share their entry while fitting. The fit:
//   1. median cut of the bins into boxes, each cut where it lowers the squared error most; the
//      box means start the k-means rounds;
//   2. k-means rounds on the bins, the fixed entries held in place;
//   3. every free centre snapped to the nearest hardware colour, then rounds of re-centring and
//      snapping again while the error falls; an entry that no bin uses moves to the colour of the
//      bin that is served worst;
//   4. one sweep of a local search that tries the 26 neighbouring hardware colours of each free
//      entry in turn.
// Colour 0 comes from a first fit of 16 free entries per Region: the colour that the Regions pay
// least for, a Region whose palette lacks it paying what dropping its cheapest entry costs. Those
// Regions drop that entry, take colour 0 and are fitted again from there. In the end every pixel,
// not its bin, takes the entry nearest its own colour.
//
// The dither mixes two entries: the nearest one and the one on whose line from it the colour lies
// closest, in the share given by where along that line the colour lies, laid out by a 4 x 4
// ordered pattern. A colour at or close to an entry shows that entry alone, so flat areas of such
// colours, and flat pictures, stay flat.
//
// The working space is the picture's own red, green and blue values: the hardware's levels are
// evenly spaced in it, and its distances are the errors between the result and the picture.
#include "quality_reduction.h"

#include <algorithm>
#include <array>

#include "../preview/preview_screen.h"
#include "binary_file.h"
#include "console.h"
#include "region_encoder.h"

namespace pcebg {
namespace {

constexpr int32_t kLevels = 8;
constexpr int32_t kChannels = 3;
constexpr int32_t kBinBits = 4;                            // per channel
constexpr int32_t kBinKeys = 1 << (kChannels * kBinBits);  // 4096
constexpr int32_t kMaxBins = kBinKeys < kRegionPixels ? kBinKeys : kRegionPixels;
constexpr int32_t kLloydRounds = 8;
constexpr int32_t kSnappedRounds = 8;
constexpr int32_t kLanes = 8;  // partial sums kept apart, so that the sums vectorise
constexpr int16_t kNoBin = -1;
constexpr float kFar = 1e30f;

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

constexpr ColourCode MakeCode(int32_t red, int32_t green, int32_t blue) {
  return static_cast<ColourCode>(red + kLevels * green + kLevels * kLevels * blue);
}

// The level whose shown value is nearest to v, the lower one on a tie.
int32_t NearestLevel(float v) {
  int32_t level = 0;
  while (level + 1 < kLevels && static_cast<float>(DisplayedValue(level + 1)) - v <
                                    v - static_cast<float>(DisplayedValue(level))) {
    ++level;
  }
  return level;
}

// The hardware colour nearest to a point: the distance adds up over the channels, so each
// channel takes its own nearest level.
ColourCode NearestHardwareColour(const Point& p) {
  return MakeCode(NearestLevel(p.r), NearestLevel(p.g), NearestLevel(p.b));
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

QualityWork& TheWork() {
  static QualityWork work;
  return work;
}

int32_t RegionLeft(int32_t region) { return kRegionWidth * (region % kRegionColumns); }
int32_t RegionTop(int32_t region) { return kRegionHeight * (region / kRegionColumns); }

// Gathers the Region's pixels into bins, in the order in which their colours first appear.
void LoadRegionBins(const Picture& picture, int32_t region, QualityWork& work) {
  RegionBins& bins = work.bins[static_cast<size_t>(region)];
  constexpr int32_t kShift = 8 - kBinBits;
  bins.count = 0;
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    const uint8_t* row =
        picture.rows.data() + PixelOffset(picture, RegionLeft(region), RegionTop(region) + y);
    for (int32_t x = 0; x < kRegionWidth; ++x) {
      const uint8_t* bgr = row + kBytesPerPixel * x;
      const auto key = static_cast<uint16_t>((bgr[2] >> kShift) | ((bgr[1] >> kShift) << kBinBits) |
                                             ((bgr[0] >> kShift) << (2 * kBinBits)));
      int16_t& bin = work.binOfKey[key];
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
    bins.r[n] = static_cast<float>(work.sums[n][0]) / w;
    bins.g[n] = static_cast<float>(work.sums[n][1]) / w;
    bins.b[n] = static_cast<float>(work.sums[n][2]) / w;
    // The key table is cleared bin by bin, so that the next Region starts from an empty one.
    work.binOfKey[work.keyOfBin[n]] = kNoBin;
  }
}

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

const std::array<float, kMaxBins>& Channel(const RegionBins& bins, int32_t axis) {
  return axis == 0 ? bins.r : axis == 1 ? bins.g : bins.b;
}

// Median cut of the bins into at most `boxes` boxes; their means become the next centres.
void SplitIntoBoxes(const RegionBins& bins, int32_t boxes, QualityWork& work, PaletteFit& fit) {
  auto& order = work.order;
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
      if (s > spread) {
        spread = s;
        axis = a;
      }
    }
    const auto& channel = Channel(bins, axis);
    std::sort(order.begin() + begin[w], order.begin() + end[w], [&channel](int16_t x, int16_t y) {
      const float cx = channel[static_cast<size_t>(x)];
      const float cy = channel[static_cast<size_t>(y)];
      return cx != cy ? cx < cy : x < y;
    });
    Moments left;
    double bestError = -1;
    int32_t cut = begin[w] + 1;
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

// Gives every bin its nearest entry (the lowest one on a tie) and the distance to the next.
void AssignBins(const RegionBins& bins, const PaletteFit& fit, BinAssignment& assignment) {
  const int32_t n = bins.count;
  float* best = assignment.best.data();
  float* second = assignment.second.data();
  int32_t* entry = assignment.entry.data();
  for (int32_t i = 0; i < n; ++i) {
    best[i] = SquaredDistance(bins.r[static_cast<size_t>(i)], bins.g[static_cast<size_t>(i)],
                              bins.b[static_cast<size_t>(i)], fit.centre[0]);
    second[i] = kFar;
    entry[i] = 0;
  }
  for (int32_t k = 1; k < fit.entries; ++k) {
    const Point c = fit.centre[static_cast<size_t>(k)];
    for (int32_t i = 0; i < n; ++i) {
      const float d =
          SquaredDistance(bins.r[static_cast<size_t>(i)], bins.g[static_cast<size_t>(i)],
                          bins.b[static_cast<size_t>(i)], c);
      // Written without branches, so that the loop vectorises.
      const int32_t closer = -static_cast<int32_t>(d < best[i]);
      second[i] = std::min(second[i], std::max(best[i], d));
      entry[i] = (entry[i] & ~closer) | (k & closer);
      best[i] = std::min(best[i], d);
    }
  }
  assignment.weight.fill(0);
  assignment.cost = 0;
  for (int32_t i = 0; i < n; ++i) {
    const float w = bins.weight[static_cast<size_t>(i)];
    assignment.weight[static_cast<size_t>(entry[i])] += w;
    assignment.cost += static_cast<double>(w) * best[i];
  }
}

// The error of the Region when one entry is replaced by colour p; `without` holds each bin's
// distance to the other entries.
double ErrorWithColour(const RegionBins& bins, const float* without, const Point& p) {
  std::array<float, kLanes> lanes{};
  const int32_t n = bins.count;
  int32_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int32_t j = 0; j < kLanes; ++j) {
      const auto at = static_cast<size_t>(i + j);
      const float d = SquaredDistance(bins.r[at], bins.g[at], bins.b[at], p);
      lanes[static_cast<size_t>(j)] += bins.weight[at] * std::min(without[at], d);
    }
  }
  double error = 0;
  for (; i < n; ++i) {
    const auto at = static_cast<size_t>(i);
    error += static_cast<double>(bins.weight[at]) *
             std::min(without[at], SquaredDistance(bins.r[at], bins.g[at], bins.b[at], p));
  }
  for (const float lane : lanes) error += lane;
  return error;
}

void CopyAssignment(const BinAssignment& from, int32_t bins, BinAssignment& to) {
  std::copy_n(from.entry.begin(), bins, to.entry.begin());
  std::copy_n(from.best.begin(), bins, to.best.begin());
  std::copy_n(from.second.begin(), bins, to.second.begin());
  to.weight = from.weight;
  to.cost = from.cost;
}

// The weight and sum of the bins that each palette entry stands for.
std::array<Moments, kPaletteEntries> EntryMoments(const RegionBins& bins,
                                                  const BinAssignment& assignment) {
  std::array<Moments, kPaletteEntries> moments{};
  for (int32_t i = 0; i < bins.count; ++i) {
    moments[static_cast<size_t>(assignment.entry[static_cast<size_t>(i)])].Add(
        bins.At(i), bins.weight[static_cast<size_t>(i)]);
  }
  return moments;
}

// k-means rounds on the bins; an entry left without bins stays where it is.
void RunLloydRounds(const RegionBins& bins, PaletteFit& fit, BinAssignment& assignment) {
  for (int32_t round = 0; round < kLloydRounds; ++round) {
    AssignBins(bins, fit, assignment);
    const std::array<Moments, kPaletteEntries> moments = EntryMoments(bins, assignment);
    bool moved = false;
    for (int32_t k = fit.fixed; k < fit.entries; ++k) {
      const Moments& m = moments[static_cast<size_t>(k)];
      if (m.weight <= 0) continue;
      const Point mean = m.Mean();
      Point& centre = fit.centre[static_cast<size_t>(k)];
      moved = moved || mean.r != centre.r || mean.g != centre.g || mean.b != centre.b;
      centre = mean;
    }
    if (!moved) break;
  }
}

bool HoldsColour(const PaletteFit& fit, ColourCode code, int32_t except) {
  for (int32_t k = 0; k < fit.entries; ++k) {
    if (k != except && fit.code[static_cast<size_t>(k)] == code) return true;
  }
  return false;
}

void SetEntry(PaletteFit& fit, int32_t k, ColourCode code) {
  fit.code[static_cast<size_t>(k)] = code;
  fit.centre[static_cast<size_t>(k)] = kHardware.point[code];
}

// The snapped palette re-centred on its bins and snapped again, as long as the error falls.
void RefineSnappedPalette(const RegionBins& bins, PaletteFit& fit, QualityWork& work) {
  BinAssignment& assignment = work.assignment;
  AssignBins(bins, fit, assignment);
  for (int32_t round = 0; round < kSnappedRounds; ++round) {
    const std::array<Moments, kPaletteEntries> moments = EntryMoments(bins, assignment);
    PaletteFit next = fit;
    for (int32_t k = fit.fixed; k < fit.entries; ++k) {
      const Moments& m = moments[static_cast<size_t>(k)];
      ColourCode code = fit.code[static_cast<size_t>(k)];
      if (m.weight > 0) {
        code = NearestHardwareColour(m.Mean());
      } else {
        // An idle entry serves the bin that costs most where it is now.
        double worst = -1;
        for (int32_t i = 0; i < bins.count; ++i) {
          const auto at = static_cast<size_t>(i);
          const double cost = static_cast<double>(bins.weight[at]) * assignment.best[at];
          if (cost > worst) {
            worst = cost;
            code = NearestHardwareColour(bins.At(i));
          }
        }
      }
      if (!HoldsColour(next, code, k)) SetEntry(next, k, code);
    }
    AssignBins(bins, next, work.trial);
    if (work.trial.cost >= assignment.cost) break;
    fit = next;
    CopyAssignment(work.trial, bins.count, assignment);
  }
}

// Tries the neighbouring hardware colours (one level away in one to three channels) of each
// free entry, and keeps the best one that lowers the error.
void SearchNeighbourColours(const RegionBins& bins, PaletteFit& fit, QualityWork& work) {
  BinAssignment& assignment = work.assignment;
  float* without = work.without.data();
  for (int32_t k = fit.fixed; k < fit.entries; ++k) {
    for (int32_t i = 0; i < bins.count; ++i) {
      const auto at = static_cast<size_t>(i);
      without[i] = assignment.entry[at] == k ? assignment.second[at] : assignment.best[at];
    }
    const ColourCode current = fit.code[static_cast<size_t>(k)];
    double bestError = assignment.cost;
    ColourCode bestCode = current;
    for (int32_t dr = -1; dr <= 1; ++dr) {
      for (int32_t dg = -1; dg <= 1; ++dg) {
        for (int32_t db = -1; db <= 1; ++db) {
          const int32_t r = RedLevel(current) + dr;
          const int32_t g = GreenLevel(current) + dg;
          const int32_t b = BlueLevel(current) + db;
          if ((r | g | b) < 0 || r >= kLevels || g >= kLevels || b >= kLevels) continue;
          const ColourCode code = MakeCode(r, g, b);
          if (code == current || HoldsColour(fit, code, k)) continue;
          const double error = ErrorWithColour(bins, without, kHardware.point[code]);
          if (error < bestError) {
            bestError = error;
            bestCode = code;
          }
        }
      }
    }
    if (bestCode != current) {
      SetEntry(fit, k, bestCode);
      AssignBins(bins, fit, assignment);
    }
  }
}

// The whole fit from the centres in place: k-means, snapping, refinement.
void FitPalette(const RegionBins& bins, PaletteFit& fit, QualityWork& work) {
  RunLloydRounds(bins, fit, work.assignment);
  for (int32_t k = fit.fixed; k < fit.entries; ++k) {
    SetEntry(fit, k, NearestHardwareColour(fit.centre[static_cast<size_t>(k)]));
  }
  RefineSnappedPalette(bins, fit, work);
  SearchNeighbourColours(bins, fit, work);
}

// The entry whose loss would raise the Region's error least, and that rise.
double FindCheapestEntry(const RegionBins& bins, const PaletteFit& fit,
                         const BinAssignment& assignment, int32_t& entry) {
  std::array<double, kPaletteEntries> rise{};
  for (int32_t i = 0; i < bins.count; ++i) {
    const auto at = static_cast<size_t>(i);
    rise[static_cast<size_t>(assignment.entry[at])] +=
        static_cast<double>(bins.weight[at]) * (assignment.second[at] - assignment.best[at]);
  }
  entry = 0;
  for (int32_t k = 1; k < fit.entries; ++k) {
    if (rise[static_cast<size_t>(k)] < rise[static_cast<size_t>(entry)]) entry = k;
  }
  return rise[static_cast<size_t>(entry)];
}

// Colour 0: of the colours in the free palettes, the one whose absence costs the Regions least;
// on a tie the one serving the most pixels, then the lowest ColourCode.
ColourCode ChooseSharedColour(QualityWork& work) {
  std::array<double, kRegionCount> price{};
  std::array<double, kColourCodes> served{};
  std::array<bool, kColourCodes> candidate{};
  for (int32_t r = 0; r < kRegionCount; ++r) {
    const auto region = static_cast<size_t>(r);
    const PaletteFit& fit = work.fits[region];
    AssignBins(work.bins[region], fit, work.assignment);
    int32_t entry = 0;
    // A palette with a free entry takes colour 0 for nothing.
    price[region] = fit.entries < kPaletteEntries
                        ? 0
                        : FindCheapestEntry(work.bins[region], fit, work.assignment, entry);
    for (int32_t k = 0; k < fit.entries; ++k) {
      const ColourCode code = fit.code[static_cast<size_t>(k)];
      candidate[code] = true;
      served[code] += work.assignment.weight[static_cast<size_t>(k)];
    }
  }
  ColourCode best = 0;
  double bestCost = kFar;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    if (!candidate[static_cast<size_t>(c)]) continue;
    double cost = 0;
    for (int32_t r = 0; r < kRegionCount; ++r) {
      if (!HoldsColour(work.fits[static_cast<size_t>(r)], static_cast<ColourCode>(c), -1)) {
        cost += price[static_cast<size_t>(r)];
      }
    }
    if (cost < bestCost || (cost == bestCost && served[static_cast<size_t>(c)] > served[best])) {
      bestCost = cost;
      best = static_cast<ColourCode>(c);
    }
  }
  return best;
}

// Puts colour 0 into entry 0 of a fitted free palette, dropping the palette's cheapest entry if
// it lacks colour 0 and has no room, and then fits the other entries again around it.
void FitAroundSharedColour(const RegionBins& bins, ColourCode shared, PaletteFit& fit,
                           QualityWork& work) {
  int32_t held = -1;
  for (int32_t k = 0; k < fit.entries; ++k) {
    if (fit.code[static_cast<size_t>(k)] == shared) held = k;
  }
  int32_t dropped = held;
  if (held < 0 && fit.entries == kPaletteEntries) {
    AssignBins(bins, fit, work.assignment);
    FindCheapestEntry(bins, fit, work.assignment, dropped);
  }
  PaletteFit next;
  next.fixed = 1;
  next.entries = 1;
  SetEntry(next, 0, shared);
  for (int32_t k = 0; k < fit.entries; ++k) {
    if (k != dropped) SetEntry(next, next.entries++, fit.code[static_cast<size_t>(k)]);
  }
  fit = next;
  if (held >= 0) return;  // the same colours, already refined
  RefineSnappedPalette(bins, fit, work);
  SearchNeighbourColours(bins, fit, work);
}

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

void PrintBackgroundLine(const RunState& state) {
  PrintNumber(state.backgroundColour);
  PrintText(" ");
  PrintNumber(state.backgroundCount);
  EndLine();
}

// The palette size line, the preview drawing, the palette entries and the TileRecords of one
// Region; the TileRecords through the region tables that the default encoder writes from.
void EmitRegion(int32_t region, const QualityWork& work, RegionTables& tables) {
  const int32_t size = work.paletteSizes[static_cast<size_t>(region)];
  PrintText("colors ");
  PrintNumber(size);
  EndLine();
  const auto& palette = work.palettes[static_cast<size_t>(region)];
  for (int32_t e = 0; e < kPaletteEntries; ++e) {
    tables.colourList[static_cast<size_t>(e)] = {palette[static_cast<size_t>(e)], 0};
  }
  tables.listLength = static_cast<int16_t>(size);
  const int32_t left = RegionLeft(region);
  const int32_t top = RegionTop(region);
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    const auto& row = work.indices[static_cast<size_t>(top + y)];
    for (int32_t x = 0; x < kRegionWidth; ++x) {
      const uint8_t index = row[static_cast<size_t>(left + x)];
      tables.indices[static_cast<size_t>(y)][static_cast<size_t>(x)] = index;
      ShowPixel(static_cast<int16_t>(palette[index]), static_cast<int16_t>(left + x),
                static_cast<int16_t>(top + y));
    }
    if ((y & (kTileSize - 1)) == kTileSize - 1) RefreshPreview();
  }
  // The words are written here, not through WriteRegionPalette: a second caller of it would
  // change how the default encoder is compiled, and slow the default run.
  for (int32_t e = 0; e < kPaletteEntries; ++e) {
    WriteNext(kPaletteSlot, 2, MakeHardwareColour(palette[static_cast<size_t>(e)]));
  }
  WriteRegionTiles(tables);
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
  PrintBackgroundLine(state);
  for (int32_t r = 0; r < kRegionCount; ++r) EmitRegion(r, work, state.region);
  PresentPreview();
  return {};
}

}  // namespace pcebg
