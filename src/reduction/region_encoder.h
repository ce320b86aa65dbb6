// Region encoder: palette indices, the palette file and the tile planes of each Region, and the
// region pass that reduces and encodes the 16 Regions in turn.
#pragma once

#include <cstdint>
#include <span>

#include "reduction/conversion_types.h"
#include "results/binary_file.h"
#include "run/run.h"

namespace pcebg {

// Reduces and encodes the 16 Regions in region order: PaletteFile in slot 3, RawTileFile in
// slot 4. Fails only with a "cry", after which nothing more is written.
[[nodiscard]] RunFailure RunRegionPass(Run& run);

// MapRegionPixels, then EmitRegion with the Region's ColourList as its palette.
[[nodiscard]] RunFailure EncodeRegion(Run& run, int32_t regionRow, int32_t regionColumn);

// Gives every pixel of Region (R, C) its palette index: the slot of the ColourList that stands
// for its ColourCode, read back from ColourCodeFile (slot 2). A pixel that has none prints the
// "cry" line and fails the pass.
[[nodiscard]] RunFailure MapRegionPixels(Run& run, int32_t regionRow, int32_t regionColumn,
                                         RegionTables& region);

// The 16 entries of the ColourList that make the Region's palette, whatever its list length.
RegionPalette PaletteOfList(const RegionTables& region);

// What every reduction does with a Region once its palette and indices are chosen: the pixels
// drawn on the preview in their palette colours, the palette appended to PaletteFile and the 77
// TileRecords to RawTileFile.
void EmitRegion(Run& run, int32_t region, const RegionPalette& palette,
                const RegionIndices& indices);

// The 16 palette entries as VCE colour words, appended to PaletteFile.
void WriteRegionPalette(BinaryFile& paletteFile, const RegionPalette& palette);

// The Region's 77 TileRecords, appended to RawTileFile.
void WriteRegionTiles(BinaryFile& rawTileFile, const RegionIndices& indices);

// The TileRecords of cells whose indices stand cell by cell, 64 each in rows of 8, appended to
// RawTileFile in that order.
void WriteCellTiles(BinaryFile& rawTileFile, std::span<const uint8_t> cellIndices);

}  // namespace pcebg
