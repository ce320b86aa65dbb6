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

uint32_t HashTile(const TileWords& words) {
  uint32_t hash = 2166136261u;
  for (const uint16_t word : words) hash = (hash ^ word) * 16777619u;
  return hash ^ (hash >> 15);
}

bool RecordEquals(int32_t tile, const TileWords& words) {
  const uint32_t base = static_cast<uint32_t>(kTileRecordBytes * tile);
  for (int32_t k = 0; k < kTileWords; ++k) {
    if (ReadAt(kTileSetSlot, base + 2u * static_cast<uint32_t>(k), 2) !=
        words[static_cast<size_t>(k)]) {
      return false;
    }
  }
  return true;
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
  const uint32_t base = static_cast<uint32_t>(kTileRecordBytes * index.count);
  for (int32_t k = 0; k < kTileWords; ++k) {
    WriteAt(kTileSetSlot, base + 2u * static_cast<uint32_t>(k), 2, words[static_cast<size_t>(k)]);
  }
  return index.count++;
}

// The tile number of the current tile, appending it when it is new.
int32_t FindTile(TileIndex& index, const TileWords& words) {
  const uint32_t slot = IndexSlotOf(index, words);
  if (index.tile[slot] == kEmptySlot) index.tile[slot] = static_cast<int16_t>(AppendTile(index, words));
  return index.tile[slot];
}

// Map cell (0, 0): its record is the first of RawTileFile, copied word by word to the start of
// TileSetFile.
TileWords CopyFirstTile() {
  TileWords words{};
  for (int32_t k = 0; k < kTileWords; ++k) {
    words[static_cast<size_t>(k)] = ReadNext(kRawTileSlotStage2, 2);
    WriteNext(kTileSetSlot, 2, words[static_cast<size_t>(k)]);
  }
  return words;
}

void WriteMapWord(int32_t tile, int32_t palette) {
  const uint16_t word = MakeMapWord(tile, palette);
  WriteNext(kMapSlot, 1, word & 255);
  WriteNext(kMapSlot, 1, word >> 8);
}

}  // namespace

TileWords FetchTileRecord(int32_t mapRow, int32_t mapColumn) {
  TileWords words{};
  const uint32_t offset = RawTileOffset(mapRow, mapColumn);
  for (int32_t k = 0; k < kTileWords; ++k) {
    words[static_cast<size_t>(k)] = ReadAt(kRawTileSlotStage2, offset + 2u * static_cast<uint32_t>(k), 2);
  }
  return words;
}

int32_t RunTileSetAndMapPass() {
  TileIndex index;
  index.tile.fill(kEmptySlot);
  for (int32_t r = 0; r < kMapRows; ++r) {
    for (int32_t c = 0; c < kMapColumns; ++c) {
      const int32_t p = PaletteOfCell(r, c);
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
