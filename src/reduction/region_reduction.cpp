// Region colour reduction: frequency list, merging under a widening threshold, RemapTable.
//
// Terms:
//   list length     slots 0 .. list length - 1 of the ColourList are the list
//   slot a          the colour that may be merged away, 2 .. list length - 1
//   slot k          the colour that may absorb it, 0 .. a - 1: the highest such slot wins
//   MergeThreshold  two colours merge only when their distance is strictly below it
//   sweep           the search from the last slot down, at one MergeThreshold
//   shell n         the level offsets (dr, dg, db) with dr² + dg² + db² = n
//
// The merge looks for the highest slot a that has an earlier slot closer than the threshold,
// merges it into the highest such slot k, and starts again from the last slot; when nothing is
// found the threshold widens by one. Two facts keep this cheap and exact:
// - After a merge at a, the slots above a still have no partner: their earlier colours have only
//   lost A (an absorber moves forward only among slots below a). So one sweep from the top per
//   threshold finds exactly the merges that repeated searches from the top would.
// - When the threshold becomes T, the failed sweep at T - 1 has shown that every pair of slots
//   whose later one is at 2 or above lies at distance T - 1 or more. Only the pair of slot 0 and
//   the colour then in slot 1 was never looked at. So the partners of a are the colours at
//   distance exactly T - 1, plus slot 0, which is tested directly.
#include "reduction/region_reduction.h"

#include <algorithm>
#include <utility>

#include "reduction/colour_buckets.h"
#include "results/binary_file.h"
#include "run/console.h"

namespace pcebg {
namespace {

constexpr int32_t kMaxDistance = 147;
constexpr int32_t kLevels = 8;
constexpr int32_t kMergedListLength = kPaletteEntries;  // 16
constexpr int32_t kLevelOffsets = 15 * 15 * 15;         // every (dr, dg, db) in -7..7

struct LevelOffset {
  int8_t red;
  int8_t green;
  int8_t blue;
};

// The order keys of the merge stand in a cube of levels with a border of kGridBorder empty cells
// on every side, so that the shells of the small distances, where nearly all merging happens, are
// walked without a test of whether each neighbour lies inside the cube of levels.
constexpr int32_t kGridBorder = 2;
constexpr int32_t kGridSide = kLevels + 2 * kGridBorder;  // 12
constexpr int32_t kGridCellCount = kGridSide * kGridSide * kGridSide;
// The shells whose offsets all stay within the border: a step of kGridBorder + 1 on one channel
// alone is already beyond them.
constexpr int32_t kGridShells = (kGridBorder + 1) * (kGridBorder + 1) - 1;  // 8

constexpr int32_t GridStep(int32_t red, int32_t green, int32_t blue) {
  return red + kGridSide * green + kGridSide * kGridSide * blue;
}

struct GridCells {
  std::array<int16_t, kColourCodes> of{};
};

constexpr GridCells MakeGridCells() {
  GridCells cells;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    const auto colour = static_cast<ColourCode>(c);
    cells.of[static_cast<size_t>(c)] = static_cast<int16_t>(
        GridStep(RedLevel(colour) + kGridBorder, GreenLevel(colour) + kGridBorder,
                 BlueLevel(colour) + kGridBorder));
  }
  return cells;
}

constexpr GridCells kGridCells = MakeGridCells();

constexpr size_t GridCellOf(ColourCode colour) {
  return static_cast<size_t>(kGridCells.of[colour & (kColourCodes - 1)]);
}

// The level offsets grouped by distance: shell n is offsets[start[n]] .. offsets[start[n + 1]].
// gridSteps holds the same offsets as steps between the grid's cells.
struct ShellTable {
  std::array<int16_t, kMaxDistance + 2> start{};
  std::array<LevelOffset, kLevelOffsets> offsets{};
  std::array<int16_t, kLevelOffsets> gridSteps{};
};

constexpr ShellTable MakeShellTable() {
  ShellTable table;
  // Count the offsets of each distance, then place them: two walks over the 3375 offsets, in the
  // order red, green, blue from -7 up within each shell.
  std::array<int16_t, kMaxDistance + 2> next{};
  for (int32_t dr = -(kLevels - 1); dr < kLevels; ++dr) {
    for (int32_t dg = -(kLevels - 1); dg < kLevels; ++dg) {
      for (int32_t db = -(kLevels - 1); db < kLevels; ++db) {
        ++next[static_cast<size_t>(dr * dr + dg * dg + db * db) + 1];
      }
    }
  }
  for (int32_t n = 1; n <= kMaxDistance + 1; ++n) {
    next[static_cast<size_t>(n)] =
        static_cast<int16_t>(next[static_cast<size_t>(n)] + next[static_cast<size_t>(n) - 1]);
  }
  table.start = next;
  for (int32_t dr = -(kLevels - 1); dr < kLevels; ++dr) {
    for (int32_t dg = -(kLevels - 1); dg < kLevels; ++dg) {
      for (int32_t db = -(kLevels - 1); db < kLevels; ++db) {
        const auto at =
            static_cast<size_t>(next[static_cast<size_t>(dr * dr + dg * dg + db * db)]++);
        table.gridSteps[at] = static_cast<int16_t>(GridStep(dr, dg, db));
        table.offsets[at] = {static_cast<int8_t>(dr), static_cast<int8_t>(dg),
                             static_cast<int8_t>(db)};
      }
    }
  }
  return table;
}

constexpr ShellTable kShells = MakeShellTable();

// Where the colours of the list stand to each other is kept as an order key per colour rather than
// as its slot: keys grow with the slots, so comparing two keys compares two slots. A slot's key is
// its count, highest first, and then the order in which the colours came to their counts: an
// absorber lands after every slot whose count is at least its own, so after all those of its new
// count, and gets the next sequence number. So when an absorber moves forward, only its own key
// changes, not those of all the slots it passes. Slot 0 has key 0, below all others.
constexpr uint32_t kNotInList = UINT32_MAX;
constexpr uint32_t kCountLimit = 1u << 15;  // above any count that a slot holds
constexpr int32_t kSequenceBits = 16;       // above the list length plus the merges: 1024
constexpr uint32_t kSequenceMask = (1u << kSequenceBits) - 1;
constexpr size_t kSequences = 2 * kColourCodes;

constexpr uint32_t OrderKey(int32_t count, uint32_t sequence) {
  return ((kCountLimit - static_cast<uint32_t>(count)) << kSequenceBits) | sequence;
}

// The colours of the buckets from the highest count down, each bucket from its first colour on,
// into the list from the slot on; gives the slot after the last.
size_t ListFromBuckets(const ColourBuckets& buckets, RegionTables& region, size_t slot) {
  for (int32_t count = buckets.CountBelow(kRegionPixels + 1); count != ColourBuckets::kNone;
       count = buckets.CountBelow(count)) {
    for (int32_t c = buckets.First(count); c != ColourBuckets::kNone;
         c = buckets.Next(static_cast<ColourCode>(c))) {
      region.colourList[slot++] = {static_cast<ColourCode>(c), static_cast<int16_t>(count)};
    }
  }
  return slot;
}

// The merge's working tables. The list is held as buckets of equal counts (ColourBuckets): the
// list's order is the buckets from the highest count down, each bucket in the order in which its
// colours came to their count, which is the order of the keys. So an absorber moves forward by
// going to the back of the bucket of its new count, and the sweep walks the buckets from the
// lowest count up, each from its back. Slot 0, which never moves, stands apart.
struct MergeState {
  explicit MergeState(ColourBuckets& listBuckets) : buckets(listBuckets) {}

