// Where the three results go in the console: the character of the first tile in VRAM, the
// palettes that the picture takes in the VCE's colour table, and the width of the map's rows,
// which make it a BAT of that width. The options give them; the picture's size completes them.
//
// VRAM holds 32768 words, 2048 characters of 16 words, and the BAT always starts at word 0: a
// BAT of W x H cells takes characters 0 to W H / 16 - 1, and the tiles must lie above it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reduction/conversion_types.h"
#include "run/messages.h"

namespace pcebg {

constexpr int32_t kVramCharacters = 2048;
constexpr int32_t kCharacterWords = 16;
// A map word names its character in 12 bits, its palette in the 4 above.
constexpr int32_t kCharacterNumbers = 4096;
constexpr int32_t kPaletteShift = 12;
constexpr int32_t kPaletteCount = kRegionCount;  // the VCE's background palettes
// The widths of a BAT (the VDC's memory width register), and its two heights.
constexpr std::array<int32_t, 3> kBatWidths = {32, 64, 128};
constexpr int32_t kShortBatRows = 32;
constexpr int32_t kTallBatRows = 64;

// How "bmp.set" and "bmp.map" are stored: plain, or as "classic" ZX0 streams ("bmp.set.zx0",
// "bmp.map.zx0"), either with copies from anywhere before (to decompress into RAM) or from at most
// 2048 bytes back (for a 2 KiB ring buffer on the way to VRAM).
enum class Compression : uint8_t { kNone, kZx0, kZx0Vram };

// The name under which a run stores the result `name` ("bmp.set" or "bmp.map").
inline std::string StoredName(std::string_view name, Compression compression) {
  return compression == Compression::kNone ? std::string(name) : std::string(name) + ".zx0";
}

// Palettes FIRST to LAST of the VCE's background palettes.
struct PaletteRange {
  int32_t first = 0;
  int32_t last = kPaletteCount - 1;
};

// What the options say; an option not given leaves its field empty.
struct LayoutOptions {
  int32_t tileBase = kFirstCharacter;            // --tile-base
  std::optional<PaletteRange> palettes;          // --palettes FIRST-LAST: without it, all 16
  std::optional<int32_t> mapWidth;               // --map-width: without it, as wide as the picture
  std::optional<uint16_t> mapFill;               // --map-fill: without it, tile 0 in palette FIRST
  std::optional<PictureSize> size;               // --size, the picture of the files --reverse reads
  Compression compression = Compression::kNone;  // --compress
  bool blankTile = false;                        // --blank-tile

  constexpr PaletteRange Palettes() const { return palettes.value_or(PaletteRange{}); }
  constexpr int32_t PaletteCount() const { return Palettes().last - Palettes().first + 1; }
  // The picture of the files that --reverse reads: 352 x 224 without --size.
  constexpr PictureSize ReverseSize() const { return size.value_or(PictureSize{}); }
};

// The layout of a run's results. The defaults describe the files of a run without options.
struct ResultLayout {
  int32_t tileBase = kFirstCharacter;    // the character number of tile 0 of "bmp.set"
  int32_t mapWidth = kMapColumns;        // words per row of "bmp.map", the BAT's width
  int32_t firstPalette = 0;              // the palette number of the first palette of "bmp.pal"
  int32_t paletteCount = kPaletteCount;  // the palettes that "bmp.pal" holds
  int32_t width = kPictureWidth;         // the picture in pixels, whole tiles
  int32_t height = kPictureHeight;
  uint16_t mapFill = kFirstCharacter;            // the word of the cells right of the picture
  bool givesBat = false;                         // --map-width named the BAT that the map goes into
  Compression compression = Compression::kNone;  // how "bmp.set" and "bmp.map" are stored
  bool blankTile = false;  // the set holds a tile of colour 0 only (the fill cells name it)
  bool givesFill = false;  // --map-fill named the word of the cells right of the picture

  constexpr PictureSize Size() const { return {width, height}; }
  constexpr int32_t Columns() const { return width / kTileSize; }
  constexpr int32_t Rows() const { return height / kTileSize; }
  constexpr int32_t PaletteFileBytes() const { return paletteCount * kPaletteBytes; }
  constexpr int32_t MapFileBytes() const { return 2 * mapWidth * Rows(); }
  // The most tiles that map words can name from the tile base on.
  constexpr int32_t MostTiles() const { return kCharacterNumbers - tileBase; }
  // The characters of VRAM from the tile base on.
  constexpr int32_t Room() const { return kVramCharacters - tileBase; }
  // The BAT that the map fills: as wide as its rows, 32 rows or, for a taller picture, 64.
  constexpr int32_t BatRows() const {
    return Rows() <= kShortBatRows ? kShortBatRows : kTallBatRows;
  }
  constexpr int32_t BatCharacters() const { return mapWidth * BatRows() / kCharacterWords; }
};

// The map word of tile t of "bmp.set" in palette p: palette in bits 12-15, character in 0-11.
constexpr uint16_t MakeLayoutMapWord(int32_t tile, int32_t palette, int32_t tileBase) {
  return static_cast<uint16_t>((palette << kPaletteShift) + tileBase + tile);
}

// The layout of a picture of the given size under the options: the map as wide as the picture
// unless --map-width says otherwise, and the cells right of the picture filled with --map-fill or
// the first tile in palette FIRST. Refuses a --map-width narrower than the picture and, with
// --map-width, a tile base inside the BAT.
[[nodiscard]] RunFailure MakeResultLayout(const LayoutOptions& options, PictureSize size,
                                          ResultLayout& layout);

// Refuses more distinct tiles than the characters from the tile base to the end of VRAM hold.
[[nodiscard]] RunFailure CheckTilesFit(const ResultLayout& layout, int32_t tiles);

// --max-tiles: the fewest tiles that a budget may give, one for each of the layout's palettes and
// the tile of colour 0 of --blank-tile.
constexpr int32_t FewestBudgetTiles(const ResultLayout& layout) {
  return layout.paletteCount + (layout.blankTile ? 1 : 0);
}

// Refuses a budget below FewestBudgetTiles, before any file is written.
[[nodiscard]] RunFailure CheckTileBudget(std::optional<int32_t> maxTiles,
                                         const ResultLayout& layout);

// The most tiles of the set: none (no budget) without --max-tiles and for a budget above what
// VRAM holds from the tile base on.
std::optional<int32_t> TileBudget(std::optional<int32_t> maxTiles, const ResultLayout& layout);

}  // namespace pcebg
