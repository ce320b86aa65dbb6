// The colour reduction of a Region: the frequency list, the merges and the RemapTable.
#include "reduction/region_reduction.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace pcebg::test {
namespace {

// Puts the tables into the state that a reduction starts from. The colours in the list are left
// alone, so slots past the end of a later, shorter list can still show earlier ones.
void ResetTables(RegionTables& region) {
  region.histogram.fill(0);
  for (int32_t i = 0; i < kColourCodes; ++i) {
    region.colourList[static_cast<size_t>(i)].count = 0;
    region.remapTable[static_cast<size_t>(i)] = static_cast<ColourCode>(i);
  }
}

// Serves both as input, a colour with its pixel count, and as an expected entry of the list.
struct Slot {
  ColourCode colour;
  int32_t count;
};

// The Region of the worked example: 18 colours, none at distance 1.
const std::vector<Slot> kWorkedExample = {
    {0, 0},     {511, 900}, {7, 800},   {56, 700},  {448, 600}, {63, 500},
    {455, 400}, {504, 300}, {251, 200}, {223, 150}, {475, 100}, {45, 60},
    {288, 40},  {422, 35},  {27, 30},   {452, 20},  {65, 15},   {36, 10}};

TEST(RegionReductionTest, worked_example_merges_twice_at_threshold_three) {
  static RegionTables region;
  ResetTables(region);
  for (const Slot& s : kWorkedExample) region.histogram[s.colour] = s.count;
  // This has to follow the loop, which stores 0 for colour 0. The other 17 counts add up to 4860,
  // so 68 completes the 4928 pixels of a Region.
  region.histogram[0] = 68;  // the background's own pixels are not counted in slot 0

  ColourBuckets buckets;

  BuildColourList(0, region, buckets);
  // The background takes slot 0 with count 0, and the others follow by falling count.
  ASSERT_EQ(region.listLength, 18);
  for (size_t i = 0; i < kWorkedExample.size(); ++i) {
    EXPECT_EQ(region.colourList[i].colour, kWorkedExample[i].colour) << i;
    EXPECT_EQ(region.colourList[i].count, kWorkedExample[i].count) << i;
  }

  MergeColours(region, buckets);
  // The pairs 36, 27 and 65, 0 are both at distance 2, and they are merged with the threshold
  // standing at 3.
  EXPECT_EQ(region.mergeThreshold, 3);
  ASSERT_EQ(region.listLength, 16);
  // The 10 pixels of 36 raise 27 from 30 to 40, which moves it ahead of 422 but leaves it behind
  // 288, which already had 40. The 15 pixels of 65 are added to slot 0, whose count started at 0.
  const std::vector<Slot> merged = {
      {0, 15},    {511, 900}, {7, 800},   {56, 700}, {448, 600}, {63, 500}, {455, 400}, {504, 300},
      {251, 200}, {223, 150}, {475, 100}, {45, 60},  {288, 40},  {27, 40},  {422, 35},  {452, 20}};
  for (size_t i = 0; i < merged.size(); ++i) {
    EXPECT_EQ(region.colourList[i].colour, merged[i].colour) << i;
    EXPECT_EQ(region.colourList[i].count, merged[i].count) << i;
  }
  // A merged colour maps to the one that took it in, and a surviving colour maps to itself.
  EXPECT_EQ(region.remapTable[36], 27);
  EXPECT_EQ(region.remapTable[65], 0);
  EXPECT_EQ(region.remapTable[27], 27);
  EXPECT_EQ(region.remapTable[511], 511);
}

TEST(RegionReductionTest, small_lists_are_kept_as_they_are) {
  struct Case {
    std::vector<Slot> histogram;  // the Region's colours; background is 0
    std::vector<ColourCode> list;
  };
  // The background gets slot 0 even when no pixel has it. In the last case 200 and 201 are at
  // distance 1 and still stay apart, because a list that fits the palette is not merged.
  const std::vector<Case> cases = {
      {{{0, 4928}}, {0}},                             // background alone
      {{{100, 4928}}, {0, 100}},                      // one colour, no background
      {{{9, 2000}, {3, 2000}, {0, 928}}, {0, 3, 9}},  // equal counts: lower code first
      {{{200, 1}, {201, 2}, {202, 4925}}, {0, 202, 201, 200}},
  };
  static RegionTables region;
  for (const Case& c : cases) {
    // The tables are static, so without this the colours of the previous case would still be
    // counted.
    ResetTables(region);
    for (const Slot& s : c.histogram) region.histogram[s.colour] = s.count;
    ColourBuckets buckets;
    BuildColourList(0, region, buckets);
    MergeColours(region, buckets);
    ASSERT_EQ(region.listLength, static_cast<int16_t>(c.list.size()));
    for (size_t i = 0; i < c.list.size(); ++i) EXPECT_EQ(region.colourList[i].colour, c.list[i]);
    // Slot 0 starts at 0 whatever the histogram says: in the first case the background has 4928
    // pixels.
    EXPECT_EQ(region.colourList[0].count, 0);
  }
}

// Histograms of many kinds, reduced Region after Region by the converter and by the literal
// reduction: the lists, counts, thresholds and RemapTables must agree.
TEST(RegionReductionTest, merges_match_the_literal_reduction) {
  static RegionTables region;
  // Like the static tables, this lives through all trials, so both sides carry the same older
  // colours in their unused slots.
  ReferenceList reference;
  uint32_t state = 12345;
  const auto next = [&state] {
    // A xorshift generator never leaves the state 0, so the seed must not be 0; from any other
    // state it does not reach 0.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  int32_t merging = 0;
  for (int32_t trial = 0; trial < 400; ++trial) {
    std::array<int32_t, kColourCodes> histogram{};
    const int32_t kind = trial % 5;
    // This is the number of draws, not of different colours, since a colour can be drawn again.
    const int32_t colours = 1 + static_cast<int32_t>(next() % (kind == 0 ? 40 : 300));
    const ColourCode background = static_cast<ColourCode>(next() % 512);
    const ColourCode centre = static_cast<ColourCode>(next() % 512);
    // Pixels not yet given out; the draws stop when none are left, so the histogram adds up to
    // exactly one Region.
    int32_t left = kRegionPixels;
    for (int32_t i = 0; i < colours && left > 0; ++i) {
      ColourCode c = static_cast<ColourCode>(next() % 512);
      if (kind == 2) {  // clustered around one colour, so distances are small
        // The cast comes before the subtraction, so the offset runs from -2 to 2 instead of
        // wrapping as unsigned. The clamp keeps the level within its three bits.
        const int32_t r = std::clamp(RedLevel(centre) + static_cast<int32_t>(next() % 5) - 2, 0, 7);
        const int32_t g =
            std::clamp(GreenLevel(centre) + static_cast<int32_t>(next() % 5) - 2, 0, 7);
        const int32_t b =
            std::clamp(BlueLevel(centre) + static_cast<int32_t>(next() % 5) - 2, 0, 7);
        c = static_cast<ColourCode>(r + 8 * g + 64 * b);
      }
      const int32_t n = kind == 3   ? std::min(left, 5)  // many equal counts
                        : kind == 4 ? std::min(left, 1 + static_cast<int32_t>(next() % 3000))
                                    : std::min(left, 1 + static_cast<int32_t>(next() % 60));
      histogram[c] += n;
      left -= n;
    }
    // The background takes the pixels that remain, which may be none.
    histogram[background] += left;

    ResetTables(region);
    // The copy must follow ResetTables, which clears the histogram.
    region.histogram = histogram;
    ColourBuckets buckets;
    BuildColourList(background, region, buckets);
    MergeColours(region, buckets);
    ReferenceReduceRegion(histogram, background, reference);

    ASSERT_EQ(region.listLength, reference.length) << "trial " << trial;
    // Counts lists that were merged down to 16 as well as lists that had just 16 colours.
    if (reference.length == 16) ++merging;
    // Colours are compared in all 16 slots, past the end of the list too, because the unused ones
    // must keep their earlier colours. Counts are compared only up to the length.
    for (int32_t i = 0; i < kPaletteEntries; ++i) {
      ASSERT_EQ(region.colourList[static_cast<size_t>(i)].colour,
                reference.colour[static_cast<size_t>(i)])
          << "trial " << trial << " slot " << i;
    }
    for (int32_t i = 0; i < reference.length; ++i) {
      ASSERT_EQ(region.colourList[static_cast<size_t>(i)].count,
                reference.count[static_cast<size_t>(i)])
          << "trial " << trial << " slot " << i;
    }
    for (int32_t c = 0; c < kColourCodes; ++c) {
      // Only colours that occur in the Region have a mapping that matters.
      if (histogram[static_cast<size_t>(c)] > 0) {
        ASSERT_EQ(region.remapTable[static_cast<size_t>(c)],
                  reference.remap[static_cast<size_t>(c)])
            << "trial " << trial << " colour " << c;
      }
    }
    if (reference.threshold > 0) {
      ASSERT_EQ(region.mergeThreshold, reference.threshold) << "trial " << trial;
    }
  }
  // Guards the test itself: if the histograms rarely filled a palette, the comparisons above would
  // say little about merging.
  EXPECT_GT(merging, 200);
}

// The values are sums of squared level differences. Codes 0 and 511 differ by 7 in each level,
// giving 3 * 49 = 147; 36 is (4, 4, 0) and 27 is (3, 3, 0), giving 1 + 1 = 2.
TEST(RegionReductionTest, colour_distance) {
  EXPECT_EQ(ColourDistance(0, 511), 147);
  EXPECT_EQ(ColourDistance(0, 1), 1);
  EXPECT_EQ(ColourDistance(36, 27), 2);
  EXPECT_EQ(ColourDistance(65, 0), 2);
}

}  // namespace
}  // namespace pcebg::test
