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
#include <vector>

#include "quality/float_lanes.h"
#include "quality/nearest_entry.h"
#include "quality/quality_stages.h"

namespace pcebg::quality {
namespace {

// The colours of about the same lightness that a snap searches first.
constexpr int32_t kFirstWindow = 128;
static_assert((kColourCodes / kFirstWindow) * kFirstWindow == kColourCodes);

// The cells of each group, in map order: those of group p from start[p] on.
struct GroupCells {
  std::vector<int32_t> cells;
  std::array<int32_t, kPalettes + 1> start{};

  std::span<const int32_t> Of(int32_t p) const {
    const auto at = static_cast<size_t>(p);
    return std::span<const int32_t>(cells).subspan(static_cast<size_t>(start[at]),
                                                   static_cast<size_t>(start[at + 1] - start[at]));
  }
};

GroupCells ListGroupCells(const CellGroups& groups, int32_t cells) {
  GroupCells list;
  list.cells.resize(static_cast<size_t>(cells));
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
  return list;
}

void SetEntry(const HardwareColours& hardware, Palette& palette, int32_t k, ColourCode code) {
  const auto at = static_cast<size_t>(k);
  palette.code[at] = code;
  palette.at.l[at] = hardware.shown.l[code];
  palette.at.a[at] = hardware.shown.a[code];
  palette.at.b[at] = hardware.shown.b[code];
}

// The place in the lightness order of the hardware colour nearest to c among places
// [from, to) that none of the palette's entries 0 .. taken - 1 but entry k holds, and its
// distance. Each distance is tagged with its place (the lowest place wins a tie), so that the
// search is one lane-wise minimum, without branches.
int32_t NearestPlace(const HardwareColours& hardware, const Palette& palette, int32_t k,
                     int32_t taken, const Colour& c, int32_t from, int32_t to, float& distance) {
  constexpr int32_t kPlaces = 1 << 9;
  static_assert(kColourCodes <= kPlaces);
  std::array<FloatLanes, kColourCodes / kLanes> distances;
  for (int32_t h = from; h < to; h += kLanes) {
    const auto at = static_cast<size_t>(h);
    const FloatLanes dl = LoadLanes(hardware.byLightness.l.data() + at) - c.l;
    const FloatLanes da = LoadLanes(hardware.byLightness.a.data() + at) - c.a;
    const FloatLanes db = LoadLanes(hardware.byLightness.b.data() + at) - c.b;
    distances[at / kLanes] = dl * dl + da * da + db * db;
  }
  for (int32_t other = 0; other < taken; ++other) {
    const int32_t place = hardware.lightnessPlace[palette.code[static_cast<size_t>(other)]];
    if (other != k && place >= from && place < to) {
      distances[static_cast<size_t>(place / kLanes)][place % kLanes] = kFar;
    }
  }
  const auto tagged = [&](int32_t h) {
    return Tagged<kPlaces>(distances[static_cast<size_t>(h / kLanes)], IntLanes{0, 1, 2, 3} + h);
  };
  FloatLanes nearest = tagged(from);
  for (int32_t h = from + kLanes; h < to; h += kLanes) nearest = Lower(nearest, tagged(h));
  const FloatLanes lowest = LowestLane(nearest);
  distance = Untagged<kPlaces>(lowest)[0];
  return TagOf<kPlaces>(lowest)[0];
}

// The hardware colour nearest to c that none of the palette's entries 0 .. taken - 1 but entry k
// holds. The colours of about the same lightness are searched first, then twice as many, then
// all, until no colour left out could be nearer, which its difference in lightness alone rules
// out otherwise.
ColourCode SnapToHardware(const HardwareColours& hardware, const Palette& palette, int32_t k,
                          int32_t taken, const Colour& c) {
  const auto& lightness = hardware.byLightness.l;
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
    nearest = NearestPlace(hardware, palette, k, taken, c, from, to, distance);
    if ((from == 0 || outside(from - 1) >= distance) &&
        (to == kColourCodes || outside(to) >= distance)) {
      break;
    }
  }
  return hardware.lightnessCode[static_cast<size_t>(nearest)];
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

GroupFit MatchGroup(const Points& points, std::span<const int32_t> cells, const Palette& palette) {
  GroupFit fit;
  float worst = -1;
  CellMatch match;
  const SpreadEntries spread = SpreadPalette(palette);
  for (const int32_t cell : cells) {
    const auto first = static_cast<size_t>(cell * kCellPoints);
    MatchCell<true>(points.l.data() + first, points.a.data() + first, points.b.data() + first,
                    palette, spread, match);
    for (int32_t j = 0; j < kCellPoints; ++j) {
      const auto at = static_cast<size_t>(cell * kCellPoints + j);
      const auto n = static_cast<size_t>(j);
      const auto e = static_cast<size_t>(match.entry[n]);
      const float d = match.best[n];
      fit.served[e].Add(points.l[at], points.a[at], points.b[at]);
      fit.shares.rise[e] += match.second[n] - d;
      if (d > worst) {
        worst = d;
        fit.worst = {points.l[at], points.a[at], points.b[at]};
      }
    }
  }
  for (size_t k = 0; k < kEntries; ++k) fit.shares.served[k] = fit.served[k].count;
  return fit;
}

// The palette of one group, all of its entries free, and its shares.
EntryShares FitGroupPalette(const Points& points, std::span<const int32_t> cells,
                            const HardwareColours& hardware, Palette& palette) {
  palette = {};
  if (cells.empty()) return {};
  // The first entries come from every other point, in a checkerboard: the boxes' means need no
  // more, and the refinement sees all the points.
  std::vector<int32_t> members;
  members.reserve(cells.size() * kCellPoints / 2);
  for (const int32_t cell : cells) {
    for (int32_t j = 0; j < kCellPoints; ++j) {
      if (((j / kPointsPerRow) ^ j) & 1) continue;
      members.push_back(cell * kCellPoints + j);
    }
  }
  std::array<Colour, kMaxBoxes> centres{};
  palette.entries =
      SplitIntoBoxes(points.l.data(), points.a.data(), points.b.data(), members, kEntries, centres);
  // Snapping: entries are taken in order, each avoiding the colours of the entries before it.
  for (int32_t k = 0; k < palette.entries; ++k) {
    SetEntry(hardware, palette, k,
             SnapToHardware(hardware, palette, k, k, centres[static_cast<size_t>(k)]));
  }
  // The refinement: every entry moves to the hardware colour nearest to the mean of the points
  // that it serves. The shares stay those before the move, which moves each entry a little.
  const GroupFit snapped = MatchGroup(points, cells, palette);
  for (int32_t k = 0; k < palette.entries; ++k) {
    const Sums& m = snapped.served[static_cast<size_t>(k)];
    SetEntry(hardware, palette, k,
             SnapToHardware(hardware, palette, k, palette.entries,
                            m.count > 0 ? m.Mean() : snapped.worst));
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
void PutSharedColour(const HardwareColours& hardware, ColourCode shared, int32_t dropped,
                     Palette& palette) {
  Palette next;
  SetEntry(hardware, next, 0, shared);
  next.entries = 1;
  for (int32_t k = 0; k < palette.entries; ++k) {
    const ColourCode code = palette.code[static_cast<size_t>(k)];
    if (k != dropped && code != shared) SetEntry(hardware, next, next.entries++, code);
  }
  for (int32_t k = next.entries; k < kEntries; ++k) SetEntry(hardware, next, k, shared);
  palette = next;
}

}  // namespace

RunPalettes FitPalettes(const Points& points, const CellGroups& groups, int32_t count,
                        const HardwareColours& hardware, std::optional<ColourCode> colourZero) {
  const GroupCells list = ListGroupCells(groups, points.Cells());
  RunPalettes fitted;
  fitted.count = count;
  std::array<EntryShares, kPalettes> shares{};
  std::array<double, kPalettes> price{};
  std::array<double, kColourCodes> served{};
  std::array<bool, kColourCodes> candidate{};
  for (int32_t p = 0; p < count; ++p) {
    const auto at = static_cast<size_t>(p);
    Palette& palette = fitted.palettes[at];
    shares[at] = FitGroupPalette(points, list.Of(p), hardware, palette);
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
  ColourCode shared = colourZero.value_or(0);
  double lowest = -1;
  for (int32_t c = 0; c < kColourCodes && !colourZero; ++c) {
    if (!candidate[static_cast<size_t>(c)]) continue;
    double cost = 0;
    for (int32_t p = 0; p < count; ++p) {
      if (!Holds(fitted.palettes[static_cast<size_t>(p)], static_cast<ColourCode>(c))) {
        cost += price[static_cast<size_t>(p)];
      }
    }
    if (lowest < 0 || cost < lowest ||
        (cost == lowest && served[static_cast<size_t>(c)] > served[shared])) {
      lowest = cost;
      shared = static_cast<ColourCode>(c);
    }
  }
  for (int32_t p = 0; p < count; ++p) {
    Palette& palette = fitted.palettes[static_cast<size_t>(p)];
    const bool full = palette.entries == kEntries && !Holds(palette, shared);
    PutSharedColour(hardware, shared,
                    full ? CheapestEntry(shares[static_cast<size_t>(p)], palette.entries) : -1,
                    palette);
  }
  fitted.shared = shared;
  return fitted;
}

}  // namespace pcebg::quality
