// The geometry, colour codes and run-wide tables that the conversion passes share.
#pragma once

#include <array>
#include <cstdint>
#include <string>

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
constexpr int32_t kTileWords = kTileRecordBytes / 2;                   // 16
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

// A colour with 3 bits per channel: red level in bits 0-2, green in 3-5, blue in 6-8.
using ColourCode = uint16_t;

constexpr int32_t RedLevel(ColourCode c) { return c & 7; }
constexpr int32_t GreenLevel(ColourCode c) { return (c >> 3) & 7; }
constexpr int32_t BlueLevel(ColourCode c) { return (c >> 6) & 7; }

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

// How a run ended; every failure travels up to the run driver as one of these.
enum class Failure : int32_t {
  kNone = 0,
  kIllegalFunctionCall,
  kBadFileNameOrNumber,
  kBadFileName,
  kFileNotFound,
  kPathNotFound,
  kPathFileAccessError,
  kPermissionDenied,
  kTooManyFiles,
  kDiskFull,
  kBadPicture,   // the detail is in RunFailure::detail
  kCry,          // a failed palette search; reported by the "cry" line alone
  kInterrupted,  // a signal asked the run to stop; RunFailure::slot holds its number
};

// A failure together with where it happened: the run's step and the file slot involved.
struct RunFailure {
  Failure failure = Failure::kNone;
  int32_t step = 0;
  int32_t slot = 0;
  std::string detail;  // the text after "Bad picture: "

  explicit operator bool() const { return failure != Failure::kNone; }
};

// The tables of the Region being worked on, written by the reduction and read by the encoder.
struct ColourSlot {
  ColourCode colour = 0;
  int16_t count = 0;
};

struct RegionTables {
  std::array<std::array<ColourCode, kRegionWidth>, kRegionHeight> pixels{};  // RegionPixels
  std::array<std::array<uint8_t, kRegionWidth>, kRegionHeight> indices{};    // RegionIndices
  std::array<int32_t, kColourCodes> histogram{};      // also the whole-picture histogram
  std::array<ColourSlot, kColourCodes> colourList{};  // never cleared between Regions
  int16_t listLength = 0;
  std::array<ColourCode, kColourCodes> remapTable{};
  int16_t mergeThreshold = 0;
};

// Everything that one run keeps from pass to pass.
struct RunState {
  ColourCode backgroundColour = 0;
  int32_t backgroundCount = 0;
  RegionTables region;
};

}  // namespace pcebg
