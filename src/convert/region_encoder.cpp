// Region encoder: RegionIndices, HardwareColours for "bmp.pal", TileRecords for "rawblks.tmp".
#include "region_encoder.h"

#include <algorithm>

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
  // The slot of every ColourCode through the RemapTable, looked up once per code instead of
  // twice per pixel, and the colour that shows it.
  std::array<int16_t, kColourCodes> slotOfCode{};
  std::array<int16_t, kColourCodes> shownOfCode{};
  for (int32_t c = 0; c < kColourCodes; ++c) {
    const int16_t slot = slotOf[region.remapTable[static_cast<size_t>(c)]];
    slotOfCode[static_cast<size_t>(c)] = slot;
    if (slot != kNoSlot) {
      shownOfCode[static_cast<size_t>(c)] =
          static_cast<int16_t>(region.colourList[static_cast<size_t>(slot)].colour);
    }
  }
  const int32_t left = kRegionWidth * regionColumn;
  const int32_t top = kRegionHeight * regionRow;
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    const auto& pixels = region.pixels[static_cast<size_t>(y)];
    auto& indices = region.indices[static_cast<size_t>(y)];
    for (int32_t x = 0; x < kRegionWidth; ++x) {
      const ColourCode code = pixels[static_cast<size_t>(x)];
      const int16_t slot = slotOfCode[code];
      if (slot == kNoSlot) {
        PrintText("cry");
        EndLine();
        RunFailure failure;
        failure.failure = Failure::kCry;
        return failure;
      }
      indices[static_cast<size_t>(x)] = static_cast<uint8_t>(slot);
      ShowPixel(shownOfCode[code], static_cast<int16_t>(left + x), static_cast<int16_t>(top + y));
    }
    if ((y & (kTileSize - 1)) == kTileSize - 1) RefreshPreview();
  }
  return {};
}

void WriteRegionPalette(const RegionTables& region) {
  for (int32_t e = 0; e < kPaletteEntries; ++e) {
    WriteNext(kPaletteSlot, 2,
              MakeHardwareColour(region.colourList[static_cast<size_t>(e)].colour));
  }
}

namespace {

constexpr uint64_t kLowBitOfEachByte = 0x0101010101010101u;
// Multiplying the low bits of eight bytes by this gathers them into the top byte, the bit of
// byte 0 in bit 7 and that of byte 7 in bit 0 (no two partial products meet, so nothing carries).
constexpr uint64_t kGatherReversed = 0x8040201008040201u;

// The eight palette indices of one pixel row of tile (ty, tx), leftmost in the low byte.
uint64_t TileRowIndices(const RegionTables& region, int32_t ty, int32_t tx, int32_t r) {
  const auto& row = region.indices[static_cast<size_t>(kTileSize * ty + r)];
  uint64_t indices = 0;
  for (int32_t j = 0; j < kTileSize; ++j) {
    indices |= static_cast<uint64_t>(row[static_cast<size_t>(kTileSize * tx + j)]) << (8 * j);
  }
  return indices;
}

// Bit plane q of a row of eight indices: bit 7 is the leftmost pixel.
uint8_t PlaneByteOf(uint64_t indices, int32_t q) {
  return static_cast<uint8_t>((((indices >> q) & kLowBitOfEachByte) * kGatherReversed) >> 56);
}

}  // namespace

uint8_t MakePlaneByte(const RegionTables& region, int32_t ty, int32_t tx, int32_t r, int32_t q) {
  return PlaneByteOf(TileRowIndices(region, ty, tx, r), q);
}

void WriteRegionTiles(const RegionTables& region) {
  // The Region's 2464 bytes are made first and then put into RawTileFile at its position as one
  // block, exactly as one single-byte WriteNext per byte would put them.
  std::array<uint8_t, kRegionTileBytes> records;
  uint8_t* out = records.data();
  for (int32_t ty = 0; ty < kRegionTileRows; ++ty) {
    for (int32_t tx = 0; tx < kRegionTileColumns; ++tx) {
      for (int32_t r = 0; r < kTileSize; ++r) {
        const uint64_t indices = TileRowIndices(region, ty, tx, r);
        out[2 * r] = PlaneByteOf(indices, 0);
        out[2 * r + 1] = PlaneByteOf(indices, 1);
        out[kTileSize * 2 + 2 * r] = PlaneByteOf(indices, 2);
        out[kTileSize * 2 + 2 * r + 1] = PlaneByteOf(indices, 3);
      }
      out += kTileRecordBytes;
    }
  }
  BinaryFile& file = FileInSlot(kRawTileSlotStage1);
  const uint32_t end = file.position + kRegionTileBytes;
  if (end > file.bytes.size()) file.bytes.resize(end);
  std::copy(records.begin(), records.end(), file.bytes.begin() + file.position);
  file.position = end;
  file.written = true;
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
