// The header of --header FILE: the counts that a game's program needs to load the results, as C
// #defines (FILE.h) or as assembler equates, NAME = value, which PCEAS and ca65 both take
// (FILE.inc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "readers/picture_file.h"
#include "results/result_layout.h"

namespace pcebg {

class ResultSet;

enum class HeaderLanguage { kC, kAssembler };

// What the header says of a run's results.
struct HeaderCounts {
  int32_t tiles = 0;                          // the tiles of "bmp.set"
  uint16_t colourZero = 0;                    // the VCE word of colour 0 of every palette
  ResultLayout layout;                        // where the tiles, palettes and map go
  std::optional<int32_t> compressedSetBytes;  // with --compress, the compressed files' sizes
  std::optional<int32_t> compressedMapBytes;
};

// The language of a header file by its name: ".h" is C, ".inc" assembler; none for any other.
std::optional<HeaderLanguage> HeaderLanguageOf(std::string_view path);

// The prefix of the header's names: the file's base name without its extension, in upper case,
// every character that a name cannot hold made "_" ("title.h" gives "TITLE", "2nd-level.inc"
// "_2ND_LEVEL").
std::string HeaderPrefixOf(std::string_view path);

// The screen width in dots of the widest of the VDC's modes (256, 320, 336, 352, 512) that a
// picture of that width fills; 256 for a narrower one.
int32_t ScreenDotsOf(int32_t pictureWidth);

// The BAT width (32, 64 or 128) that holds map rows of that many words.
int32_t BatWidthOf(int32_t mapWidth);

// The whole text of the header named path, whose first line names the files it counts.
std::string HeaderText(std::string_view path, HeaderLanguage language, const HeaderCounts& counts,
                       const char* files = "bmp.pal, bmp.set and bmp.map");

// What the header of a sprite run (--sprites) says of spr.pat, spr.pal and spr.tab.
struct SpriteHeaderCounts {
  int32_t patterns = 0;  // of spr.pat, 128 bytes each
  int32_t frames = 0;    // of spr.tab
  int32_t palettes = 0;  // of spr.pal, 32 bytes each
  int32_t tableBytes = 0;
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
  int32_t spriteBase = 0;    // the VRAM word address of spr.pat
  int32_t firstPalette = 0;  // the sprite palette that spr.pal's first fills
};

// The whole text of a sprite run's header named path.
std::string SpriteHeaderText(std::string_view path, HeaderLanguage language,
                             const SpriteHeaderCounts& counts);

// The checks before a run with --header writes anything: a name that a result can take, neither
// the picture, the PNG of --render nor one of the run's own files. The header then joins the
// run's results.
[[nodiscard]] RunFailure CheckHeaderTarget(const std::string& headerPath,
                                           const std::string& directory, const Picture& picture,
                                           const std::string& pngPath, ResultSet& results);

// After the passes: the counts of the results as the run stored them, written as the header.
[[nodiscard]] RunFailure StoreHeader(const std::string& headerPath, const std::string& directory,
                                     HeaderCounts counts, ResultSet& results);

}  // namespace pcebg
