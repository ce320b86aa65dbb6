// The palettes of the quality reduction, each fitted to the points of the cells of its group:
//   1. the points split into boxes, always the box of the largest squared error at the mean of
//      its widest coordinate; each box's mean is a first entry;
//   2. every entry snapped to the nearest hardware colour;
//   3. refined after snapping: every entry moved to the hardware colour nearest to the mean of
//      the points that it serves (a k-means round on the hardware colours); an entry that no point
//      uses moves to the point that is served worst.
// Colour 0 is then the colour that the palettes pay least for: a palette that lacks it and has
// no free entry pays what dropping its cheapest entry costs, and drops it.
#include <algorithm>
#include <bit>
#include <limits>

#include "quality/quality_work.h"

namespace pcebg::quality {
namespace {

// The colours of about the same lightness that a snap searches first.
constexpr int32_t kFirstWindow = 128;
static_assert((kColourCodes / kFirstWindow) * kFirstWindow == kColourCodes);

// The number, sums and sums of squares of a set of colours, from which their mean and squared
// error follow.
struct Moments {
  double count = 0;
  std::array<double, 3> sum{};
  std::array<double, 3> squares{};

  void Add(float l, float a, float b) {
    count += 1;
    sum[0] += l;
    sum[1] += a;
    sum[2] += b;
    squares[0] += static_cast<double>(l) * l;
    squares[1] += static_cast<double>(a) * a;
    squares[2] += static_cast<double>(b) * b;
  }
  double Spread(size_t axis) const {
    return count > 0 ? std::max(0.0, squares[axis] - sum[axis] * sum[axis] / count) : 0;
  }
  double Error() const { return Spread(0) + Spread(1) + Spread(2); }
  Colour Mean() const {
    return {static_cast<float>(sum[0] / count), static_cast<float>(sum[1] / count),
            static_cast<float>(sum[2] / count)};
  }
  Moments Minus(const Moments& part) const {
    Moments rest;
    rest.count = count - part.count;
    for (size_t i = 0; i < 3; ++i) {
      rest.sum[i] = sum[i] - part.sum[i];
      rest.squares[i] = squares[i] - part.squares[i];
    }
    return rest;
  }
};

// The cells of each group, in map order.
struct GroupCells {
  std::array<int32_t, kCells> cells{};
  std::array<int32_t, kPalettes + 1> start{};
};

void ListGroupCells(const CellGroups& groups, int32_t cells, GroupCells& list) {
  list.start.fill(0);
  for (int32_t c = 0; c < cells; ++c) {
    ++list.start[static_cast<size_t>(groups[static_cast<size_t>(c)]) + 1];
  }
  for (int32_t p = 0; p < kPalettes; ++p) {
    list.start[static_cast<size_t>(p) + 1] += list.start[static_cast<size_t>(p)];
  }
  std::array<int32_t, kPalettes> next{};
  std::copy_n(list.start.begin(), kPalettes, next.begin());
  for (int32_t c = 0; c < cells; ++c) {
    list.cells[static_cast<size_t>(next[groups[static_cast<size_t>(c)]]++)] = c;
  }
}

void SetEntry(const QualityWork& work, Palette& palette, int32_t k, ColourCode code) {
  const auto at = static_cast<size_t>(k);
  palette.code[at] = code;
  palette.at.l[at] = work.hardware.l[code];
  palette.at.a[at] = work.hardware.a[code];
  palette.at.b[at] = work.hardware.b[code];
}

// The place in the lightness order of the hardware colour nearest to c among places
// [from, to) that none of the palette's entries 0 .. taken - 1 but entry k holds, and its
// distance. Each place is put into the low bits of its distance (the lowest place wins a tie of
// the remaining bits), so that the search is one lane-wise minimum, without branches.
int32_t NearestPlace(const QualityWork& work, const Palette& palette, int32_t k, int32_t taken,
                     const Colour& c, int32_t from, int32_t to, float& distance) {
  constexpr int32_t kPlaceBits = 9;
  static_assert(kColourCodes <= 1 << kPlaceBits);
  constexpr int32_t kPlaceMask = (1 << kPlaceBits) - 1;
  std::array<FloatLanes, kColourCodes / kLanes> distances;
  for (int32_t h = from; h < to; h += kLanes) {
    const auto at = static_cast<size_t>(h);
    const FloatLanes dl = LoadLanes(work.byLightness.l.data() + at) - c.l;
    const FloatLanes da = LoadLanes(work.byLightness.a.data() + at) - c.a;
    const FloatLanes db = LoadLanes(work.byLightness.b.data() + at) - c.b;
    distances[at / kLanes] = dl * dl + da * da + db * db;
  }
  for (int32_t other = 0; other < taken; ++other) {
    const int32_t place = work.lightnessPlace[palette.code[static_cast<size_t>(other)]];
    if (other != k && place >= from && place < to) {
      distances[static_cast<size_t>(place / kLanes)][place % kLanes] = kFar;
    }
  }
  const IntLanes high = IntLanes{} + ~kPlaceMask;
  IntLanes nearest = IntLanes{} + std::numeric_limits<int32_t>::max();
  for (int32_t h = from; h < to; h += kLanes) {
    const IntLanes places = IntLanes{0, 1, 2, 3} + h;
    // Distances are not negative, so their bits order them as their values do.
    const IntLanes tagged =
        (std::bit_cast<IntLanes>(distances[static_cast<size_t>(h / kLanes)]) & high) | places;
    nearest = Lower(nearest, tagged);
  }
  const int32_t found = LowestLane(nearest)[0];
  distance = std::bit_cast<float>(found & ~kPlaceMask);
  return found & kPlaceMask;
}

// The hardware colour nearest to c that none of the palette's entries 0 .. taken - 1 but entry k
// holds. The colours of about the same lightness are searched first, then twice as many, then
// all, until no colour left out could be nearer, which its difference in lightness alone rules
// out otherwise.
ColourCode SnapToHardware(const QualityWork& work, const Palette& palette, int32_t k, int32_t taken,
                          const Colour& c) {
  const auto& lightness = work.byLightness.l;
  const auto place = static_cast<int32_t>(
      std::lower_bound(lightness.begin(), lightness.end(), c.l) - lightness.begin());
  const auto outside = [&](int32_t at) {
    const float dl = lightness[static_cast<size_t>(at)] - c.l;
    return dl * dl;
  };
  float distance = 0;
  int32_t nearest = 0;
  for (int32_t window = kFirstWindow; window <= kColourCodes; window *= 2) {
    const int32_t from = std::clamp((place - window / 2) & ~(kLanes - 1), 0, kColourCodes - window);
    const int32_t to = from + window;
    nearest = NearestPlace(work, palette, k, taken, c, from, to, distance);
    if ((from == 0 || outside(from - 1) >= distance) &&
        (to == kColourCodes || outside(to) >= distance)) {
      break;
    }
  }
  return work.lightnessCode[static_cast<size_t>(nearest)];
}

// For each entry of a palette: the points it serves and what its loss would add to the error.
struct EntryShares {
  std::array<double, kEntries> served{};
  std::array<double, kEntries> rise{};
};

// The number and the sum of a set of colours.
struct Sums {
  double count = 0;
  double l = 0;
  double a = 0;
  double b = 0;

