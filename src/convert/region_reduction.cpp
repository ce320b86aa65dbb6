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

#include "binary_file.h"
#include "console.h"

namespace pcebg {
namespace {

constexpr int32_t kMaxDistance = 147;
constexpr int32_t kLevels = 8;
constexpr int32_t kMergedListLength = kPaletteEntries;  // 16
constexpr int32_t kLevelOffsets = 15 * 15 * 15;  // every (dr, dg, db) in -7..7

struct LevelOffset {
  int8_t red;
  int8_t green;
  int8_t blue;
};

// The level offsets grouped by distance: shell n is offsets[start[n]] .. offsets[start[n + 1]].
struct ShellTable {
  std::array<int16_t, kMaxDistance + 2> start{};
  std::array<LevelOffset, kLevelOffsets> offsets{};
};

constexpr ShellTable MakeShellTable() {
  ShellTable table;
  int16_t next = 0;
  for (int32_t n = 0; n <= kMaxDistance; ++n) {
    table.start[static_cast<size_t>(n)] = next;
    for (int32_t dr = -(kLevels - 1); dr < kLevels; ++dr) {
      for (int32_t dg = -(kLevels - 1); dg < kLevels; ++dg) {
        for (int32_t db = -(kLevels - 1); db < kLevels; ++db) {
          if (dr * dr + dg * dg + db * db != n) continue;
          table.offsets[static_cast<size_t>(next++)] = {static_cast<int8_t>(dr),
                                                        static_cast<int8_t>(dg),
                                                        static_cast<int8_t>(db)};
        }
      }
    }
  }
  table.start[kMaxDistance + 1] = next;
  return table;
}

constexpr ShellTable kShells = MakeShellTable();

// The merge's working tables: where each colour stands in the list, and which slots above the
// sweep have been merged away but not yet removed.
struct MergeState {
  std::array<int16_t, kColourCodes> position{};  // slot of a colour in the list, or -1
  std::array<bool, kColourCodes> removed{};
  int32_t slotsInUse = 0;  // list length plus the removed slots not yet closed up
};

// The highest slot k below a whose colour lies closer than the threshold to slot a's, or -1.
int32_t FindAbsorber(const RegionTables& region, const MergeState& merge, int32_t a) {
  const ColourCode colour = region.colourList[static_cast<size_t>(a)].colour;
  const int32_t threshold = region.mergeThreshold;
  int32_t best = ColourDistance(region.colourList[0].colour, colour) < threshold ? 0 : -1;
  const int32_t n = threshold - 1;
  if (n > kMaxDistance) return best;
  const int32_t red = RedLevel(colour);
  const int32_t green = GreenLevel(colour);
  const int32_t blue = BlueLevel(colour);
  const auto first = static_cast<size_t>(kShells.start[static_cast<size_t>(n)]);
  const auto last = static_cast<size_t>(kShells.start[static_cast<size_t>(n) + 1]);
  for (size_t i = first; i < last; ++i) {
    const LevelOffset& offset = kShells.offsets[i];
    const int32_t r = red + offset.red;
    const int32_t g = green + offset.green;
    const int32_t b = blue + offset.blue;
    if ((r | g | b) < 0 || r >= kLevels || g >= kLevels || b >= kLevels) continue;
    const int32_t slot = merge.position[static_cast<size_t>(r + 8 * g + 64 * b)];
    if (slot < a && slot > best) best = slot;
  }
  return best;
}

void SetSlot(RegionTables& region, MergeState& merge, int32_t slot, ColourSlot value) {
  region.colourList[static_cast<size_t>(slot)] = value;
  merge.position[value.colour] = static_cast<int16_t>(slot);
}

// Merges slot a into slot k: a's colour now stands for k's, a leaves the list, and the
// absorber moves forward past strictly smaller counts, never into slot 0.
void MergeSlot(RegionTables& region, MergeState& merge, int32_t a, int32_t k) {
  auto& list = region.colourList;
  const ColourSlot merged = list[static_cast<size_t>(a)];
  // The RemapTable is kept as a chain of absorbers, resolved once merging ends: every entry that
  // stood for the merged colour then stands for its absorber.
  region.remapTable[merged.colour] = list[static_cast<size_t>(k)].colour;
  list[static_cast<size_t>(k)].count =
      static_cast<int16_t>(list[static_cast<size_t>(k)].count + merged.count);
  merge.position[merged.colour] = -1;
  merge.removed[static_cast<size_t>(a)] = true;
  for (int32_t m = k; m > 1 && list[static_cast<size_t>(m)].count >
                                   list[static_cast<size_t>(m - 1)].count;
       --m) {
    const ColourSlot absorber = list[static_cast<size_t>(m)];
    SetSlot(region, merge, m, list[static_cast<size_t>(m - 1)]);
    SetSlot(region, merge, m - 1, absorber);
  }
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
    if (kept != slot) SetSlot(region, merge, kept, region.colourList[static_cast<size_t>(slot)]);
    ++kept;
  }
  merge.slotsInUse = kept;
}

void ResolveRemapTable(RegionTables& region) {
  auto& remap = region.remapTable;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    ColourCode root = remap[static_cast<size_t>(c)];
    while (remap[root] != root) root = remap[root];
    remap[static_cast<size_t>(c)] = root;
  }
}

