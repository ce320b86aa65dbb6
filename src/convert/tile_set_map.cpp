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

// The records move between the files' buffers as whole blocks of 16 words; each helper leaves
// the file exactly as the 16 two-byte ReadAt or WriteAt calls it stands for would.

// The words of the record at offset; a record that is not whole in the file is read word by word,
// so that its missing bytes read as 0.
TileWords ReadRecord(FileSlot slot, uint32_t offset) {
  TileWords words{};
  BinaryFile& file = FileInSlot(slot);
  if (offset + kTileRecordBytes > file.bytes.size()) {
    for (int32_t k = 0; k < kTileWords; ++k) {
      words[static_cast<size_t>(k)] = ReadAt(slot, offset + 2u * static_cast<uint32_t>(k), 2);
    }
    return words;
  }
  const uint8_t* in = file.bytes.data() + offset;
  for (uint16_t& word : words) {
    word = static_cast<uint16_t>(in[0] | (in[1] << 8));
    in += 2;
  }
  file.position = offset + kTileRecordBytes;
  return words;
}

void WriteRecord(FileSlot slot, uint32_t offset, const TileWords& words) {
  BinaryFile& file = FileInSlot(slot);
  const uint32_t end = offset + kTileRecordBytes;
  if (end > file.bytes.size()) file.bytes.resize(end);
  uint8_t* out = file.bytes.data() + offset;
  for (const uint16_t word : words) {
    *out++ = static_cast<uint8_t>(word);
    *out++ = static_cast<uint8_t>(word >> 8);
  }
  file.position = end;
  file.written = true;
}

uint32_t HashTile(const TileWords& words) {
  uint32_t hash = 2166136261u;
  for (const uint16_t word : words) hash = (hash ^ word) * 16777619u;
  return hash ^ (hash >> 15);
}

bool RecordEquals(int32_t tile, const TileWords& words) {
  const uint32_t base = static_cast<uint32_t>(kTileRecordBytes * tile);
  BinaryFile& file = FileInSlot(kTileSetSlot);
  if (base + kTileRecordBytes <= file.bytes.size()) {
    // Compared in the buffer; the position is left after the first word that differs, or after
    // the record, as the reads of the words up to there would leave it.
    const uint8_t* in = file.bytes.data() + base;
    for (int32_t k = 0; k < kTileWords; ++k, in += 2) {
      if (static_cast<uint16_t>(in[0] | (in[1] << 8)) != words[static_cast<size_t>(k)]) {
        file.position = base + 2u * static_cast<uint32_t>(k) + 2u;
        return false;
      }
    }
    file.position = base + kTileRecordBytes;
    return true;
  }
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
  // Low byte first: the same two bytes as two single-byte writes, with one size check.
  WriteNext(kMapSlot, 2, MakeMapWord(tile, palette));
}

}  // namespace

TileWords FetchTileRecord(int32_t mapRow, int32_t mapColumn) {
  return ReadRecord(kRawTileSlotStage2, RawTileOffset(mapRow, mapColumn));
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
