// Tile set and map builder: first-occurrence tile numbering and the attribute map.
#include "reduction/tile_set_map.h"

#include <algorithm>
#include <cstring>
#include <vector>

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

// A TileRecord as its 32 bytes stand in the files: the 16 words, low byte first.
using RecordBytes = std::array<uint8_t, kTileRecordBytes>;

RecordBytes ReadRecord(BinaryFile& file, uint32_t offset) {
  RecordBytes bytes;
  file.ReadBlockAt(offset, bytes);  // bytes beyond the end of the file read as 0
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

// The tile set being built: the records written to TileSetFile so far, indexed by a hash of their
// bytes, and the files it reads and writes.
class TileSetBuilder {
 public:
  TileSetBuilder(Run& run, int32_t cells)
      : rawTiles_(run.files[kRawTileSlotStage2]),
        tileSet_(run.files[kTileSetSlot]),
        map_(run.files[kMapSlot]) {
    uint32_t slots = kFewestIndexSlots;
    while (slots < 3u * static_cast<uint32_t>(cells)) slots *= 2;
    mask_ = slots - 1;
    tile_.assign(slots, kEmptySlot);
  }

  int32_t Count() const { return count_; }

  // Map cell (0, 0): its record is the first of RawTileFile, copied to the start of TileSetFile.
  void CopyFirstTile() {
    const RecordBytes bytes = ReadRecord(rawTiles_, 0);
    tileSet_.WriteBlockAt(0, bytes);
    count_ = 1;
    tile_[IndexSlotOf(bytes)] = 0;
  }

  // The tile number of the record at offset of RawTileFile, appending it when it is new.
  int32_t FindTile(uint32_t offset) { return FindRecord(ReadRecord(rawTiles_, offset)); }

  // The tile number of a record, appending it when it is new.
  int32_t FindRecord(const RecordBytes& bytes) {
    const uint32_t slot = IndexSlotOf(bytes);
    if (tile_[slot] == kEmptySlot) {
      tileSet_.WriteBlockAt(static_cast<uint32_t>(kTileRecordBytes * count_), bytes);
      tile_[slot] = static_cast<int16_t>(count_++);
    }
    return tile_[slot];
  }

  // Low byte first: the same two bytes as two single-byte writes, with one size check.
  void WriteMapWord(uint16_t word) { map_.WriteNext(2, word); }
  void WriteMapWordAt(uint32_t offset, uint16_t word) { map_.WriteAt(offset, 2, word); }

 private:
  // The slot of the index where the record stands, or the empty slot where it would go.
  uint32_t IndexSlotOf(const RecordBytes& bytes) {
    uint32_t slot = HashTile(bytes) & mask_;
    while (tile_[slot] != kEmptySlot &&
           ReadRecord(tileSet_, static_cast<uint32_t>(kTileRecordBytes * tile_[slot])) != bytes) {
      slot = (slot + 1) & mask_;
    }
    return slot;
  }

  BinaryFile& rawTiles_;
  BinaryFile& tileSet_;
  BinaryFile& map_;
  std::vector<int16_t> tile_;  // the tile number in each slot of the index
  uint32_t mask_ = 0;          // the slots in use, less one
  int32_t count_ = 0;          // N, the records in TileSetFile
};

// --blank-tile: the set holds a tile of index 0 only (colour 0 in any palette), the first such
// cell's where the picture has one, else one more at the end; the cells right of the picture name
// it unless --map-fill named their word.
void AddBlankTile(TileSetBuilder& set, const ResultLayout& layout, int32_t columns, int32_t rows) {
  const int32_t blank = set.FindRecord(RecordBytes{});
  if (layout.givesFill) return;
  const uint16_t word = MakeLayoutMapWord(blank, layout.firstPalette, layout.tileBase);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = columns; c < layout.mapWidth; ++c) {
      set.WriteMapWordAt(static_cast<uint32_t>(2 * (r * layout.mapWidth + c)), word);
    }
  }
}

// The cells of a map of `columns` x `rows` in map order, their records read Region by Region
// (a 352 x 224 picture) or in map order. The 352 x 224 map is an instance of its own, with the
// grid known when it is compiled.
template <bool kByRegion>
int32_t MapCells(Run& run, const ResultLayout& layout, int32_t columns, int32_t rows) {
  const CellPalettes& palettes = run.state.cellPalettes;
  TileSetBuilder set(run, rows * columns);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < columns; ++c) {
      const int32_t cell = r * columns + c;
      const int32_t p = palettes[static_cast<size_t>(cell)];
      int32_t t = 0;
      if (set.Count() == 0) {
        set.CopyFirstTile();
      } else {
        t = set.FindTile(kByRegion ? RawTileOffset(r, c)
                                   : static_cast<uint32_t>(kTileRecordBytes * cell));
      }
      set.WriteMapWord(MakeLayoutMapWord(t, p, layout.tileBase));
    }
    for (int32_t c = columns; c < layout.mapWidth; ++c) set.WriteMapWord(layout.mapFill);
  }
  if (layout.blankTile) AddBlankTile(set, layout, columns, rows);
  return set.Count();
}

}  // namespace

int32_t RunTileSetAndMapPass(Run& run, const ResultLayout& layout) {
  if (layout.Size().IsRegionGrid()) return MapCells<true>(run, layout, kMapColumns, kMapRows);
  return MapCells<false>(run, layout, layout.Columns(), layout.Rows());
}

}  // namespace pcebg