  void Add(float cl, float ca, float cb) {
    count += 1;
    l += cl;
    a += ca;
    b += cb;
  }
  Colour Mean() const {
    return {static_cast<float>(l / count), static_cast<float>(a / count),
            static_cast<float>(b / count)};
  }
};

// What the points of a group's cells make of a palette: the sums of the points that each entry
// serves, the point served worst and the entries' shares.
struct GroupFit {
  std::array<Sums, kEntries> served{};
  Colour worst;
  EntryShares shares;
};

GroupFit MatchGroup(const QualityWork& work, const int32_t* cells, int32_t count,
                    const Palette& palette) {
  GroupFit fit;
  float worst = -1;
  CellMatch match;
  const SpreadEntries spread = SpreadPalette(palette);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t cell = cells[i];
    MatchCell<true>(work.points, cell, palette, spread, match);
    for (int32_t j = 0; j < kCellPoints; ++j) {
      const auto at = static_cast<size_t>(cell * kCellPoints + j);
      const auto n = static_cast<size_t>(j);
      const auto e = static_cast<size_t>(match.entry[n]);
      const float d = match.best[n];
      fit.served[e].Add(work.points.l[at], work.points.a[at], work.points.b[at]);
      fit.shares.rise[e] += match.second[n] - d;
      if (d > worst) {
        worst = d;
        fit.worst = {work.points.l[at], work.points.a[at], work.points.b[at]};
      }
    }
  }
  for (size_t k = 0; k < kEntries; ++k) fit.shares.served[k] = fit.served[k].count;
  return fit;
}

// The palette of one group, all of its entries free, and its shares.
EntryShares FitGroupPalette(QualityWork& work, const int32_t* cells, int32_t count,
                            Palette& palette) {
  palette = {};
  if (count == 0) return {};
  // The first entries come from every other point, in a checkerboard: the boxes' means need no
  // more, and the refinement sees all the points.
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t j = 0; j < kCellPoints; ++j) {
      if (((j / kPointsPerRow) ^ j) & 1) continue;
      work.members[static_cast<size_t>(n++)] = cells[i] * kCellPoints + j;
    }
  }
  std::array<Colour, kMaxBoxes> centres{};
  palette.entries = SplitIntoBoxes(work.points.l.data(), work.points.a.data(), work.points.b.data(),
                                   work.members.data(), work.scratch.data(), n, kEntries, centres);
  // Snapping: entries are taken in order, each avoiding the colours of the entries before it.
  for (int32_t k = 0; k < palette.entries; ++k) {
    SetEntry(work, palette, k,
             SnapToHardware(work, palette, k, k, centres[static_cast<size_t>(k)]));
  }
  // The refinement: every entry moves to the hardware colour nearest to the mean of the points
  // that it serves. The shares stay those before the move, which moves each entry a little.
  const GroupFit snapped = MatchGroup(work, cells, count, palette);
  for (int32_t k = 0; k < palette.entries; ++k) {
    const Sums& m = snapped.served[static_cast<size_t>(k)];
    SetEntry(
        work, palette, k,
        SnapToHardware(work, palette, k, palette.entries, m.count > 0 ? m.Mean() : snapped.worst));
  }
  return snapped.shares;
}

