// Tile set and map builder: the distinct TileRecords in "bmp.set" and the MapWords in "bmp.map".
#pragma once

#include <array>
#include <cstdint>

#include "conversion_types.h"

namespace pcebg {

// The 16 little-endian words of one TileRecord.
using TileWords = std::array<uint16_t, kTileWords>;

// Walks the 1232 map cells in map order: RawTileFile in slot 1, TileSetFile in slot 2, MapFile
// in slot 3; each cell's map word names the palette that `palettes` gives it. Returns the number
// of distinct tiles.
int32_t RunTileSetAndMapPass(const CellPalettes& palettes = kRegionPalettes);

// The TileRecord of map cell (r, c) from RawTileFile.
TileWords FetchTileRecord(int32_t mapRow, int32_t mapColumn);

// The byte offset of the TileRecord of map cell (r, c) in RawTileFile.
constexpr uint32_t RawTileOffset(int32_t mapRow, int32_t mapColumn) {
  const int32_t p = kRegionColumns * (mapRow / kRegionTileRows) + mapColumn / kRegionTileColumns;
  const int32_t record = kRegionTiles * p + kRegionTileColumns * (mapRow % kRegionTileRows) +
                         mapColumn % kRegionTileColumns;
  return static_cast<uint32_t>(kTileRecordBytes * record);
}

// The palette number of map cell (r, c): the number of its Region.
constexpr int32_t PaletteOfCell(int32_t mapRow, int32_t mapColumn) {
  return kRegionColumns * (mapRow / kRegionTileRows) + mapColumn / kRegionTileColumns;
}

// The MapWord of tile t in palette p: palette in bits 12-15, character 256 + t in bits 0-11.
constexpr uint16_t MakeMapWord(int32_t tile, int32_t palette) {
  return static_cast<uint16_t>(((16 * palette + ((tile & 0x700) >> 8) + 1) << 8) | (tile & 255));
}

}  // namespace pcebg
