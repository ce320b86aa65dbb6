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
#include "region_reduction.h"

#include <algorithm>
#include <functional>

#include "binary_file.h"
#include "console.h"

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

inline size_t GridCellOf(ColourCode colour) {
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

constexpr uint32_t OrderKey(int32_t count, uint32_t sequence) {
  return ((kCountLimit - static_cast<uint32_t>(count)) << kSequenceBits) | sequence;
}

constexpr int32_t CountOf(uint32_t key) {
  return static_cast<int32_t>(kCountLimit - (key >> kSequenceBits));
}

// The merge's working tables: where each colour stands in the list, and which slots above the
// sweep have been merged away but not yet removed.
struct MergeState {
  std::array<uint32_t, kGridCellCount> order{};  // order key of a colour in the list, or kNotInList
  std::array<uint32_t, kColourCodes> slotOrder{};  // the same by slot, moved along with the slots
  std::array<bool, kColourCodes> removed{};
  int32_t slotsInUse = 0;  // list length plus the removed slots not yet closed up
  uint32_t nextSequence = 0;
  std::array<ColourCode, kColourCodes> mergedColours{};  // in the order they were merged away
  int32_t mergedCount = 0;

  uint32_t OrderOf(ColourCode colour) const { return order[GridCellOf(colour)]; }
  void SetOrder(ColourCode colour, uint32_t key) { order[GridCellOf(colour)] = key; }
};

// The first slots from first on, of the n there (at least one), whose keys are not below x and not
// below y. Both halvings go on at once, so that neither waits on the other's loads, and their
// steps are chosen without branches: which way each goes depends on the data alone, so a branch
// for it would mostly be mispredicted.
void FirstNotBelow(const std::array<uint32_t, kColourCodes>& keys, int32_t first, int32_t n,
                   uint32_t x, uint32_t y, int32_t& atX, int32_t& atY) {
  int32_t baseX = first;
  int32_t baseY = first;
  while (n > 1) {
    const int32_t half = n / 2;
    baseX += keys[static_cast<size_t>(baseX + half)] < x ? half : 0;
    baseY += keys[static_cast<size_t>(baseY + half)] < y ? half : 0;
    n -= half;
  }
  atX = baseX + (keys[static_cast<size_t>(baseX)] < x ? 1 : 0);
  atY = baseY + (keys[static_cast<size_t>(baseY)] < y ? 1 : 0);
}

// Where slot a merges, if it does: the highest slot below it whose colour lies closer than the
// threshold, and the slot that this absorber then moves forward to.
struct Absorber {
  int32_t slot = -1;  // -1: none
  int32_t landing = -1;
};

// The highest slot k below a whose colour lies closer than the threshold to slot a's.
Absorber FindAbsorber(const RegionTables& region, const MergeState& merge, int32_t a) {
  const auto& list = region.colourList;
  const ColourCode colour = list[static_cast<size_t>(a)].colour;
  const int64_t below = merge.OrderOf(colour);  // the keys of slots 0 .. a - 1 are smaller
  const int32_t threshold = region.mergeThreshold;
  // The best key so far: 0 is slot 0, -1 none.
  int64_t best = ColourDistance(list[0].colour, colour) < threshold ? 0 : -1;
  const int32_t n = threshold - 1;
  if (n > kMaxDistance) return {static_cast<int32_t>(best), static_cast<int32_t>(best)};
  const auto first = static_cast<size_t>(kShells.start[static_cast<size_t>(n)]);
  const auto last = static_cast<size_t>(kShells.start[static_cast<size_t>(n) + 1]);
  if (n <= kGridShells) {
    // Cells outside the cube of levels hold kNotInList, which is never below.
    const uint32_t* centre = merge.order.data() + GridCellOf(colour);
    for (size_t i = first; i < last; ++i) {
      const int64_t key = centre[kShells.gridSteps[i]];
      if (key < below && key > best) best = key;
    }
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
      const int64_t key = merge.OrderOf(MakeColourCode(r, g, b));
      if (key < below && key > best) best = key;
    }
  }
  if (best <= 0) return {static_cast<int32_t>(best), static_cast<int32_t>(best)};  // slot 0 stays
  // Slots 1 .. a - 1 are in key order: the slot that holds the best key is the first whose key is
  // not below it. The absorber, with its new count, then gets the next sequence number, so its new
  // key lies above those of every slot with at least that count and below all others: the slot it
  // moves to is the first whose key is not below that new key.
  const uint32_t landingKey =
      OrderKey(CountOf(static_cast<uint32_t>(best)) + list[static_cast<size_t>(a)].count,
               merge.nextSequence);
  Absorber absorber;
  FirstNotBelow(merge.slotOrder, 1, a - 1, static_cast<uint32_t>(best), landingKey, absorber.slot,
                absorber.landing);
  return absorber;
}