  std::array<uint32_t, kGridCellCount> order;  // order key of a colour in the list, or kNotInList
  std::array<ColourCode, kSequences> colourOfSequence;  // which colour has which sequence number
  std::array<int16_t, kColourCodes> count;              // of each colour in the list
  ColourBuckets& buckets;  // the list's colours by count, as BuildColourList left them
  ColourCode firstColour;  // slot 0
  int16_t firstCount;
  std::array<uint8_t, kColourCodes> firstDistance;  // of every colour from that of slot 0
  uint32_t nextSequence;
  std::array<ColourCode, kColourCodes> mergedColours;  // in the order they were merged away
  int32_t mergedCount;

  uint32_t OrderOf(ColourCode colour) const { return order[GridCellOf(colour)]; }
  void SetOrder(ColourCode colour, uint32_t key) {
    order[GridCellOf(colour)] = key;
    colourOfSequence[key & kSequenceMask] = colour;
  }
  void SetNotInList(ColourCode colour) { order[GridCellOf(colour)] = kNotInList; }
};

// How far a key lies below `below`, less one. The keys below it give 0 .. below - 1 and every
// other key (kNotInList among them) below or more, as the subtraction wraps: the highest key
// below it is the one of the smallest gap, found with one comparison per key.
constexpr uint32_t GapBelow(uint32_t key, uint32_t below) { return below - 1 - key; }

// The smallest of gap and the gaps of the cells of shell n around centre, the shell's steps
// written out at compile time, so that each neighbour costs one load, a subtraction and one
// comparison.
template <int32_t n>
uint32_t SmallestGapInShell(const uint32_t* centre, uint32_t below, uint32_t gap) {
  constexpr auto first = static_cast<size_t>(kShells.start[static_cast<size_t>(n)]);
  constexpr auto count = static_cast<size_t>(kShells.start[static_cast<size_t>(n) + 1]) - first;
  [&]<size_t... i>(std::index_sequence<i...>) {
    ((gap = std::min(gap, GapBelow(centre[kShells.gridSteps[first + i]], below))), ...);
  }
  (std::make_index_sequence<count>{});
  return gap;
}

uint32_t SmallestGapInShell(int32_t n, const uint32_t* centre, uint32_t below, uint32_t gap) {
  static_assert(kGridShells == 8);
  switch (n) {
    case 1:
      return SmallestGapInShell<1>(centre, below, gap);
    case 2:
      return SmallestGapInShell<2>(centre, below, gap);
    case 3:
      return SmallestGapInShell<3>(centre, below, gap);
    case 4:
      return SmallestGapInShell<4>(centre, below, gap);
    case 5:
      return SmallestGapInShell<5>(centre, below, gap);
    case 6:
      return SmallestGapInShell<6>(centre, below, gap);
    case 7:
      return SmallestGapInShell<7>(centre, below, gap);
    default:
      return SmallestGapInShell<8>(centre, below, gap);  // n is 1 .. 8 here
  }
}

constexpr int32_t kNoAbsorber = -1;
constexpr int32_t kFirstSlot = -2;  // the absorber is slot 0

// The colour of the highest slot below the colour's own whose colour lies closer than the
// threshold to it: kFirstSlot for slot 0, kNoAbsorber for none.
int32_t FindAbsorber(const MergeState& merge, ColourCode colour, int32_t threshold) {
  const uint32_t below = merge.OrderOf(colour);  // the keys of the slots before it are smaller
  // The highest key below it among the candidates: 1 stands for slot 0, 0 for none (every other
  // key is far above both). It is found as the smallest gap below it: taking the smaller of two
  // numbers, rather than testing which neighbour wins, keeps the loop free of branches, as which
  // one wins depends on the data alone.
  uint32_t gap = GapBelow(merge.firstDistance[colour] < threshold ? 1 : 0, below);
  const int32_t n = threshold - 1;
  if (n <= kMaxDistance) {
    const auto first = static_cast<size_t>(kShells.start[static_cast<size_t>(n)]);
    const auto last = static_cast<size_t>(kShells.start[static_cast<size_t>(n) + 1]);
    const uint32_t* centre = merge.order.data() + GridCellOf(colour);
    if (n <= kGridShells) {
      // Cells outside the cube of levels hold kNotInList, which is never below.
      gap = SmallestGapInShell(n, centre, below, gap);
    } else {
      const int32_t red = RedLevel(colour);
      const int32_t green = GreenLevel(colour);
      const int32_t blue = BlueLevel(colour);
      for (size_t i = first; i < last; ++i) {
        const LevelOffset& offset = kShells.offsets[i];
        const int32_t r = red + offset.red;
        const int32_t g = green + offset.green;
        const int32_t b = blue + offset.blue;
        if ((r | g | b) < 0 || r >= kLevels || g >= kLevels || b >= kLevels) continue;
        const uint32_t key = centre[kShells.gridSteps[i]];
        gap = std::min(gap, GapBelow(key, below));
      }
    }
  }
  const uint32_t best = below - 1 - gap;
  if (best == 0) return kNoAbsorber;
  if (best == 1) return kFirstSlot;
  return merge.colourOfSequence[best & kSequenceMask];
}

// Merges the colour into its absorber: it now stands for the absorber's colour and leaves the
// list, and the absorber, with the merged count added to its own, moves forward to the back of
// the bucket of its new count. Slot 0 stays where it is.
void MergeInto(RegionTables& region, MergeState& merge, ColourCode merged, int32_t absorber) {
  const int16_t mergedCount = merge.count[merged];
  merge.SetNotInList(merged);
  merge.mergedColours[static_cast<size_t>(merge.mergedCount++)] = merged;
  --region.listLength;
  // The RemapTable is kept as a chain of absorbers, resolved once merging ends: every entry that
  // stood for the merged colour then stands for its absorber.
  if (absorber == kFirstSlot) {
    merge.buckets.Remove(merged);
    region.remapTable[merged] = merge.firstColour;
    merge.firstCount = static_cast<int16_t>(merge.firstCount + mergedCount);
    return;
  }
  // The absorber leaves its bucket first, so that the merged colour's link to the colour before
  // it, which the sweep follows next, passes over the absorber.
  const auto colour = static_cast<ColourCode>(absorber);
  const auto count = static_cast<int16_t>(merge.count[colour] + mergedCount);
  merge.buckets.Remove(colour);
  merge.buckets.Remove(merged);
  merge.buckets.Append(colour, count);
  region.remapTable[merged] = colour;
  merge.count[colour] = count;
  merge.SetOrder(colour, OrderKey(count, merge.nextSequence++));
}

// The list in slot order into the ColourList. Its slots from 16 on keep what they held: no later
// Region can see them, as every Region writes its own list over slots 0 .. list length - 1 and
// only slots 0 .. 15 reach the palette file.
void StoreMergedList(const MergeState& merge, RegionTables& region) {
  region.colourList[0] = {merge.firstColour, merge.firstCount};
  (void)ListFromBuckets(merge.buckets, region, 1);
}

void ResolveRemapTable(RegionTables& region, const MergeState& merge) {
  auto& remap = region.remapTable;
  // Latest merge first, each merged colour takes over what its absorber stands for by then: an
  // absorber merged away later already stands for its own final absorber, and one never merged
  // away stands for itself, as the table held every colour as itself before the merge.
  for (int32_t i = merge.mergedCount - 1; i >= 0; --i) {
    const ColourCode colour = merge.mergedColours[static_cast<size_t>(i)];
    remap[colour] = remap[remap[colour]];
  }
}

void ResetRegion(RegionTables& region) {
  for (int32_t i = 0; i < kColourCodes; ++i) {
    region.colourList[static_cast<size_t>(i)].count = 0;
    region.remapTable[static_cast<size_t>(i)] = static_cast<ColourCode>(i);
  }
}

}  // namespace