void PrintPaletteSizeLine(const RegionTables& region) {
  PrintText("colors ");
  PrintNumber(region.listLength);
  EndLine();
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
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    const uint32_t rowOffset =
        2u * static_cast<uint32_t>((kRegionHeight * regionRow + y) * kPictureWidth +
                                   kRegionWidth * regionColumn);
    for (int32_t x = 0; x < kRegionWidth; ++x) {
      const auto code = static_cast<ColourCode>(
          ReadAt(kColourCodeSlot, rowOffset + 2u * static_cast<uint32_t>(x), 2) &
          (kColourCodes - 1));
      region.pixels[static_cast<size_t>(y)][static_cast<size_t>(x)] = code;
      ++region.histogram[code];
    }
  }
}

void BuildColourList(ColourCode backgroundColour, RegionTables& region) {
  std::array<ColourCode, kColourCodes> present{};
  int32_t count = 0;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    if (c != backgroundColour && region.histogram[static_cast<size_t>(c)] > 0) {
      present[static_cast<size_t>(count++)] = static_cast<ColourCode>(c);
    }
  }
  const auto& histogram = region.histogram;
  std::sort(present.begin(), present.begin() + count, [&histogram](ColourCode x, ColourCode y) {
    return histogram[x] != histogram[y] ? histogram[x] > histogram[y] : x < y;
  });
  region.colourList[0] = {backgroundColour, 0};
  for (int32_t i = 0; i < count; ++i) {
    const ColourCode c = present[static_cast<size_t>(i)];
    region.colourList[static_cast<size_t>(i + 1)] = {c, static_cast<int16_t>(histogram[c])};
  }
  region.listLength = static_cast<int16_t>(count + 1);
}

void MergeColours(RegionTables& region) {
  if (region.listLength <= kMergedListLength) return;
  MergeState merge;
  merge.position.fill(-1);
  merge.slotsInUse = region.listLength;
  for (int32_t slot = 0; slot < region.listLength; ++slot) {
    merge.position[region.colourList[static_cast<size_t>(slot)].colour] =
        static_cast<int16_t>(slot);
  }
  region.mergeThreshold = 2;
  while (true) {
    for (int32_t a = merge.slotsInUse - 1; a >= 2; --a) {
      const int32_t k = FindAbsorber(region, merge, a);
      if (k < 0) continue;
      MergeSlot(region, merge, a, k);
      if (region.listLength == kMergedListLength) {
        CloseUpList(region, merge);
        ResolveRemapTable(region);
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
  PrintPaletteSizeLine(region);
}

}  // namespace pcebg
