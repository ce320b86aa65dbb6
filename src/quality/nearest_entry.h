// The search for the nearest palette entry, four colours at a time, which every stage from the
// fitting of the palettes to the mapping of the pixels runs.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "quality/float_lanes.h"
#include "quality/quality_stages.h"

namespace pcebg::quality {

static_assert((kEntries & (kEntries - 1)) == 0, "entry numbers are kept in a distance's low bits");

// The nearest entry of each lane (the lowest on a tie) and its distance, both in one tagged
// distance (float_lanes.h), and the tagged distance to the next nearest where asked for.
struct Nearest {
  FloatLanes best;
  FloatLanes second;
  IntLanes entry;
};

// The nearest of entries 0 .. entries - 1 in each lane, where distanceOf(k) gives the distances
// (not negative) of entry k. With kWithSecond also the distance to the next nearest (else
// kFar). The lowest is taken over kRuns runs side by side (entry k in run k % kRuns, at least
// kRuns entries) and then of those, so that each lane waits on a short chain: the tagged
// distances all differ, so the order of the minimums does not change what they find.
template <bool kWithSecond, int32_t kRuns = 1, typename DistanceOf>
inline Nearest NearestEntry(int32_t entries, DistanceOf distanceOf) {
  static_assert(kRuns == 1 || !kWithSecond, "the next nearest is found in one run");
  static_assert((kRuns & (kRuns - 1)) == 0);
  const auto tagged = [&](int32_t k) { return Tagged<kEntries>(distanceOf(k), IntLanes{} + k); };
  std::array<FloatLanes, kRuns> lowest;
  for (int32_t k = 0; k < kRuns; ++k) lowest[static_cast<size_t>(k)] = tagged(k);
  FloatLanes second = FloatLanes{} + kFar;
  for (int32_t k = kRuns; k < entries; ++k) {
    const FloatLanes d = tagged(k);
    const auto run = static_cast<size_t>(k % kRuns);
    if constexpr (kWithSecond) second = Lower(second, Higher(lowest[run], d));
    lowest[run] = Lower(lowest[run], d);
  }
  for (size_t step = 1; step < kRuns; step *= 2) {
    for (size_t run = 0; run < kRuns; run += 2 * step) {
      lowest[run] = Lower(lowest[run], lowest[run + step]);
    }
  }
  return {lowest[0], second, TagOf<kEntries>(lowest[0])};
}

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

// The nearest of a palette's first `entries` entries to four colours, by squared distance.
template <bool kWithSecond>
inline Nearest NearestInPalette(const SpreadEntries& palette, int32_t entries, FloatLanes l,
                                FloatLanes a, FloatLanes b) {
  return NearestEntry<kWithSecond>(entries, [&](int32_t k) {
    const auto n = static_cast<size_t>(k);
    const FloatLanes dl = l - palette.l[n];
    const FloatLanes da = a - palette.a[n];
    const FloatLanes db = b - palette.b[n];
    return dl * dl + da * da + db * db;
  });
}

// How the points of one cell lie to a palette: each point's nearest entry (the lowest on a tie),
// its distance and, when asked for, the distance to the next nearest entry.
struct CellMatch {
  std::array<float, kCellPoints> best{};
  std::array<float, kCellPoints> second{};
  std::array<int32_t, kCellPoints> entry{};
};

// Matches the 8 points of a cell (l, a and b from its first point on) against the entries of a
// palette, four points at a time.
template <bool kWithSecond>
void MatchCell(const float* l, const float* a, const float* b, const Palette& palette,
               const SpreadEntries& spread, CellMatch& match) {
  for (size_t i = 0; i < kCellPoints; i += kLanes) {
    const Nearest nearest = NearestInPalette<kWithSecond>(spread, palette.entries, LoadLanes(l + i),
                                                          LoadLanes(a + i), LoadLanes(b + i));
    StoreLanes(nearest.best, match.best.data() + i);
    StoreLanes(nearest.second, match.second.data() + i);
    std::memcpy(match.entry.data() + i, &nearest.entry, sizeof(nearest.entry));
  }
}

}  // namespace pcebg::quality
