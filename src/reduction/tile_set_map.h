// Tile set and map builder: the distinct TileRecords in "bmp.set" and the MapWords in "bmp.map".
#pragma once

#include <array>
#include <cstdint>

#include "reduction/conversion_types.h"
#include "results/result_layout.h"
#include "run/run.h"

namespace pcebg {

// Walks the map cells in map order: RawTileFile in slot 1, TileSetFile in slot 2, MapFile in slot
// 3; each cell's map word names its tile from the layout's tile base on and the palette that
// `palettes` gives it, and each map row goes on with the layout's fill word up to the map's
// width. Returns the number of distinct tiles, all of them, however many VRAM holds.
// The palettes are the run's cellPalettes.
int32_t RunTileSetAndMapPass(Run& run, const ResultLayout& layout = {});

// The byte offset of the TileRecord of map cell (r, c) in the RawTileFile of a 352 x 224 picture,
// which holds them Region by Region; that of any other size holds them in map order.
constexpr uint32_t RawTileOffset(int32_t mapRow, int32_t mapColumn) {
  const int32_t record = kRegionTiles * RegionOfCell(mapRow, mapColumn) +
                         kRegionTileColumns * (mapRow % kRegionTileRows) +
                         mapColumn % kRegionTileColumns;
  return static_cast<uint32_t>(kTileRecordBytes * record);
}

}  // namespace pcebg