int32_t CheapestEntry(const EntryShares& shares, int32_t entries) {
  int32_t cheapest = 0;
  for (int32_t k = 1; k < entries; ++k) {
    if (shares.rise[static_cast<size_t>(k)] < shares.rise[static_cast<size_t>(cheapest)])
      cheapest = k;
  }
  return cheapest;
}

bool Holds(const Palette& palette, ColourCode code) {
  return std::find(palette.code.begin(), palette.code.begin() + palette.entries, code) !=
         palette.code.begin() + palette.entries;
}

// Colour 0 in entry 0, then the palette's other colours in their order, without the dropped one.
void PutSharedColour(const QualityWork& work, ColourCode shared, int32_t dropped,
                     Palette& palette) {
  Palette next;
  SetEntry(work, next, 0, shared);
  next.entries = 1;
  for (int32_t k = 0; k < palette.entries; ++k) {
    const ColourCode code = palette.code[static_cast<size_t>(k)];
    if (k != dropped && code != shared) SetEntry(work, next, next.entries++, code);
  }
  for (int32_t k = next.entries; k < kEntries; ++k) SetEntry(work, next, k, shared);
  palette = next;
}

// Puts the members whose coordinate is below `below` first, in their order, then the others in
// theirs; returns how many are below. Every member is written to both sides' next place and the
// side's count moves on by the comparison, so that no branch depends on the colours.
int32_t PartitionBelow(const float* coordinate, float below, int32_t* members, int32_t n,
                       int32_t* scratch) {
  int32_t low = 0;
  int32_t high = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t m = members[i];
    const int32_t is = coordinate[static_cast<size_t>(m)] < below ? 1 : 0;
    members[low] = m;
    scratch[high] = m;
    low += is;
    high += 1 - is;
  }
  std::copy_n(scratch, high, members + low);
  return low;
}

}  // namespace

