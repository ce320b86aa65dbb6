// Region encoder: RegionIndices, HardwareColours for "bmp.pal", TileRecords for "rawblks.tmp".
#include "region_encoder.h"

#include "../preview/preview_screen.h"
#include "binary_file.h"
#include "console.h"
#include "region_reduction.h"

namespace pcebg {
namespace {

constexpr int16_t kNoSlot = -1;

}  // namespace

RunFailure MapRegionPixels(int32_t regionRow, int32_t regionColumn, RegionTables& region) {
  // The list holds distinct colours, so the first slot holding a colour is its only slot.
  std::array<int16_t, kColourCodes> slotOf{};
  slotOf.fill(kNoSlot);
  for (int32_t i = region.listLength - 1; i >= 0; --i) {
    slotOf[region.colourList[static_cast<size_t>(i)].colour] = static_cast<int16_t>(i);
  }
  const int32_t left = kRegionWidth * regionColumn;
  const int32_t top = kRegionHeight * regionRow;
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    for (int32_t x = 0; x < kRegionWidth; ++x) {
      const ColourCode stand = region.remapTable[region.pixels[static_cast<size_t>(y)]
                                                              [static_cast<size_t>(x)]];
      const int16_t slot = slotOf[stand];
      if (slot == kNoSlot) {
        PrintText("cry");
        EndLine();
        RunFailure failure;
        failure.failure = Failure::kCry;
        return failure;
      }
      region.indices[static_cast<size_t>(y)][static_cast<size_t>(x)] = static_cast<uint8_t>(slot);
      ShowPixel(static_cast<int16_t>(region.colourList[static_cast<size_t>(slot)].colour),
                static_cast<int16_t>(left + x), static_cast<int16_t>(top + y));
    }
    if ((y & (kTileSize - 1)) == kTileSize - 1) RefreshPreview();
  }
  return {};
}

void WriteRegionPalette(const RegionTables& region) {
  for (int32_t e = 0; e < kPaletteEntries; ++e) {
    WriteNext(kPaletteSlot, 2, MakeHardwareColour(region.colourList[static_cast<size_t>(e)].colour));
  }
}

uint8_t MakePlaneByte(const RegionTables& region, int32_t ty, int32_t tx, int32_t r, int32_t q) {
  const auto& row = region.indices[static_cast<size_t>(kTileSize * ty + r)];
  uint32_t byte = 0;
  for (int32_t j = 0; j < kTileSize; ++j) {
    byte |= ((row[static_cast<size_t>(kTileSize * tx + j)] >> q) & 1u) << (7 - j);
  }
  return static_cast<uint8_t>(byte);
}

void WriteRegionTiles(const RegionTables& region) {
  for (int32_t ty = 0; ty < kRegionTileRows; ++ty) {
    for (int32_t tx = 0; tx < kRegionTileColumns; ++tx) {
      for (int32_t r = 0; r < kTileSize; ++r) {
        WriteNext(kRawTileSlotStage1, 1, MakePlaneByte(region, ty, tx, r, 0));
        WriteNext(kRawTileSlotStage1, 1, MakePlaneByte(region, ty, tx, r, 1));
      }
      for (int32_t r = 0; r < kTileSize; ++r) {
        WriteNext(kRawTileSlotStage1, 1, MakePlaneByte(region, ty, tx, r, 2));
        WriteNext(kRawTileSlotStage1, 1, MakePlaneByte(region, ty, tx, r, 3));
      }
    }
  }
}

RunFailure EncodeRegion(int32_t regionRow, int32_t regionColumn, RunState& state) {
  if (RunFailure failure = MapRegionPixels(regionRow, regionColumn, state.region)) return failure;
  WriteRegionPalette(state.region);
  WriteRegionTiles(state.region);
  return {};
}

RunFailure RunRegionPass(RunState& state) {
  for (int32_t regionRow = 0; regionRow < kRegionRows; ++regionRow) {
    for (int32_t regionColumn = 0; regionColumn < kRegionColumns; ++regionColumn) {
      ReduceRegion(regionRow, regionColumn, state);
      if (RunFailure failure = EncodeRegion(regionRow, regionColumn, state)) return failure;
    }
  }
  PresentPreview();
  return {};
}

}  // namespace pcebg
