// The region encoder: palette indices, the palette file and the tile planes.
#include "reduction/region_encoder.h"

#include <gtest/gtest.h>

#include "preview/preview_screen.h"
#include "reduction/region_reduction.h"
#include "results/binary_file.h"
#include "run/console.h"
#include "run/run_driver.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

// The encoder writes every tile of a Region as the plane rule says: byte 2 r + (q & 1) + 16 (q / 2)
// holds bit q of the indices of pixel row r, the leftmost pixel in bit 7.
TEST(RegionEncoderTest, region_tiles_follow_the_plane_rule) {
  RegionIndices indices{};
  // The fixed seed gives the same indices on each run, so a failure can be repeated.
  uint32_t state = 12345;
  for (auto& row : indices) {
    for (uint8_t& index : row) {
      // The unsigned product wraps modulo 2^32, which the generator relies on. The index comes
      // from bits 16 to 19 because the lowest bits of such a generator repeat after short periods.
      state = state * 1103515245u + 12345u;
      index = static_cast<uint8_t>((state >> 16) & 15);
    }
  }
  BinaryFile rawTiles;
  WriteRegionTiles(rawTiles, indices);
  const std::vector<uint8_t> records = rawTiles.bytes;
  ASSERT_EQ(records.size(), static_cast<size_t>(kRegionTileBytes));
  for (int32_t t = 0; t < kRegionTiles; ++t) {
    const uint8_t* record = records.data() + kTileRecordBytes * t;
    for (int32_t r = 0; r < kTileSize; ++r) {
      for (int32_t q = 0; q < 4; ++q) {
        uint8_t want = 0;
        for (int32_t x = 0; x < kTileSize; ++x) {
          // Tiles run left to right, then down. With 11 tiles in a row, tile 25 is in tile row 2,
          // tile column 3, so its pixels start at row 16, column 24.
          const uint8_t index =
              indices[static_cast<size_t>(kTileSize * (t / kRegionTileColumns) + r)]
                     [static_cast<size_t>(kTileSize * (t % kRegionTileColumns) + x)];
          want = static_cast<uint8_t>(want | (((index >> q) & 1) << (7 - x)));
        }
        // Row 3 of plane 2 is at 6 + 0 + 16 = 22. Planes 0 and 1 alternate in the first 16 bytes,
        // planes 2 and 3 in the last 16.
        ASSERT_EQ(record[2 * r + (q & 1) + 16 * (q / 2)], want)
            << "tile " << t << ", row " << r << ", plane " << q;
      }
    }
  }
}

// A ColourCode has red in bits 0 to 2, green in bits 3 to 5 and blue in bits 6 to 8; the hardware
// word has blue lowest, then red, then green. Code 452 is red 4, blue 7, so its word is 4 * 8 + 7
// = 39 = 0x027.
TEST(RegionEncoderTest, hardware_colours) {
  const std::vector<std::pair<ColourCode, uint16_t>> cases = {
      {7, 0x038}, {56, 0x1C0}, {448, 0x007}, {511, 0x1FF}, {0, 0}, {27, 0x0D8}, {452, 0x027}};
  for (const auto& [code, word] : cases) EXPECT_EQ(MakeHardwareColour(code), word) << code;
}

