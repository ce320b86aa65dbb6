// Region encoder: palette indices, the palette file and the tile planes of each Region, and the
// region pass that reduces and encodes the 16 Regions in turn.
#pragma once

#include <cstdint>

#include "conversion_types.h"

namespace pcebg {

// Reduces and encodes the 16 Regions in region order: PaletteFile in slot 3, RawTileFile in
// slot 4. Fails only with a "cry", after which nothing more is written.
[[nodiscard]] RunFailure RunRegionPass(RunState& state);

// MapRegionPixels, WriteRegionPalette and WriteRegionTiles for Region (R, C).
[[nodiscard]] RunFailure EncodeRegion(int32_t regionRow, int32_t regionColumn, RunState& state);

// Gives every pixel of the Region its palette index and draws it in that palette colour.
[[nodiscard]] RunFailure MapRegionPixels(int32_t regionRow, int32_t regionColumn,
                                         RegionTables& region);

// The VCE colour table word of a ColourCode: blue + 8 red + 64 green.
constexpr uint16_t MakeHardwareColour(ColourCode c) {
  return static_cast<uint16_t>(((c >> 6) & 7) + ((c & 7) << 3) + ((c & 0x38) << 3));
}

// The 16 entries of the Region's palette, whatever its list length.
void WriteRegionPalette(const RegionTables& region);

// The Region's 77 TileRecords.
void WriteRegionTiles(const RegionTables& region);

// The byte of bit plane q of pixel row r of tile (ty, tx): bit 7 is the tile's leftmost pixel.
uint8_t MakePlaneByte(const RegionTables& region, int32_t ty, int32_t tx, int32_t r, int32_t q);

}  // namespace pcebg
