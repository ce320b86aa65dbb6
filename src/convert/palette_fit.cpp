// The palette fitting of --quality and --dither:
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
// Regions drop that entry, take colour 0 and are fitted again from there.
#include <algorithm>

#include "quality_fit.h"

namespace pcebg::quality {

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

namespace {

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
          if ((r | g | b) < 0 || r >= kLevelCount || g >= kLevelCount || b >= kLevelCount) continue;
          const ColourCode code = MakeColourCode(r, g, b);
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

}  // namespace

// The whole fit from the centres in place: k-means, snapping, refinement.
void FitPalette(const RegionBins& bins, PaletteFit& fit, QualityWork& work) {
  RunLloydRounds(bins, fit, work.assignment);
  for (int32_t k = fit.fixed; k < fit.entries; ++k) {
    SetEntry(fit, k, NearestHardwareColour(fit.centre[static_cast<size_t>(k)]));
  }
  RefineSnappedPalette(bins, fit, work);
  SearchNeighbourColours(bins, fit, work);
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

}  // namespace pcebg::quality