TEST(RegionEncoderTest, worked_example_indices_and_palette_bytes) {
  static RegionTables region;
  region.histogram.fill(0);
  // The RemapTable starts as the identity, so a colour that no merge touches still maps to itself.
  for (int32_t i = 0; i < kColourCodes; ++i) {
    region.colourList[static_cast<size_t>(i)] = {0, 0};
    region.remapTable[static_cast<size_t>(i)] = static_cast<ColourCode>(i);
  }
  // With the background 0 these are 18 colours, two more than a palette holds, so two merges
  // follow: 36 goes into 27 and 65 into 0.
  const std::vector<std::pair<ColourCode, int32_t>> counts = {
      {511, 900}, {7, 800},   {56, 700},  {448, 600}, {63, 500}, {455, 400},
      {504, 300}, {251, 200}, {223, 150}, {475, 100}, {45, 60},  {288, 40},
      {422, 35},  {27, 30},   {452, 20},  {65, 15},   {36, 10}};
  for (const auto& [code, n] : counts) region.histogram[code] = n;
  ColourBuckets buckets;
  // The list must be built before it is merged, and both calls share the same buckets.
  BuildColourList(0, region, buckets);
  MergeColours(region, buckets);
  // Region 0 of a ColourCodeFile in which every pixel is 511 but the first four of the top row.
  std::vector<uint8_t> codes(static_cast<size_t>(kColourCodeFileBytes), 0);
  for (size_t i = 0; i < codes.size(); i += 2) codes[i + 1] = 1;  // 511 = 0x01FF, low byte first
  for (size_t i = 0; i < codes.size(); i += 2) codes[i] = 0xFF;
  const std::array<ColourCode, 4> first = {36, 65, 0, 27};
  for (size_t x = 0; x < first.size(); ++x) {
    // Both bytes have to be replaced: with the high byte left at 1 from the fill above, 36 would
    // read as 292.
    codes[2 * x] = static_cast<uint8_t>(first[x]);
    codes[2 * x + 1] = static_cast<uint8_t>(first[x] >> 8);
  }
  pcebg::Run run(Storage::kMemory);
  run.files.OpenMemory(kColourCodeSlot, codes);
  // A result that tests true counts as a failure of the mapping.
  ASSERT_FALSE(MapRegionPixels(run, 0, 0, region));
  // After the merges 27 stands in slot 13 of the list. Pixel 0 has colour 36, which was merged
  // into 27, so it gets the same index as the 27 in pixel 3; 65 went into the background and gets
  // 0.
  EXPECT_EQ(region.indices[0][0], 13);
  EXPECT_EQ(region.indices[0][1], 0);
  EXPECT_EQ(region.indices[0][2], 0);
  EXPECT_EQ(region.indices[0][3], 13);
  EXPECT_EQ(region.indices[1][0], 1);

  run.files.OpenMemory(kPaletteSlot, {});
  WriteRegionPalette(run.files[kPaletteSlot], PaletteOfList(region));
  // The words follow the slots of the merged list. Slot 13 is code 27, red 3 and green 3: 3 * 8 +
  // 3 * 64 = 216 = 0x0D8.
  const std::vector<uint16_t> words = {0x000, 0x1FF, 0x038, 0x1C0, 0x007, 0x1F8, 0x03F, 0x1C7,
                                       0x1DB, 0x0FB, 0x0DF, 0x168, 0x104, 0x0D8, 0x136, 0x027};
  std::vector<uint8_t> bytes;
  for (const uint16_t w : words) {
    bytes.push_back(static_cast<uint8_t>(w & 255));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  }
  EXPECT_EQ(run.files[kPaletteSlot].bytes, bytes);
}

TEST(RegionEncoderTest, plane_bytes_of_index_patterns) {
  struct Case {
    const char* name;
    // The column comes first here, while the Region's indices take the row first.
    uint8_t (*index)(int32_t column, int32_t row);
    std::array<uint8_t, 32> bytes;
  };
  std::array<uint8_t, 32> all15{}, all5{}, left1{}, right8{};
  all15.fill(0xFF);
  // Index 5 has bits 0 and 2 set, so it fills the bytes at 2 r and 16 + 2 r. Index 1 in the
  // leftmost pixel sets bit 7 of plane 0, and index 8 in the rightmost sets bit 0 of plane 3, at
  // 17 + 2 r.
  for (int32_t r = 0; r < 8; ++r) {
    all5[static_cast<size_t>(2 * r)] = 0xFF;
    all5[static_cast<size_t>(16 + 2 * r)] = 0xFF;
    left1[static_cast<size_t>(2 * r)] = 0x80;
    right8[static_cast<size_t>(17 + 2 * r)] = 0x01;
  }
  const std::vector<Case> cases = {
      {"all 15", [](int32_t, int32_t) -> uint8_t { return 15; }, all15},
      {"all 5", [](int32_t, int32_t) -> uint8_t { return 5; }, all5},
      {"left column 1", [](int32_t j, int32_t) -> uint8_t { return j == 0 ? 1 : 0; }, left1},
      {"right column 8", [](int32_t j, int32_t) -> uint8_t { return j == 7 ? 8 : 0; }, right8},
  };
  static RegionTables region;
  for (const Case& c : cases) {
    for (auto& row : region.indices) row.fill(0);
    // Tile (2, 3) of the Region; its neighbours stay 0.
    for (int32_t r = 0; r < 8; ++r) {
      for (int32_t j = 0; j < 8; ++j)
        region.indices[static_cast<size_t>(16 + r)][static_cast<size_t>(24 + j)] = c.index(j, r);
    }
    BinaryFile rawTiles;
    rawTiles.isOpen = true;
    WriteRegionTiles(rawTiles, region.indices);
    const auto& file = rawTiles.bytes;
    ASSERT_EQ(file.size(), static_cast<size_t>(kRegionTileBytes));
    // A row of 11 tiles takes 352 bytes, so the tile starts at 704 + 96 = 800.
    const size_t at = 352 * 2 + 32 * 3;  // tile row 2, tile column 3
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), file.begin() + static_cast<long>(at)))
        << c.name;
    // Outside the painted tile each byte must be 0. For index 5 the tile has 16 nonzero bytes,
    // which leaves 2448 zeros in the 2464.
    EXPECT_EQ(
        std::count(file.begin(), file.end(), 0),
        2464 - std::count_if(c.bytes.begin(), c.bytes.end(), [](uint8_t b) { return b != 0; }))
        << c.name;
  }
}