void BuildColourList(ColourCode backgroundColour, RegionTables& region, ColourBuckets& buckets) {
  // The colours go into buckets by count, in ascending ColourCode; the buckets from the highest
  // count down then give the list: the highest count first, the lowest ColourCode first among
  // equal counts.
  buckets.Clear();
  const auto& histogram = region.histogram;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    const int32_t pixels = histogram[static_cast<size_t>(c)];
    if (c != backgroundColour && pixels > 0) buckets.Append(static_cast<ColourCode>(c), pixels);
  }
  region.colourList[0] = {backgroundColour, 0};
  region.listLength = static_cast<int16_t>(ListFromBuckets(buckets, region, 1));
}

void MergeColours(RegionTables& region, ColourBuckets& buckets) {
  if (region.listLength <= kMergedListLength) return;
  MergeState merge(buckets);  // 12 KiB, filled here before it is read
  merge.order.fill(kNotInList);
  merge.mergedCount = 0;
  merge.firstColour = region.colourList[0].colour;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    merge.firstDistance[static_cast<size_t>(c)] =
        static_cast<uint8_t>(ColourDistance(merge.firstColour, static_cast<ColourCode>(c)));
  }
  merge.firstCount = region.colourList[0].count;
  merge.SetOrder(merge.firstColour, 0);
  // Within a count the slots stand in ascending ColourCode, so the code serves as the colours'
  // first sequence numbers; the absorbers' later ones come after every code.
  for (int32_t slot = 1; slot < region.listLength; ++slot) {
    const ColourSlot& entry = region.colourList[static_cast<size_t>(slot)];
    merge.SetOrder(entry.colour, OrderKey(entry.count, entry.colour));
    merge.count[entry.colour] = entry.count;
  }
  merge.nextSequence = kColourCodes;
  region.mergeThreshold = 2;
  while (true) {
    // One sweep from the last slot down to slot 2: the buckets from the lowest count up, each
    // from its back. `remaining` counts the slots from 1 up to the sweep's.
    int32_t count = buckets.CountAbove(0);
    int32_t colour = buckets.Last(count);
    for (int32_t remaining = region.listLength - 1; remaining >= 2; --remaining) {
      const auto visited = static_cast<ColourCode>(colour);
      const int32_t absorber = FindAbsorber(merge, visited, region.mergeThreshold);
      if (absorber != kNoAbsorber) {
        MergeInto(region, merge, visited, absorber);
        if (region.listLength == kMergedListLength) {
          StoreMergedList(merge, region);
          ResolveRemapTable(region, merge);
          return;
        }
      }
      // A colour taken out of its bucket keeps its link to the colour before it.
      colour = buckets.Previous(visited);
      if (colour == ColourBuckets::kNone) {
        count = buckets.CountAbove(count);
        colour = buckets.Last(count);
      }
    }
    ++region.mergeThreshold;
  }
}

void ReduceRegion(Run& run, int32_t regionRow, int32_t regionColumn, ColourBuckets& buckets) {
  const RunState& state = run.state;
  RegionTables& region = run.state.region;
  ResetRegion(region);
  // The Region's counts are those that the pixel pass made as it wrote the Region's ColourCodes.
  const auto& counts =
      state.regionCounts[static_cast<size_t>(kRegionColumns * regionRow + regionColumn)];
  std::copy(counts.begin(), counts.end(), region.histogram.begin());
  // The Region's colours by count: BuildColourList fills them and makes the list from them, and
  // MergeColours goes on working on them.
  BuildColourList(state.backgroundColour, region, buckets);
  MergeColours(region, buckets);
  run.console.PrintPaletteSizeLine(region.listLength);
}

}  // namespace pcebg