// Merges slot a into slot k: a's colour now stands for k's, a leaves the list, and the
// absorber moves forward past strictly smaller counts, never into slot 0, to slot m.
void MergeSlot(RegionTables& region, MergeState& merge, int32_t a, int32_t k, int32_t m) {
  auto& list = region.colourList;
  const ColourSlot merged = list[static_cast<size_t>(a)];
  // The RemapTable is kept as a chain of absorbers, resolved once merging ends: every entry that
  // stood for the merged colour then stands for its absorber.
  region.remapTable[merged.colour] = list[static_cast<size_t>(k)].colour;
  list[static_cast<size_t>(k)].count =
      static_cast<int16_t>(list[static_cast<size_t>(k)].count + merged.count);
  merge.SetOrder(merged.colour, kNotInList);
  merge.mergedColours[static_cast<size_t>(merge.mergedCount++)] = merged.colour;
  merge.removed[static_cast<size_t>(a)] = true;
  // Moving the absorber forward one slot at a time is a rotation of the slots it passes: they
  // each move up by one and it lands before them, so they move as one block. Slot 0 and slot 1
  // stay where they are.
  const ColourSlot absorber = list[static_cast<size_t>(k)];
  const uint32_t absorberKey = k > 0 ? OrderKey(absorber.count, merge.nextSequence++) : 0;
  merge.SetOrder(absorber.colour, absorberKey);
  if (m != k) {
    std::copy_backward(list.begin() + m, list.begin() + k, list.begin() + k + 1);
    std::copy_backward(merge.slotOrder.begin() + m, merge.slotOrder.begin() + k,
                       merge.slotOrder.begin() + k + 1);
    list[static_cast<size_t>(m)] = absorber;
  }
  merge.slotOrder[static_cast<size_t>(m)] = absorberKey;
  --region.listLength;
}

// Closes up the slots merged away during a sweep, keeping the order of the others. Slots from the
// new list length up keep what they held; no later Region can see them, as every Region writes
// its own list over slots 0 .. list length - 1 and only slots 0 .. 15 reach the palette file.
void CloseUpList(RegionTables& region, MergeState& merge) {
  int32_t kept = 0;
  for (int32_t slot = 0; slot < merge.slotsInUse; ++slot) {
    if (merge.removed[static_cast<size_t>(slot)]) {
      merge.removed[static_cast<size_t>(slot)] = false;
      continue;
    }
    if (kept != slot) {
      region.colourList[static_cast<size_t>(kept)] = region.colourList[static_cast<size_t>(slot)];
      merge.slotOrder[static_cast<size_t>(kept)] = merge.slotOrder[static_cast<size_t>(slot)];
    }
    ++kept;
  }
  merge.slotsInUse = kept;
}

void ResolveRemapTable(RegionTables& region, const MergeState& merge) {
  auto& remap = region.remapTable;
  // Latest merge first, each merged colour takes over what its absorber stands for by then: an
  // absorber merged away later already stands for its own final absorber. The chains, which the
  // walk below would otherwise follow step by step, are so already cut short; the walk is left
  // for any that the table held before.
  for (int32_t i = merge.mergedCount - 1; i >= 0; --i) {
    const ColourCode colour = merge.mergedColours[static_cast<size_t>(i)];
    remap[colour] = remap[remap[colour]];
  }
  for (int32_t c = 0; c < kColourCodes; ++c) {
    ColourCode root = remap[static_cast<size_t>(c)];
    while (remap[root] != root) root = remap[root];
    remap[static_cast<size_t>(c)] = root;
  }
}

void ResetRegion(RegionTables& region) {
  region.histogram.fill(0);
  for (int32_t i = 0; i < kColourCodes; ++i) {
    region.colourList[static_cast<size_t>(i)].count = 0;
    region.remapTable[static_cast<size_t>(i)] = static_cast<ColourCode>(i);
  }
}

}  // namespace

void LoadRegionPixels(int32_t regionRow, int32_t regionColumn, RegionTables& region) {
  std::array<uint8_t, 2 * kRegionWidth> bytes;
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    const uint32_t rowOffset =
        2u * static_cast<uint32_t>((kRegionHeight * regionRow + y) * kPictureWidth +
                                   kRegionWidth * regionColumn);
    ReadBlockAt(kColourCodeSlot, rowOffset, bytes);
    auto& pixels = region.pixels[static_cast<size_t>(y)];
    const uint8_t* in = bytes.data();
    for (int32_t x = 0; x < kRegionWidth; ++x, in += 2) {
      const auto code = static_cast<ColourCode>((in[0] | (in[1] << 8)) & (kColourCodes - 1));
      pixels[static_cast<size_t>(x)] = code;
      ++region.histogram[code];
    }
  }
}