// A palette shorter than 16 keeps, in its unused entries, what the latest longer one held.
TEST(RegionEncoderTest, short_palettes_repeat_the_entries_of_earlier_regions) {
  const auto paintRegion = [](RgbPicture& picture, int32_t region, int32_t colours) {
    const int32_t left = kRegionWidth * (region % 4);
    const int32_t top = kRegionHeight * (region / 4);
    for (int32_t y = 0; y < kRegionHeight; ++y) {
      for (int32_t x = 0; x < kRegionWidth; ++x) {
        const int32_t k = (y * kRegionWidth + x) % 40;  // background most often
        const uint8_t level = static_cast<uint8_t>(k < colours ? k + 1 : 0);
        // Red takes the low three bits of the level and green the rest, so level 9 becomes (32,
        // 32, 0). The blue in Region 3 keeps its colours apart from those of Region 1.
        picture.At(left + x, top + y) = {static_cast<uint8_t>(32 * (level & 7)),
                                         static_cast<uint8_t>(32 * (level >> 3)),
                                         static_cast<uint8_t>(region == 3 && level != 0 ? 64 : 0)};
      }
    }
  };
  const auto palettes = [](const RgbPicture& picture) {
    const std::vector<uint8_t> bytes = EncodeBmp(picture);
    MemoryRun run = ConvertInMemory(bytes.data(), bytes.size());
    std::vector<std::vector<uint16_t>> result(16);
    for (int32_t p = 0; p < 16; ++p) {
      for (int32_t e = 0; e < 16; ++e) {
        // A palette takes 32 bytes of the file, two for each entry, low byte first.
        result[static_cast<size_t>(p)].push_back(
            static_cast<uint16_t>(run.palette[static_cast<size_t>(32 * p + 2 * e)] |
                                  (run.palette[static_cast<size_t>(32 * p + 2 * e + 1)] << 8)));
      }
    }
    return result;
  };
  RgbPicture picture = FlatPicture({0, 0, 0});
  // Region 0 short (3 entries); then 16, 5 and 8 entries.
  paintRegion(picture, 0, 2);
  // Fifteen colours and the background fill all 16 entries, so Region 1 leaves nothing over from
  // before.
  paintRegion(picture, 1, 15);
  paintRegion(picture, 2, 4);
  paintRegion(picture, 3, 7);
  const auto p = palettes(picture);
  // No Region comes before Region 0, so its unused entries are 0.
  for (int32_t e = 3; e < 16; ++e) EXPECT_EQ(p[0][static_cast<size_t>(e)], 0) << e;
  for (int32_t e = 5; e < 16; ++e)
    EXPECT_EQ(p[2][static_cast<size_t>(e)], p[1][static_cast<size_t>(e)]) << e;
  // Region 2 was shorter still, so these entries have passed through its palette unchanged from
  // Region 1.
  for (int32_t e = 8; e < 16; ++e)
    EXPECT_EQ(p[3][static_cast<size_t>(e)], p[1][static_cast<size_t>(e)]) << e;
  // Entry 5 is among the 8 that Region 3 sets itself, so it must not be a leftover.
  EXPECT_NE(p[3][5], p[1][5]);
  for (int32_t e = 1; e < 16; ++e)
    EXPECT_EQ(p[4][static_cast<size_t>(e)], p[3][static_cast<size_t>(e)])
        << e;  // Region 4 is background alone
}

}  // namespace
}  // namespace pcebg::test
