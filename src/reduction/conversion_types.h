// The geometry, colour codes and run-wide tables that the conversion passes share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace pcebg {

// Picture geometry.
constexpr int32_t kPictureWidth = 352;
constexpr int32_t kPictureHeight = 224;
constexpr int32_t kPicturePixels = kPictureWidth * kPictureHeight;  // 78848
constexpr int32_t kBytesPerPixel = 3;
constexpr int32_t kStoredRowBytes = kPictureWidth * kBytesPerPixel;  // 1056
constexpr int32_t kClassicDataOffset = 54;
constexpr int32_t kPixelDataBytes = kStoredRowBytes * kPictureHeight;  // 236544

// Regions: a 4 x 4 grid of 88 x 56 pixels, 11 x 7 tiles each.
constexpr int32_t kRegionRows = 4;
constexpr int32_t kRegionColumns = 4;
constexpr int32_t kRegionCount = kRegionRows * kRegionColumns;    // 16
constexpr int32_t kRegionWidth = kPictureWidth / kRegionColumns;  // 88
constexpr int32_t kRegionHeight = kPictureHeight / kRegionRows;   // 56
constexpr int32_t kRegionPixels = kRegionWidth * kRegionHeight;   // 4928

// Tiles and the map.
constexpr int32_t kTileSize = 8;
constexpr int32_t kMapColumns = kPictureWidth / kTileSize;              // 44
constexpr int32_t kMapRows = kPictureHeight / kTileSize;                // 28
constexpr int32_t kMapCells = kMapColumns * kMapRows;                   // 1232
constexpr int32_t kRegionTileColumns = kRegionWidth / kTileSize;        // 11
constexpr int32_t kRegionTileRows = kRegionHeight / kTileSize;          // 7
constexpr int32_t kRegionTiles = kRegionTileColumns * kRegionTileRows;  // 77
constexpr int32_t kTileRecordBytes = 32;
constexpr int32_t kRegionTileBytes = kRegionTiles * kTileRecordBytes;  // 2464

// Colours.
constexpr int32_t kColourCodes = 512;
constexpr int32_t kPaletteEntries = 16;
constexpr int32_t kPaletteBytes = kPaletteEntries * 2;  // 32

// Sizes of the working and result files.
constexpr int32_t kColourCodeFileBytes = kPicturePixels * 2;         // 157696
constexpr int32_t kPaletteFileBytes = kRegionCount * kPaletteBytes;  // 512
constexpr int32_t kRawTileFileBytes = kMapCells * kTileRecordBytes;  // 39424
constexpr int32_t kMapFileBytes = kMapCells * 2;                     // 2464
constexpr int32_t kFirstCharacter = 256;  // map words name tiles from character 256 on

// The pictures of the other reductions: any multiple of 8 in both directions up to the largest
// BAT, 128 x 64 cells.
constexpr int32_t kSmallestPictureSide = kTileSize;
constexpr int32_t kLargestPictureWidth = 1024;
constexpr int32_t kLargestPictureHeight = 512;
constexpr int32_t kLargestMapColumns = kLargestPictureWidth / kTileSize;    // 128
constexpr int32_t kLargestMapRows = kLargestPictureHeight / kTileSize;      // 64
constexpr int32_t kLargestMapCells = kLargestMapColumns * kLargestMapRows;  // 8192
constexpr int32_t kLargestPicturePixels = kLargestPictureWidth * kLargestPictureHeight;

// The size of a picture in pixels, and of its map in cells.
struct PictureSize {
  int32_t width = kPictureWidth;
  int32_t height = kPictureHeight;

  constexpr int32_t Columns() const { return width / kTileSize; }
  constexpr int32_t Rows() const { return height / kTileSize; }
  constexpr int32_t Cells() const { return Columns() * Rows(); }
  constexpr int32_t Pixels() const { return width * height; }
  // The size of the default run, whose working file "rawblks.tmp" goes Region by Region; that of
  // any other size goes in map order.
  constexpr bool IsRegionGrid() const { return width == kPictureWidth && height == kPictureHeight; }
  constexpr bool operator==(const PictureSize&) const = default;
};

// A colour with 3 bits per channel: red level in bits 0-2, green in 3-5, blue in 6-8.
using ColourCode = uint16_t;

constexpr int32_t RedLevel(ColourCode c) { return c & 7; }
constexpr int32_t GreenLevel(ColourCode c) { return (c >> 3) & 7; }
constexpr int32_t BlueLevel(ColourCode c) { return (c >> 6) & 7; }

constexpr ColourCode MakeColourCode(int32_t red, int32_t green, int32_t blue) {
  return static_cast<ColourCode>(red + 8 * green + 64 * blue);
}

// The 8-bit value that the hardware shows for a channel level 0..7.
constexpr int32_t DisplayedValue(int32_t level) { return level * 255 / 7; }

