// Tile set and map builder: the distinct TileRecords in "bmp.set" and the MapWords in "bmp.map".
#pragma once

#include <array>
#include <cstdint>

#include "reduction/conversion_types.h"
#include "results/result_layout.h"

namespace pcebg {

// The 16 little-endian words of one TileRecord.
using TileWords = std::array<uint16_t, kTileWords>;

// Walks the map cells in map order: RawTileFile in slot 1, TileSetFile in slot 2, MapFile in slot
// 3; each cell's map word names its tile from the layout's tile base on and the palette that
// `palettes` gives it, and each map row goes on with the layout's fill word up to the map's
// width. Returns the number of distinct tiles, all of them, however many VRAM holds.
int32_t RunTileSetAndMapPass(const CellPalettes& palettes = kRegionPalettes,
                             const ResultLayout& layout = {});

// The TileRecord of map cell (r, c) from RawTileFile.
TileWords FetchTileRecord(int32_t mapRow, int32_t mapColumn);

// The byte offset of the TileRecord of map cell (r, c) in the RawTileFile of a 352 x 224 picture,
// which holds them Region by Region; that of any other size holds them in map order.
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

// The MapWord of tile t in palette p of a run without options: palette in bits 12-15,
// character 256 + t in bits 0-11.
constexpr uint16_t MakeMapWord(int32_t tile, int32_t palette) {
  return MakeLayoutMapWord(tile, palette, kFirstCharacter);
}

}  // namespace pcebg
