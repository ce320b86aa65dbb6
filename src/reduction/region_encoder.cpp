// Region encoder: RegionIndices, HardwareColours for "bmp.pal", TileRecords for "rawblks.tmp".
#include "reduction/region_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "preview/preview_screen.h"
#include "reduction/region_reduction.h"
#include "results/binary_file.h"
#include "run/console.h"

namespace pcebg {
namespace {

constexpr int16_t kNoSlot = -1;
constexpr uint64_t kLowBitOfEachByte = 0x0101010101010101u;
// Multiplying the low bits of eight bytes by this gathers them into the top byte, the bit of
// byte 0 in bit 7 and that of byte 7 in bit 0 (no two partial products meet, so nothing carries).
constexpr uint64_t kGatherReversed = 0x8040201008040201u;

// Eight palette indices in a row, leftmost in the low byte.
uint64_t PackedRow(const uint8_t* row) {
  uint64_t packed = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&packed, row, sizeof(packed));
  } else {
    for (int32_t j = 0; j < kTileSize; ++j) packed |= static_cast<uint64_t>(row[j]) << (8 * j);
  }
  return packed;
}

// The eight palette indices of one pixel row of tile (ty, tx), leftmost in the low byte.
uint64_t TileRowIndices(const RegionIndices& indices, int32_t ty, int32_t tx, int32_t r) {
  return PackedRow(indices[static_cast<size_t>(kTileSize * ty + r)].data() + kTileSize * tx);
}

// Bit plane q of a row of eight indices: bit 7 is the leftmost pixel.
uint8_t PlaneByteOf(uint64_t indices, int32_t q) {
  return static_cast<uint8_t>((((indices >> q) & kLowBitOfEachByte) * kGatherReversed) >> 56);
}

// The 32 bytes of a tile from its eight rows of indices, rowOf(r) giving row r with the leftmost
// pixel in the low byte: the rows' planes 0 and 1, then their planes 2 and 3.
template <typename RowOf>
void EncodeRecord(RowOf rowOf, uint8_t* out) {
  for (int32_t r = 0; r < kTileSize; ++r) {
    const uint64_t row = rowOf(r);
    out[2 * r] = PlaneByteOf(row, 0);
    out[2 * r + 1] = PlaneByteOf(row, 1);
    out[kTileSize * 2 + 2 * r] = PlaneByteOf(row, 2);
    out[kTileSize * 2 + 2 * r + 1] = PlaneByteOf(row, 3);
  }
}

// The Region's pixels on the preview, in the colours of its palette.
void DrawRegion(int32_t region, const RegionPalette& palette, const RegionIndices& indices) {
  const int32_t left = RegionLeft(region);
  const int32_t top = RegionTop(region);
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    ShowPaletteRow(left, top + y, indices[static_cast<size_t>(y)], palette);
    if ((y & (kTileSize - 1)) == kTileSize - 1) RefreshPreview();
  }
}

}  // namespace

RunFailure MapRegionPixels(Run& run, int32_t regionRow, int32_t regionColumn,
                           RegionTables& region) {
  // The list holds distinct colours, so the first slot holding a colour is its only slot.
  std::array<int16_t, kColourCodes> slotOf{};
  slotOf.fill(kNoSlot);
  for (int32_t i = region.listLength - 1; i >= 0; --i) {
    slotOf[region.colourList[static_cast<size_t>(i)].colour] = static_cast<int16_t>(i);
  }
  // The slot of every ColourCode through the RemapTable, looked up once per code instead of
  // twice per pixel.
  std::array<int16_t, kColourCodes> slotOfCode{};
  for (int32_t c = 0; c < kColourCodes; ++c) {
    slotOfCode[static_cast<size_t>(c)] = slotOf[region.remapTable[static_cast<size_t>(c)]];
  }
  std::array<uint8_t, 2 * kRegionWidth> bytes;
  std::array<uint16_t, kRegionWidth> codes;
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    const uint32_t rowOffset =
        2u * static_cast<uint32_t>((kRegionHeight * regionRow + y) * kPictureWidth +
                                   kRegionWidth * regionColumn);
    run.files[kColourCodeSlot].ReadBlockAt(rowOffset, bytes);
    // The row's words, low byte first.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(codes.data(), bytes.data(), bytes.size());
    } else {
      for (size_t x = 0; x < codes.size(); ++x) {
        codes[x] = static_cast<uint16_t>(bytes[2 * x] | (bytes[2 * x + 1] << 8));
      }
    }
    auto& indices = region.indices[static_cast<size_t>(y)];
    int16_t missing = 0;
    for (int32_t x = 0; x < kRegionWidth; ++x) {
      const int16_t slot = slotOfCode[codes[static_cast<size_t>(x)] & (kColourCodes - 1)];
      missing |= slot;  // kNoSlot is the only negative value
      indices[static_cast<size_t>(x)] = static_cast<uint8_t>(slot);
    }
    if (missing < 0) {
      run.console.PrintText("cry");
      run.console.EndLine();
      return Fail(Failure::kCry);
    }
  }
  return {};
}

