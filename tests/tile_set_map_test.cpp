// The tile set and map builder: first-occurrence numbering, exact matches, and map words.
#include "reduction/tile_set_map.h"

#include <gtest/gtest.h>

#include "results/binary_file.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

// Checks how tile records become a tile set and a map: equal 32-byte records share one tile, and
// new ones are numbered in map order. Most tests build 1232 records by hand and pass them through
// RunOnRecords, which runs the pass in memory; the last sends a picture through the real binary
// and reads its result files. Both paths end in MapWordAt, which joins a cell's two bytes, low
// byte first, from rows of 44 words (88 bytes), without a bounds check.
uint16_t MapWordAt(const std::vector<uint8_t>& map, int32_t r, int32_t c) {
  const size_t at = static_cast<size_t>(88 * r + 2 * c);
  return static_cast<uint16_t>(map[at] | (map[at + 1] << 8));
}

TEST(TileSetMapTest, map_words_and_record_offsets) {
  EXPECT_EQ(MakeLayoutMapWord(0, 0, kFirstCharacter), 0x0100);
  // 256 + 300 is 0x22C, and palette 5 goes into the top four bits.
  EXPECT_EQ(MakeLayoutMapWord(300, 5, kFirstCharacter), 0x522C);
  EXPECT_EQ(MakeLayoutMapWord(1231, 15, kFirstCharacter), 0xF5CF);
  EXPECT_EQ(RawTileOffset(0, 0), 0u);
  // Cell (9, 14) is number 9 * 44 + 14 = 410 in map order, and 410 * 32 = 13120.
  EXPECT_EQ(RawTileOffset(9, 14), 13120u);
  EXPECT_EQ(RawTileOffset(27, 43), 39392u);
  EXPECT_EQ(RegionOfCell(9, 14), 5);
}

// Runs the pass on a RawTileFile made of the given records, in map order.
struct PassResult {
  std::vector<uint8_t> tileSet, map;
  int32_t tiles;
};

// Needs a record for each of the 1232 cells, since the list is indexed without a check. The pass
// finds its input and both outputs in the run's slots, so all three are opened before it starts.
PassResult RunOnRecords(const std::vector<std::array<uint8_t, 32>>& cellRecords) {
  std::vector<uint8_t> raw(static_cast<size_t>(kRawTileFileBytes));
  for (int32_t r = 0; r < kMapRows; ++r) {
    for (int32_t c = 0; c < kMapColumns; ++c) {
      const auto& record = cellRecords[static_cast<size_t>(44 * r + c)];
      std::copy(record.begin(), record.end(), raw.begin() + RawTileOffset(r, c));
    }
  }
  pcebg::Run run(Storage::kMemory);
  run.state.cellPalettes = kRegionPalettes;
  run.files.OpenMemory(kRawTileSlotStage2, raw);
  run.files.OpenMemory(kTileSetSlot, {});
  run.files.OpenMemory(kMapSlot, {});
  PassResult result;
  result.tiles = RunTileSetAndMapPass(run);
  result.tileSet = run.files[kTileSetSlot].bytes;
  result.map = run.files[kMapSlot].bytes;
  return result;
}

TEST(TileSetMapTest, all_cells_alike_give_one_tile) {
  const PassResult result = RunOnRecords(std::vector<std::array<uint8_t, 32>>(kMapCells));
  EXPECT_EQ(result.tiles, 1);
  EXPECT_EQ(result.tileSet, std::vector<uint8_t>(32, 0));
  // Stops the test on a wrong size, as the loop below would read past a shorter map.
  ASSERT_EQ(result.map.size(), 2464u);
  for (int32_t r = 0; r < kMapRows; ++r) {
    for (int32_t c = 0; c < kMapColumns; ++c) {
      EXPECT_EQ(MapWordAt(result.map, r, c), 0x1000 * (4 * (r / 7) + c / 11) + 0x100)
          << r << ", " << c;
    }
  }
  EXPECT_EQ(result.map[0], 0x00);
  EXPECT_EQ(result.map[1], 0x01);
  // Byte 23 is the high byte of cell 11, the first of Region 1: palette 1 above the 1 of 0x100.
  EXPECT_EQ(result.map[23], 0x11);
}

TEST(TileSetMapTest, all_cells_different_give_1232_tiles_in_map_order) {
  std::vector<std::array<uint8_t, 32>> records(kMapCells);
  for (int32_t i = 0; i < kMapCells; ++i) {
    // One byte tells only 256 records apart, so the cell number is split over two: 1231 gives 207
    // here and 4 in byte 30.
    records[static_cast<size_t>(i)][5] = static_cast<uint8_t>(i & 255);
    records[static_cast<size_t>(i)][30] = static_cast<uint8_t>(i >> 8);
  }
  const PassResult result = RunOnRecords(records);
  EXPECT_EQ(result.tiles, 1232);
  EXPECT_EQ(result.tileSet.size(), 39424u);
  for (int32_t i = 0; i < kMapCells; ++i) {
    // The mask drops the palette bits, which change from Region to Region.
    EXPECT_EQ(MapWordAt(result.map, i / 44, i % 44) & 0xFFF, 256 + i);
  }
  EXPECT_EQ(MapWordAt(result.map, 27, 43), 0xF5CF);
}

TEST(TileSetMapTest, same_pattern_in_two_regions_and_records_differing_in_the_last_byte) {
  std::vector<std::array<uint8_t, 32>> records(kMapCells);
  records[1][0] = 7;             // cell (0, 1), palette 0
  records[44 * 10 + 20][0] = 7;  // cell (10, 20), palette 5: the same record
  records[2][31] = 1;            // cell (0, 2): differs from cell (0, 0) in its last byte only
  const PassResult result = RunOnRecords(records);
  // The untouched cells share the all-zero tile 0, so the three changed records add only two
  // tiles.
  EXPECT_EQ(result.tiles, 3);
  EXPECT_EQ(MapWordAt(result.map, 0, 1), 0x0101);
  EXPECT_EQ(MapWordAt(result.map, 10, 20), 0x5101);
  EXPECT_EQ(MapWordAt(result.map, 0, 2), 0x0102);
  EXPECT_EQ(result.tileSet[32 * 2 + 31], 1);
}

TEST(TileSetMapTest, distinct_tiles_picture_through_the_binary) {
  TempDir dir;
  WriteFileBytes(dir / "p.bmp", EncodeBmp(DistinctTilesPicture()));
  ASSERT_EQ(RunPcebg({"p.bmp"}, At(dir.path())).status, 0);
  const RunFiles files = ReadRunFiles(dir.path());
  EXPECT_EQ(files.tileSet.size(), 39424u);
  EXPECT_EQ(MapWordAt(files.map, 27, 43), 0xF5CF);
  // Tile 300 lies in map row 6, column 36: Region 3, palette 3.
  EXPECT_EQ(MapWordAt(files.map, 300 / 44, 300 % 44), 0x322C);
}

}  // namespace
}  // namespace pcebg::test