// The level whose shown value is nearest an 8-bit value, the lower one on a tie.
constexpr int32_t NearestLevel(int32_t value) {
  int32_t level = 0;
  while (level < 7 && DisplayedValue(level + 1) - value < value - DisplayedValue(level)) ++level;
  return level;
}

// The VCE colour table word of a ColourCode: blue + 8 red + 64 green.
constexpr uint16_t MakeHardwareColour(ColourCode c) {
  return static_cast<uint16_t>(((c >> 6) & 7) + ((c & 7) << 3) + ((c & 0x38) << 3));
}

// The Region of map cell (r, c) of a 352 x 224 picture, whose palette the cell has in a default
// run.
constexpr int32_t RegionOfCell(int32_t mapRow, int32_t mapColumn) {
  return kRegionColumns * (mapRow / kRegionTileRows) + mapColumn / kRegionTileColumns;
}

// The top-left picture pixel of Region p = 4 R + C.
constexpr int32_t RegionLeft(int32_t region) { return kRegionWidth * (region % kRegionColumns); }
constexpr int32_t RegionTop(int32_t region) { return kRegionHeight * (region / kRegionColumns); }

// The file slots of the run driver.
enum FileSlot : int32_t {
  kSlot1 = 1,
  kSlot2 = 2,
  kSlot3 = 3,
  kSlot4 = 4,
};
constexpr int32_t kFileSlots = 4;

// Stage 1 slots.
constexpr FileSlot kPictureSlot = kSlot1;
constexpr FileSlot kColourCodeSlot = kSlot2;
constexpr FileSlot kPaletteSlot = kSlot3;
constexpr FileSlot kRawTileSlotStage1 = kSlot4;
// Stage 2 slots.
constexpr FileSlot kRawTileSlotStage2 = kSlot1;
constexpr FileSlot kTileSetSlot = kSlot2;
constexpr FileSlot kMapSlot = kSlot3;

// The tables of the Region being worked on, written by the reduction and read by the encoder.
struct ColourSlot {
  ColourCode colour = 0;
  int16_t count = 0;
};

// The palette index of every pixel of a Region, and the 16 colours of its palette.
using RegionIndices = std::array<std::array<uint8_t, kRegionWidth>, kRegionHeight>;
using RegionPalette = std::array<ColourCode, kPaletteEntries>;

struct RegionTables {
  RegionIndices indices{};                            // RegionIndices
  std::array<int32_t, kColourCodes> histogram{};      // the region histogram
  std::array<ColourSlot, kColourCodes> colourList{};  // never cleared between Regions
  int16_t listLength = 0;
  std::array<ColourCode, kColourCodes> remapTable{};
  int16_t mergeThreshold = 0;
};

// How a run chooses its palettes: the default frequency reduction, --quality, --dither or
// --dither=ordered, or --indexed, which takes an indexed picture's own palettes.
enum class Reduction : int32_t { kDefault, kQuality, kDither, kIndexed, kOrderedDither };

// The reduction and what the options ask of it: colour 0 of every palette (--colour-zero),
// rather than the one the reduction would choose, and the most tiles of the set (--max-tiles).
struct ReductionOptions {
  Reduction reduction = Reduction::kDefault;
  std::optional<ColourCode> colourZero;
  std::optional<int32_t> maxTiles;
};

// The palette that each map cell is shown with, in map order: the number of the cell's Region
// in a default run; a reduction that gives each cell its own palette sets them so. A picture of
// another size uses the first cells.
using CellPalettes = std::array<uint8_t, kLargestMapCells>;

// The palette of every cell by its Region.
constexpr CellPalettes MakeRegionPalettes() {
  CellPalettes palettes{};
  for (int32_t r = 0; r < kMapRows; ++r) {
    for (int32_t c = 0; c < kMapColumns; ++c) {
      palettes[static_cast<size_t>(r * kMapColumns + c)] = static_cast<uint8_t>(RegionOfCell(r, c));
    }
  }
  return palettes;
}
constexpr CellPalettes kRegionPalettes = MakeRegionPalettes();

// The counts of every ColourCode in each Region, which the pixel pass makes as it writes the
// ColourCodes; a Region's counts reach 4928 at most.
using RegionCounts = std::array<std::array<uint16_t, kColourCodes>, kRegionCount>;

// Everything that one run keeps from pass to pass. All its fields start at zero, so that the one
// that a process keeps takes no room in the program file and only the pages a run touches; the
// pass sequence gives the cells their Regions' palettes when it starts.
struct RunState {
  ColourCode backgroundColour = 0;
  int32_t backgroundCount = 0;
  std::array<int32_t, kColourCodes> pictureHistogram{};
  RegionCounts regionCounts{};
  RegionTables region;
  CellPalettes cellPalettes{};
};

}  // namespace pcebg
