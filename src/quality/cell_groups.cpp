// Which palette each cell takes: first groups of cells of like mean colour, to fit the palettes
// to; then every cell moved to the palette that shows its points best.
//
// With a dither the measure of a palette is not only its nearest entry: a colour between two near
// entries is shown by mixing them, so a point is as far from the palette as from the nearest
// mix of its nearest entry with another entry within reach. Without that measure a cell of sky
// may take a palette that holds one blue near the sky's colour and nothing to dither it with,
// and show as a flat block. The dithers mix on the choice axes, where a mix of two entries lies
// on the straight line between them, so with a dither the cells are measured there.
//
// Every cell is measured first by its mean colour against all palettes; when the best of them
// shows it clearly better than the palette of its group, both are then measured point by point.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "quality/float_lanes.h"
#include "quality/nearest_entry.h"
#include "quality/quality_stages.h"

namespace pcebg::quality {
namespace {

// Rounds of k-means on the cells' mean colours for the first groups.
constexpr int32_t kMeansRounds = 2;
// A cell is measured point by point against another palette only when that palette shows its
// mean colour clearly better than its own does, by this share of its own distance at most.
constexpr float kClearlyBetter = 0.7f;
// Entries farther apart than this on the choice axes are not mixed: their mix would show as a
// pattern of two distinct colours rather than as a colour between them.
constexpr float kMixReach = 60.0f;
// A point this close to its nearest entry (squared, on the choice axes) needs no mix.
constexpr float kCloseEnough = 9.0f;
// The partners of an entry that its mixes are sought with, in groups of four lanes.
constexpr int32_t kMaxPartners = 8;
constexpr size_t kMixGroups = kMaxPartners / kLanes;

// The entries within reach of each entry, the nearest first, at most kMaxPartners of them: the
// step to each as four lanes per coordinate, with the inverse of its squared length (0 for an
// empty lane, whose mix is then the entry itself).
struct Mixes {
  using Steps = std::array<std::array<FloatLanes, kMixGroups>, kEntries>;
  Steps stepL{}, stepA{}, stepB{}, inverse{};
};

Mixes FindMixes(const Palette& palette) {
  Mixes mixes;
  for (int32_t e = 0; e < palette.entries; ++e) {
    const Colour from = palette.Entry(e);
    std::array<float, kEntries> length{};
    std::array<int32_t, kEntries> order{};
    int32_t count = 0;
    for (int32_t k = 0; k < palette.entries; ++k) {
      const Colour to = palette.Entry(k);
      const float d = SquaredDistance(to.l, to.a, to.b, from);
      if (k == e || d <= 0 || d > kMixReach * kMixReach) continue;
      length[static_cast<size_t>(k)] = d;
      order[static_cast<size_t>(count++)] = k;
    }
    std::sort(order.begin(), order.begin() + count, [&](int32_t x, int32_t y) {
      const float lx = length[static_cast<size_t>(x)];
      const float ly = length[static_cast<size_t>(y)];
      return lx != ly ? lx < ly : x < y;
    });
    const auto at = static_cast<size_t>(e);
    for (int32_t i = 0; i < std::min(count, kMaxPartners); ++i) {
      const auto k = order[static_cast<size_t>(i)];
      const Colour to = palette.Entry(k);
      const auto group = static_cast<size_t>(i / kLanes);
      const int32_t lane = i % kLanes;
      mixes.stepL[at][group][lane] = to.l - from.l;
      mixes.stepA[at][group][lane] = to.a - from.a;
      mixes.stepB[at][group][lane] = to.b - from.b;
      mixes.inverse[at][group][lane] = 1.0f / length[static_cast<size_t>(k)];
    }
  }
  return mixes;
}

// The squared distance of colour (l, a, b) from the mixes of its nearest entry e, at most best.
float MixDistance(const Palette& palette, const Mixes& mixes, int32_t e, float best, float l,
                  float a, float b) {
  if (best <= kCloseEnough) return best;
  const Colour from = palette.Entry(e);
  const float ol = l - from.l;
  const float oa = a - from.a;
  const float ob = b - from.b;
  const auto at = static_cast<size_t>(e);
  // How far along each step the colour lies, held to the step; behind the entry, the entry.
  constexpr FloatLanes kZero = {0, 0, 0, 0};
  constexpr FloatLanes kOne = {1, 1, 1, 1};
  FloatLanes nearest = FloatLanes{} + best;
  for (size_t g = 0; g < kMixGroups; ++g) {
    const FloatLanes& sl = mixes.stepL[at][g];
    const FloatLanes& sa = mixes.stepA[at][g];
    const FloatLanes& sb = mixes.stepB[at][g];
    FloatLanes t = (ol * sl + oa * sa + ob * sb) * mixes.inverse[at][g];
    t = Lower(kOne, t < kZero ? kZero : t);
    const FloatLanes rl = ol - t * sl;
    const FloatLanes ra = oa - t * sa;
    const FloatLanes rb = ob - t * sb;
    nearest = Lower(nearest, rl * rl + ra * ra + rb * rb);
  }
  return LowestLane(nearest)[0];
}

// How far the points of a cell are from a palette, in all.
float CellCost(const CellPointSet& points, const Palette& palette, const SpreadEntries& spread,
               const Mixes* mixes) {
  CellMatch match;
  MatchCell<false>(points.l.data(), points.a.data(), points.b.data(), palette, spread, match);
  float cost = 0;
  for (size_t i = 0; i < kCellPoints; ++i) {
    float d = match.best[i];
    if (mixes != nullptr) {
      d = MixDistance(palette, *mixes, match.entry[i], d, points.l[i], points.a[i], points.b[i]);
    }
    cost += d;
  }
  return cost;
}

// The nearest of `count` centres to the mean colour of each cell, centre by centre over all
// cells.
void NearestCentres(const Points& means, const std::array<Colour, kMaxBoxes>& centres,
                    int32_t count, std::vector<float>& best, std::vector<int32_t>& nearest) {
  const auto n = static_cast<size_t>(means.count);
  for (size_t c = 0; c < n; ++c) {
    best[c] = SquaredDistance(means.l[c], means.a[c], means.b[c], centres[0]);
    nearest[c] = 0;
  }
  for (int32_t k = 1; k < count; ++k) {
    const Colour centre = centres[static_cast<size_t>(k)];
    for (size_t c = 0; c < n; ++c) {
      const float d = SquaredDistance(means.l[c], means.a[c], means.b[c], centre);
      const int32_t closer = -static_cast<int32_t>(d < best[c]);
      nearest[c] = (nearest[c] & ~closer) | (k & closer);
      best[c] = std::min(best[c], d);
    }
  }
}

// The palettes on the choice axes, the entries as the hardware shows them.
std::array<Palette, kPalettes> OnChoiceAxes(std::span<const Palette> palettes) {
  std::array<Palette, kPalettes> onAxes{};
  std::copy(palettes.begin(), palettes.end(), onAxes.begin());
  for (Palette& palette : onAxes) {
    for (size_t k = 0; k < kEntries; ++k) {
      const Colour c = ShownOnChoiceAxes(palette.code[k]);
      palette.at.l[k] = c.l;
      palette.at.a[k] = c.a;
      palette.at.b[k] = c.b;
    }
  }
  return onAxes;
}

}  // namespace

void CellPointSource::Load(int32_t cell, CellPointSet& into) const {
  if (table == nullptr) {
    LoadCellChoicePoints(*picture, cell, into);
    return;
  }
  const auto first = static_cast<std::ptrdiff_t>(cell * kCellPoints);
  std::copy_n(table->l.begin() + first, kCellPoints, into.l.begin());
  std::copy_n(table->a.begin() + first, kCellPoints, into.a.begin());
  std::copy_n(table->b.begin() + first, kCellPoints, into.b.begin());
}

Points MeanOfCells(const CellPointSource& points) {
  const int32_t cells = points.Cells();
  Points means(cells);
  CellPointSet cell;
  for (size_t c = 0; c < static_cast<size_t>(cells); ++c) {
    points.Load(static_cast<int32_t>(c), cell);
    float l = 0;
    float a = 0;
    float b = 0;
    for (size_t j = 0; j < kCellPoints; ++j) {
      l += cell.l[j];
      a += cell.a[j];
      b += cell.b[j];
    }
    means.l[c] = l / kCellPoints;
    means.a[c] = a / kCellPoints;
    means.b[c] = b / kCellPoints;
  }
  return means;
}

CellGroups GroupCellsByColour(const Points& means, int32_t palettes) {
  const auto cells = static_cast<size_t>(means.count);
  std::vector<int32_t> members(cells);
  std::iota(members.begin(), members.end(), 0);
  std::array<Colour, kMaxBoxes> centres{};
  const int32_t count =
      SplitIntoBoxes(means.l.data(), means.a.data(), means.b.data(), members, palettes, centres);
  std::vector<float> best(cells);
  std::vector<int32_t> nearest(cells);
  for (int32_t round = 0; round < kMeansRounds; ++round) {
    NearestCentres(means, centres, count, best, nearest);
    std::array<double, kMaxBoxes> weight{};
    std::array<std::array<double, 3>, kMaxBoxes> sum{};
    for (size_t c = 0; c < cells; ++c) {
      const auto k = static_cast<size_t>(nearest[c]);
      weight[k] += 1;
      sum[k][0] += means.l[c];
      sum[k][1] += means.a[c];
      sum[k][2] += means.b[c];
    }
    for (size_t k = 0; k < static_cast<size_t>(count); ++k) {
      if (weight[k] > 0) {
        centres[k] = {static_cast<float>(sum[k][0] / weight[k]),
                      static_cast<float>(sum[k][1] / weight[k]),
                      static_cast<float>(sum[k][2] / weight[k])};
      }
    }
  }
  NearestCentres(means, centres, count, best, nearest);
  CellGroups groups(static_cast<size_t>(InWholeLanes(means.count)));
  for (size_t c = 0; c < cells; ++c) groups[c] = static_cast<uint8_t>(nearest[c]);
  return groups;
}

CellGroups MoveCellsToBestPalettes(const CellPointSource& points, const Points& means,
                                   std::span<const Palette> palettes, bool mixes,
                                   const CellGroups& groups) {
  // For a dither, the palettes on the choice axes.
  const std::array<Palette, kPalettes> onAxes =
      mixes ? OnChoiceAxes(palettes) : std::array<Palette, kPalettes>{};
  const std::span<const Palette> measured =
      mixes ? std::span<const Palette>(onAxes.data(), palettes.size()) : palettes;
  const auto count = static_cast<int32_t>(palettes.size());
  // The mixes only for a dither: a run without one never touches their memory.
  std::vector<Mixes> reach(mixes ? measured.size() : 0);
  std::vector<SpreadEntries> spread(measured.size());
  for (size_t p = 0; p < measured.size(); ++p) {
    spread[p] = SpreadPalette(measured[p]);
    if (mixes) reach[p] = FindMixes(measured[p]);
  }
  // The palette that shows each cell's mean colour best, four cells at a time, and how near it
  // and the cell's own palette come.
  const auto lanes = static_cast<size_t>(InWholeLanes(means.count));
  std::vector<int32_t> chosen(lanes);
  std::vector<float> ownDistance(lanes);
  std::vector<float> chosenDistance(lanes);
  for (size_t c = 0; c < lanes; c += kLanes) {
    const FloatLanes l = LoadLanes(means.l.data() + c);
    const FloatLanes a = LoadLanes(means.a.data() + c);
    const FloatLanes b = LoadLanes(means.b.data() + c);
    FloatLanes lowest = FloatLanes{} + kFar;
    FloatLanes owned = FloatLanes{} + kFar;
    const IntLanes own = {groups[c], groups[c + 1], groups[c + 2], groups[c + 3]};
    IntLanes palette = IntLanes{};
    for (int32_t p = 0; p < count; ++p) {
      const int32_t entries = measured[static_cast<size_t>(p)].entries;
      if (entries == 0) continue;
      const FloatLanes d =
          NearestInPalette<false>(spread[static_cast<size_t>(p)], entries, l, a, b).best;
      const IntLanes lower = d < lowest;
      palette = lower ? IntLanes{} + p : palette;
      lowest = Lower(lowest, d);
      owned = own == p ? d : owned;
    }
    std::memcpy(chosen.data() + c, &palette, sizeof(palette));
    StoreLanes(owned, ownDistance.data() + c);
    StoreLanes(lowest, chosenDistance.data() + c);
  }
  // Point by point: the cell's own palette first, so that a tie keeps it.
  CellGroups moved = groups;
  CellPointSet cell;
  for (int32_t c = 0; c < means.count; ++c) {
    const auto at = static_cast<size_t>(c);
    const int32_t mine = groups[at];
    const int32_t other = chosen[at];
    if (other == mine || !(chosenDistance[at] < kClearlyBetter * ownDistance[at])) continue;
    points.Load(c, cell);
    const auto measure = [&](int32_t p) {
      const auto n = static_cast<size_t>(p);
      return CellCost(cell, measured[n], spread[n], mixes ? &reach[n] : nullptr);
    };
    if (measure(other) < measure(mine)) moved[at] = static_cast<uint8_t>(other);
  }
  return moved;
}

}  // namespace pcebg::quality
