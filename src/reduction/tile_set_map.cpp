// Tile set and map builder: first-occurrence tile numbering and the attribute map.
#include "reduction/tile_set_map.h"

#include <algorithm>
#include <cstring>

#include "results/binary_file.h"

namespace pcebg {
namespace {

// An index of the records written to TileSetFile so far, by a hash of their bytes. The set's
// records are pairwise different, so the one record that a lookup confirms byte by byte is the
// first equal record of the file, as a search of the file from its start would find. It has
// slots for at least three times the cells of the map, a power of two: 4096 for 1232 cells.
constexpr int32_t kFewestIndexSlots = 4096;
constexpr int32_t kMostIndexSlots = 32768;
static_assert(kMostIndexSlots >= 3 * kLargestMapCells);
constexpr int16_t kEmptySlot = -1;

struct TileIndex {
  std::array<int16_t, kMostIndexSlots> tile;
  uint32_t mask = kFewestIndexSlots - 1;  // the slots in use, less one
  int32_t count = 0;                      // N, the records in TileSetFile
};

// The index for a map of the given cells, emptied: it lives as long as the process, and a run
// empties only the slots it uses.
TileIndex& EmptyIndex(int32_t cells) {
  static TileIndex index;
  uint32_t slots = kFewestIndexSlots;
  while (slots < 3u * static_cast<uint32_t>(cells)) slots *= 2;
  index.mask = slots - 1;
  index.count = 0;
  std::fill_n(index.tile.begin(), slots, kEmptySlot);
  return index;
}

// A TileRecord as its 32 bytes stand in the files: the 16 words, low byte first.
using RecordBytes = std::array<uint8_t, kTileRecordBytes>;

RecordBytes ReadRecord(FileSlot slot, uint32_t offset) {
  RecordBytes bytes;
  ReadBlockAt(slot, offset, bytes);  // bytes beyond the end of the file read as 0
  return bytes;
}

uint32_t HashTile(const RecordBytes& bytes) {
  uint64_t hash = 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < bytes.size(); i += sizeof(uint64_t)) {
    uint64_t part;
    std::memcpy(&part, bytes.data() + i, sizeof(part));
    hash = (hash ^ part) * 0xFF51AFD7ED558CCDu;
  }
  return static_cast<uint32_t>(hash ^ (hash >> 29));
}

bool RecordEquals(int32_t tile, const RecordBytes& bytes) {
  return ReadRecord(kTileSetSlot, static_cast<uint32_t>(kTileRecordBytes * tile)) == bytes;
}

// The slot of the index where the record stands, or the empty slot where it would go.
uint32_t IndexSlotOf(const TileIndex& index, const RecordBytes& bytes) {
  uint32_t slot = HashTile(bytes) & index.mask;
  while (index.tile[slot] != kEmptySlot && !RecordEquals(index.tile[slot], bytes)) {
    slot = (slot + 1) & index.mask;
  }
  return slot;
}

int32_t AppendTile(TileIndex& index, const RecordBytes& bytes) {
  WriteBlockAt(kTileSetSlot, static_cast<uint32_t>(kTileRecordBytes * index.count), bytes);
  return index.count++;
}

// The tile number of the current tile, appending it when it is new.
int32_t FindTile(TileIndex& index, const RecordBytes& bytes) {
  const uint32_t slot = IndexSlotOf(index, bytes);
  if (index.tile[slot] == kEmptySlot) {
    index.tile[slot] = static_cast<int16_t>(AppendTile(index, bytes));
  }
  return index.tile[slot];
}

// Map cell (0, 0): its record is the first of RawTileFile, copied to the start of TileSetFile.
RecordBytes CopyFirstTile() {
  const RecordBytes bytes = ReadRecord(kRawTileSlotStage2, 0);
  WriteBlockAt(kTileSetSlot, 0, bytes);
  return bytes;
}

void WriteMapWord(uint16_t word) {
  // Low byte first: the same two bytes as two single-byte writes, with one size check.
  WriteNext(kMapSlot, 2, word);
}

}  // namespace

TileWords FetchTileRecord(int32_t mapRow, int32_t mapColumn) {
  const RecordBytes bytes = ReadRecord(kRawTileSlotStage2, RawTileOffset(mapRow, mapColumn));
  TileWords words;
  for (size_t k = 0; k < words.size(); ++k) {
    words[k] = static_cast<uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  }
  return words;
}

namespace {

// The cells of a map of `columns` x `rows` in map order, their records read Region by Region
// (a 352 x 224 picture) or in map order. The 352 x 224 map is an instance of its own, with the
// grid known when it is compiled.
template <bool kByRegion>
int32_t MapCells(const CellPalettes& palettes, const ResultLayout& layout, int32_t columns,
                 int32_t rows) {
  TileIndex& index = EmptyIndex(rows * columns);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < columns; ++c) {
      const int32_t cell = r * columns + c;
      const int32_t p = palettes[static_cast<size_t>(cell)];
      int32_t t = 0;
      if (index.count == 0) {
        const RecordBytes first = CopyFirstTile();
        index.count = 1;
        index.tile[IndexSlotOf(index, first)] = 0;
      } else {
        const uint32_t offset =
            kByRegion ? RawTileOffset(r, c) : static_cast<uint32_t>(kTileRecordBytes * cell);
        t = FindTile(index, ReadRecord(kRawTileSlotStage2, offset));
      }
      WriteMapWord(MakeLayoutMapWord(t, p, layout.tileBase));
    }
    for (int32_t c = columns; c < layout.mapWidth; ++c) WriteMapWord(layout.mapFill);
  }
  return index.count;
}

}  // namespace

int32_t RunTileSetAndMapPass(const CellPalettes& palettes, const ResultLayout& layout) {
  if (layout.Size().IsRegionGrid()) return MapCells<true>(palettes, layout, kMapColumns, kMapRows);
  return MapCells<false>(palettes, layout, layout.Columns(), layout.Rows());
}

}  // namespace pcebg