ColourCode FitPalettes(QualityWork& work) {
  static GroupCells list;  // as large as the largest map
  ListGroupCells(work.groups, work.cells, list);
  std::array<EntryShares, kPalettes> shares{};
  std::array<double, kPalettes> price{};
  std::array<double, kColourCodes> served{};
  std::array<bool, kColourCodes> candidate{};
  for (int32_t p = 0; p < work.paletteCount; ++p) {
    const auto at = static_cast<size_t>(p);
    const int32_t* cells = list.cells.data() + list.start[at];
    const int32_t count = list.start[at + 1] - list.start[at];
    Palette& palette = work.palettes[at];
    shares[at] = FitGroupPalette(work, cells, count, palette);
    // A palette with a free entry takes colour 0 for nothing.
    price[at] =
        palette.entries < kEntries
            ? 0
            : shares[at].rise[static_cast<size_t>(CheapestEntry(shares[at], palette.entries))];
    for (int32_t k = 0; k < palette.entries; ++k) {
      const ColourCode code = palette.code[static_cast<size_t>(k)];
      candidate[code] = true;
      served[code] += shares[at].served[static_cast<size_t>(k)];
    }
  }
  // On a tie, the colour serving the most points, then the lowest ColourCode.
  ColourCode shared = 0;
  double lowest = -1;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    if (!candidate[static_cast<size_t>(c)]) continue;
    double cost = 0;
    for (int32_t p = 0; p < work.paletteCount; ++p) {
      if (!Holds(work.palettes[static_cast<size_t>(p)], static_cast<ColourCode>(c))) {
        cost += price[static_cast<size_t>(p)];
      }
    }
    if (lowest < 0 || cost < lowest ||
        (cost == lowest && served[static_cast<size_t>(c)] > served[shared])) {
      lowest = cost;
      shared = static_cast<ColourCode>(c);
    }
  }
  for (int32_t p = 0; p < work.paletteCount; ++p) {
    Palette& palette = work.palettes[static_cast<size_t>(p)];
    const bool full = palette.entries == kEntries && !Holds(palette, shared);
    PutSharedColour(work, shared,
                    full ? CheapestEntry(shares[static_cast<size_t>(p)], palette.entries) : -1,
                    palette);
  }
  return shared;
}

int32_t SplitIntoBoxes(const float* l, const float* a, const float* b, int32_t* members,
                       int32_t* scratch, int32_t n, int32_t boxes,
                       std::array<Colour, kMaxBoxes>& centres) {
  const float* axes[3] = {l, a, b};
  std::array<int32_t, kMaxBoxes> begin{};
  std::array<int32_t, kMaxBoxes> end{};
  std::array<Moments, kMaxBoxes> moments{};
  std::array<bool, kMaxBoxes> whole{};  // boxes that cannot be split
  const auto measure = [&](int32_t from, int32_t to) {
    Moments m;
    for (int32_t i = from; i < to; ++i) {
      const auto at = static_cast<size_t>(members[i]);
      m.Add(l[at], a[at], b[at]);
    }
    return m;
  };
  if (n == 0) return 0;
  int32_t count = 1;
  end[0] = n;
  moments[0] = measure(0, n);
  while (count < boxes) {
    int32_t widest = -1;
    for (int32_t box = 0; box < count; ++box) {
      const Moments& m = moments[static_cast<size_t>(box)];
      if (whole[static_cast<size_t>(box)] || m.count < 2 || m.Error() <= 0) continue;
      if (widest < 0 || m.Error() > moments[static_cast<size_t>(widest)].Error()) widest = box;
    }
    if (widest < 0) break;
    const auto w = static_cast<size_t>(widest);
    size_t axis = 0;
    for (size_t k = 1; k < 3; ++k) {
      if (moments[w].Spread(k) > moments[w].Spread(axis)) axis = k;
    }
    const float* coordinate = axes[axis];
    const auto mean = static_cast<float>(moments[w].sum[axis] / moments[w].count);
    const int32_t split =
        PartitionBelow(coordinate, mean, members + begin[w], end[w] - begin[w], scratch) + begin[w];
    if (split == begin[w] || split == end[w]) {
      whole[w] = true;  // the rounding of the mean left nothing to split on
      continue;
    }
    const auto next = static_cast<size_t>(count++);
    begin[next] = split;
    end[next] = end[w];
    end[w] = split;
    const Moments all = moments[w];
    moments[w] = measure(begin[w], end[w]);
    moments[next] = all.Minus(moments[w]);
  }
  for (int32_t box = 0; box < count; ++box)
    centres[static_cast<size_t>(box)] = moments[static_cast<size_t>(box)].Mean();
  return count;
}

}  // namespace pcebg::quality
