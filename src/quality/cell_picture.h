// A picture reduced to cells, as the reductions of --quality, the dithers and --indexed leave it
// for the results and the preview: every cell's 64 entries and the palette that shows them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "reduction/conversion_types.h"

namespace pcebg::quality {

struct CellPicture {
  PictureSize size;
  std::vector<uint8_t> entries;      // cell by cell in map order, 64 each in rows of 8
  std::vector<uint8_t> cellPalette;  // the palette of each cell, in `palettes`
  std::array<RegionPalette, kRegionCount> palettes{};
};

// A block of whole cells: `columns` x `rows` cells from cell (left, top).
struct CellBlock {
  int32_t left = 0;
  int32_t top = 0;
  int32_t columns = 0;
  int32_t rows = 0;
};

constexpr CellBlock RegionBlock(int32_t region) {
  return {RegionLeft(region) / kTileSize, RegionTop(region) / kTileSize, kRegionTileColumns,
          kRegionTileRows};
}

constexpr CellBlock WholeMap(PictureSize size) { return {0, 0, size.Columns(), size.Rows()}; }

// The indices of a Region of a picture of the Regions' grid, row by row.
void CopyRegionIndices(const CellPicture& picture, int32_t region, RegionIndices& indices);

// Draws the cells of the block on the preview, each in the colours of its own palette, a row of
// cells at a time, and lets the preview refresh after each row (quality_reduction.cpp, with the
// reduction's other calls of the preview).
void DrawCells(const CellPicture& picture, const CellBlock& block);

}  // namespace pcebg::quality
