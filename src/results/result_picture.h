// The result decoder: the picture that the console shows from "bmp.pal", "bmp.set" and
// "bmp.map", read back from the files as they were written (for --render, --reverse and --show).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "reduction/conversion_types.h"
#include "results/result_layout.h"

namespace pcebg {

// The three files' bytes; for failures, "bmp.pal" is file 1, "bmp.set" 2 and "bmp.map" 3.
struct ResultFiles {
  std::vector<uint8_t> palette, tileSet, map;
};
constexpr int32_t kResultPaletteFile = 1;
constexpr int32_t kResultTileSetFile = 2;
constexpr int32_t kResultMapFile = 3;

// The picture as the console shows it.
struct ResultPicture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<ColourCode> pixels;     // the colour shown at each pixel, top row first
  std::vector<uint8_t> indices;       // each pixel's palette index, 0..15
  std::vector<uint8_t> cellPalettes;  // the palette number of each map cell, row by row
  std::vector<ColourCode> palettes;   // the colours of "bmp.pal", 16 for each palette
  int32_t firstPalette = 0;
  int32_t tileCount = 0;

  int32_t Columns() const { return width / kTileSize; }
  int32_t Rows() const { return height / kTileSize; }
};

// Refuses a file of the wrong size for the layout: "bmp.pal" and "bmp.map" have one size,
// "bmp.set" holds 1 to MostTiles() whole tiles.
[[nodiscard]] RunFailure CheckResultFileSize(int32_t file, uint64_t size,
                                             const ResultLayout& layout);

// The bytes of a file as its layout stores it (a ZX0 stream for a compressed tile set or map)
// turned into the file's own bytes, checked for their size; a damaged stream is refused.
[[nodiscard]] RunFailure UnpackResultFile(int32_t file, const ResultLayout& layout,
                                          std::vector<uint8_t>& bytes);

// Reads the three files from a directory (empty: the current one), each checked for its size
// before it is read.
[[nodiscard]] RunFailure ReadResultFiles(const std::string& directory, const ResultLayout& layout,
                                         ResultFiles& files);

// Decodes the files: every map cell shows its tile in its palette, and a pixel of palette index 0
// shows colour 0 of the colour table, which is entry 0 of palette 0 (the first palette of
// "bmp.pal" stands for it when palette 0 is not in the file). A map word naming a tile or a
// palette that the files do not hold, or a file of the wrong size, is refused.
[[nodiscard]] RunFailure DecodeResults(const ResultFiles& files, const ResultLayout& layout,
                                       ResultPicture& picture);

// The 8-bit value that the console shows for each channel, level L as floor(L x 255 / 7): red,
// green and blue of each pixel, top row first.
std::vector<uint8_t> ShownRgb(const ResultPicture& picture);

// The colour word of a VCE colour table entry back as a ColourCode.
constexpr ColourCode ColourCodeOfHardwareColour(uint16_t word) {
  return MakeColourCode((word >> 3) & 7, (word >> 6) & 7, word & 7);
}

}  // namespace pcebg
