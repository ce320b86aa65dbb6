// Tile set and map builder: first-occurrence tile numbering and the attribute map.
#include "tile_set_map.h"

#include "binary_file.h"

namespace pcebg {
namespace {

// An index of the records written to TileSetFile so far, by a hash of their words. The set's
// records are pairwise different, so the one record that a lookup confirms word by word is the
// first equal record of the file, as a search of the file from its start would find.
constexpr int32_t kIndexSlots = 4096;  // a power of two, well above 1232 records
constexpr int16_t kEmptySlot = -1;

struct TileIndex {
  std::array<int16_t, kIndexSlots> tile{};
  int32_t count = 0;  // N, the records in TileSetFile
};

using RecordBytes = std::array<uint8_t, kTileRecordBytes>;

// The words of the record at offset; bytes beyond the end of the file read as 0.
TileWords ReadRecord(FileSlot slot, uint32_t offset) {
  RecordBytes bytes;
  ReadBlockAt(slot, offset, bytes);
  TileWords words;
  for (int32_t k = 0; k < kTileWords; ++k) {
    words[static_cast<size_t>(k)] = static_cast<uint16_t>(
        bytes[static_cast<size_t>(2 * k)] | (bytes[static_cast<size_t>(2 * k + 1)] << 8));
  }
  return words;
}

void WriteRecord(FileSlot slot, uint32_t offset, const TileWords& words) {
  RecordBytes bytes;
  for (int32_t k = 0; k < kTileWords; ++k) {
    bytes[static_cast<size_t>(2 * k)] = static_cast<uint8_t>(words[static_cast<size_t>(k)]);
    bytes[static_cast<size_t>(2 * k + 1)] =
        static_cast<uint8_t>(words[static_cast<size_t>(k)] >> 8);
  }
  WriteBlockAt(slot, offset, bytes);
}

uint32_t HashTile(const TileWords& words) {
  uint32_t hash = 2166136261u;
  for (const uint16_t word : words) hash = (hash ^ word) * 16777619u;
  return hash ^ (hash >> 15);
}

bool RecordEquals(int32_t tile, const TileWords& words) {
  return ReadRecord(kTileSetSlot, static_cast<uint32_t>(kTileRecordBytes * tile)) == words;
}

// The slot of the index where words stand, or the empty slot where they would go.
uint32_t IndexSlotOf(const TileIndex& index, const TileWords& words) {
  uint32_t slot = HashTile(words) & (kIndexSlots - 1);
  while (index.tile[slot] != kEmptySlot && !RecordEquals(index.tile[slot], words)) {
    slot = (slot + 1) & (kIndexSlots - 1);
  }
  return slot;
}

int32_t AppendTile(TileIndex& index, const TileWords& words) {
  WriteRecord(kTileSetSlot, static_cast<uint32_t>(kTileRecordBytes * index.count), words);
  return index.count++;
}

// The tile number of the current tile, appending it when it is new.
int32_t FindTile(TileIndex& index, const TileWords& words) {
  const uint32_t slot = IndexSlotOf(index, words);
  if (index.tile[slot] == kEmptySlot)
    index.tile[slot] = static_cast<int16_t>(AppendTile(index, words));
  return index.tile[slot];
}

// Map cell (0, 0): its record is the first of RawTileFile, copied to the start of TileSetFile.
TileWords CopyFirstTile() {
  const TileWords words = ReadRecord(kRawTileSlotStage2, 0);
  WriteRecord(kTileSetSlot, 0, words);
  return words;
}

void WriteMapWord(int32_t tile, int32_t palette) {
  // Low byte first: the same two bytes as two single-byte writes, with one size check.
  WriteNext(kMapSlot, 2, MakeMapWord(tile, palette));
}

}  // namespace

TileWords FetchTileRecord(int32_t mapRow, int32_t mapColumn) {
  return ReadRecord(kRawTileSlotStage2, RawTileOffset(mapRow, mapColumn));
}

int32_t RunTileSetAndMapPass(const CellPalettes& palettes) {
  TileIndex index;
  index.tile.fill(kEmptySlot);
  for (int32_t r = 0; r < kMapRows; ++r) {
    for (int32_t c = 0; c < kMapColumns; ++c) {
      const int32_t p = palettes[static_cast<size_t>(r * kMapColumns + c)];
      int32_t t = 0;
      if (index.count == 0) {
        const TileWords first = CopyFirstTile();
        index.count = 1;
        index.tile[IndexSlotOf(index, first)] = 0;
      } else {
        t = FindTile(index, FetchTileRecord(r, c));
      }
      WriteMapWord(t, p);
    }
  }
  return index.count;
}

}  // namespace pcebg