namespace {

constexpr int32_t kCodeBits = 9;
constexpr int32_t kDigitBits = 8;
constexpr int32_t kDigits = 1 << kDigitBits;
constexpr int32_t kRadixPasses = 3;
// Above every key of a Region: its counts stay below 2^13, so its keys below 2^22.
constexpr uint64_t kRadixLimit = uint64_t{1} << (kDigitBits * kRadixPasses);

// Sorts the first n keys, highest first. A few hundred keys of a Region's size are sorted by their
// bytes, in three passes over them that do not branch on their values; larger keys by comparison.
void SortHighestFirst(std::array<uint64_t, kColourCodes>& keys, int32_t n) {
  const auto end = keys.begin() + n;
  if (std::any_of(keys.begin(), end, [](uint64_t key) { return key >= kRadixLimit; })) {
    std::sort(keys.begin(), end, std::greater<>());
    return;
  }
  std::array<uint64_t, kColourCodes> other;
  uint64_t* from = keys.data();
  uint64_t* to = other.data();
  for (int32_t pass = 0; pass < kRadixPasses; ++pass) {
    const int32_t shift = kDigitBits * pass;
    // Digits turned around, so that each pass puts the highest digit first; a pass keeps the order
    // of equal digits, so the earlier passes' order holds among them.
    std::array<int32_t, kDigits + 1> start{};
    for (int32_t i = 0; i < n; ++i) {
      ++start[static_cast<size_t>(kDigits - ((from[i] >> shift) & (kDigits - 1)))];
    }
    for (int32_t d = 1; d <= kDigits; ++d) {
      start[static_cast<size_t>(d)] += start[static_cast<size_t>(d - 1)];
    }
    for (int32_t i = 0; i < n; ++i) {
      const auto digit = static_cast<size_t>(kDigits - 1 - ((from[i] >> shift) & (kDigits - 1)));
      to[start[digit]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != keys.data()) std::copy(from, from + n, keys.data());
}

}  // namespace

void BuildColourList(ColourCode backgroundColour, RegionTables& region) {
  // Each colour is sorted as one number, its count above its ColourCode turned around, so that
  // the highest number comes first: the highest count, then the lowest ColourCode.
  std::array<uint64_t, kColourCodes> present;
  int32_t count = 0;
  const auto& histogram = region.histogram;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    const int32_t pixels = histogram[static_cast<size_t>(c)];
    if (c != backgroundColour && pixels > 0) {
      present[static_cast<size_t>(count++)] = (static_cast<uint64_t>(pixels) << kCodeBits) |
                                              static_cast<uint64_t>(kColourCodes - 1 - c);
    }
  }
  SortHighestFirst(present, count);
  region.colourList[0] = {backgroundColour, 0};
  for (int32_t i = 0; i < count; ++i) {
    const auto c = static_cast<ColourCode>(kColourCodes - 1 -
                                           (present[static_cast<size_t>(i)] & (kColourCodes - 1)));
    region.colourList[static_cast<size_t>(i + 1)] = {c, static_cast<int16_t>(histogram[c])};
  }
  region.listLength = static_cast<int16_t>(count + 1);
}

void MergeColours(RegionTables& region) {
  if (region.listLength <= kMergedListLength) return;
  MergeState merge;
  merge.order.fill(kNotInList);
  merge.slotsInUse = region.listLength;
  merge.SetOrder(region.colourList[0].colour, 0);
  merge.slotOrder[0] = 0;
  for (int32_t slot = 1; slot < region.listLength; ++slot) {
    const ColourSlot& entry = region.colourList[static_cast<size_t>(slot)];
    const uint32_t key = OrderKey(entry.count, static_cast<uint32_t>(slot));
    merge.SetOrder(entry.colour, key);
    merge.slotOrder[static_cast<size_t>(slot)] = key;
  }
  merge.nextSequence = static_cast<uint32_t>(region.listLength);
  region.mergeThreshold = 2;
  while (true) {
    for (int32_t a = merge.slotsInUse - 1; a >= 2; --a) {
      const Absorber absorber = FindAbsorber(region, merge, a);
      if (absorber.slot < 0) continue;
      MergeSlot(region, merge, a, absorber.slot, absorber.landing);
      if (region.listLength == kMergedListLength) {
        CloseUpList(region, merge);
        ResolveRemapTable(region, merge);
        return;
      }
    }
    CloseUpList(region, merge);
    ++region.mergeThreshold;
  }
}

void ReduceRegion(int32_t regionRow, int32_t regionColumn, RunState& state) {
  RegionTables& region = state.region;
  ResetRegion(region);
  LoadRegionPixels(regionRow, regionColumn, region);
  BuildColourList(state.backgroundColour, region);
  MergeColours(region);
  PrintPaletteSizeLine(region.listLength);
}

}  // namespace pcebg