RegionPalette PaletteOfList(const RegionTables& region) {
  RegionPalette palette;
  for (int32_t e = 0; e < kPaletteEntries; ++e) {
    palette[static_cast<size_t>(e)] = region.colourList[static_cast<size_t>(e)].colour;
  }
  return palette;
}

void WriteRegionPalette(BinaryFile& file, const RegionPalette& palette) {
  std::array<uint8_t, kPaletteBytes> bytes;
  for (int32_t e = 0; e < kPaletteEntries; ++e) {
    const uint16_t word = MakeHardwareColour(palette[static_cast<size_t>(e)]);
    bytes[static_cast<size_t>(2 * e)] = static_cast<uint8_t>(word);
    bytes[static_cast<size_t>(2 * e + 1)] = static_cast<uint8_t>(word >> 8);
  }
  file.WriteBlockNext(bytes);
}

void WriteRegionTiles(BinaryFile& file, const RegionIndices& indices) {
  // The Region's 2464 bytes are made first and then appended to RawTileFile as one block.
  std::array<uint8_t, kRegionTileBytes> records;
  uint8_t* out = records.data();
  for (int32_t ty = 0; ty < kRegionTileRows; ++ty) {
    for (int32_t tx = 0; tx < kRegionTileColumns; ++tx) {
      EncodeRecord([&](int32_t r) { return TileRowIndices(indices, ty, tx, r); }, out);
      out += kTileRecordBytes;
    }
  }
  file.WriteBlockNext(records);
}

void WriteCellTiles(BinaryFile& file, std::span<const uint8_t> cellIndices) {
  // A few rows of cells at a time, each appended as one block.
  constexpr size_t kCellsAtOnce = 128;
  constexpr size_t kCellIndices = kTileSize * kTileSize;
  std::array<uint8_t, kCellsAtOnce * kTileRecordBytes> records;
  for (size_t first = 0; first < cellIndices.size(); first += kCellsAtOnce * kCellIndices) {
    const size_t cells = std::min(kCellsAtOnce, (cellIndices.size() - first) / kCellIndices);
    uint8_t* out = records.data();
    for (size_t c = 0; c < cells; ++c, out += kTileRecordBytes) {
      const uint8_t* cell = cellIndices.data() + first + c * kCellIndices;
      EncodeRecord([&](int32_t r) { return PackedRow(cell + kTileSize * r); }, out);
    }
    file.WriteBlockNext(std::span<const uint8_t>(records.data(), cells * kTileRecordBytes));
  }
}

void EmitRegion(Run& run, int32_t region, const RegionPalette& palette,
                const RegionIndices& indices) {
  DrawRegion(region, palette, indices);
  WriteRegionPalette(run.files[kPaletteSlot], palette);
  WriteRegionTiles(run.files[kRawTileSlotStage1], indices);
}

RunFailure EncodeRegion(Run& run, int32_t regionRow, int32_t regionColumn) {
  RegionTables& region = run.state.region;
  if (RunFailure failure = MapRegionPixels(run, regionRow, regionColumn, region)) return failure;
  EmitRegion(run, kRegionColumns * regionRow + regionColumn, PaletteOfList(region), region.indices);
  return {};
}

RunFailure RunRegionPass(Run& run) {
  // The colours of a Region by count, made once for the 16 (22 KiB to clear).
  ColourBuckets buckets;
  for (int32_t regionRow = 0; regionRow < kRegionRows; ++regionRow) {
    for (int32_t regionColumn = 0; regionColumn < kRegionColumns; ++regionColumn) {
      ReduceRegion(run, regionRow, regionColumn, buckets);
      if (RunFailure failure = EncodeRegion(run, regionRow, regionColumn)) return failure;
    }
  }
  PresentPreview();
  return {};
}

}  // namespace pcebg
