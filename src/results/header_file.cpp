// The counts of a run's results as C #defines or assembler equates.
#include "results/header_file.h"

#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "results/output_path.h"
#include "results/result_names.h"
#include "results/result_picture.h"
#include "results/result_set.h"

namespace pcebg {
namespace {

constexpr int32_t kPatternFileBytes = 128;  // a sprite pattern: 16 x 16 pixels of 4 bits

// Must stay in ascending order: ScreenDotsOf keeps the last entry that fits, and takes the first
// one for pictures narrower than every mode.
constexpr std::array<int32_t, 5> kScreenDots = {256, 320, 336, 352, 512};

// The directory goes first, so that a dot in a directory's name is never taken for the extension.
// Only the last extension is cut ("a.b.h" gives "a.b"), and a name whose only dot leads it stays
// whole. The result is a view into the caller's characters and lives no longer than they do.
std::string_view BaseNameOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const size_t dot = path.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0) path = path.substr(0, dot);
  return path;
}

// Always four upper-case digits, padded with zeros: 0x1F gives "001F". A 16-bit value cannot need
// more, so the digits and their terminator fit in the array.
std::string Hex4(uint16_t value) {
  std::array<char, 8> digits{};
  std::snprintf(digits.data(), digits.size(), "%04X", static_cast<unsigned>(value));
  return digits.data();
}

// One line of the header: its name after the prefix, its value as the language writes it, and
// what it is.
struct HeaderLine {
  // Borrowed, like the text in about: both point at string literals, while value owns its
  // characters.
  const char* name;
  std::string value;
  const char* about;
};

// The order here is the order of the lines in the file. Only the colour depends on the language,
// the other values being plain decimal in both.
std::vector<HeaderLine> LinesOf(const HeaderCounts& counts, HeaderLanguage language) {
  const ResultLayout& layout = counts.layout;
  // A colour word of 0x01FF becomes 0x01FF in C and $01FF for an assembler.
  const std::string colour =
      (language == HeaderLanguage::kC ? "0x" : "$") + Hex4(counts.colourZero);
  std::vector<HeaderLine> lines = {
      {"TILES", std::to_string(counts.tiles), "tiles in the set, 32 bytes each"},
      {"FIRST_CHARACTER", std::to_string(layout.tileBase), "the character number of tile 0"},
      {"TILES_VRAM", std::to_string(kCharacterWords * layout.tileBase),
       "the VRAM word address of tile 0"},
      {"TILES_BYTES", std::to_string(kTileRecordBytes * counts.tiles), "the bytes of the set"},
      {"PALETTE_FIRST", std::to_string(layout.firstPalette),
       "the first background palette the palette file fills"},
      {"PALETTES", std::to_string(layout.paletteCount), "palettes of 16 colours, 32 bytes each"},
      {"MAP_COLUMNS", std::to_string(layout.mapWidth), "words in each row of the map"},
      {"MAP_ROWS", std::to_string(layout.Rows()), "rows of the map"},
      {"BAT_WIDTH", std::to_string(BatWidthOf(layout.mapWidth)),
       "the narrowest BAT that holds a map row"},
      {"COLOUR_ZERO", colour, "the VCE word of colour 0 (also for VCE colour 0)"},
      {"SCREEN_DOTS", std::to_string(ScreenDotsOf(layout.width)),
       "the widest screen mode the picture fills"},
  };
  // Without compression the two sizes are unset and their names are left out, rather than written
  // as 0, so a program that uses them then fails to build.
  if (counts.compressedSetBytes) {
    lines.push_back({"SET_ZX0_BYTES", std::to_string(*counts.compressedSetBytes),
                     "the bytes of the compressed set"});
  }
  if (counts.compressedMapBytes) {
    lines.push_back({"MAP_ZX0_BYTES", std::to_string(*counts.compressedMapBytes),
                     "the bytes of the compressed map"});
  }
  return lines;
}

// The header's text: a first line of comment, then one line for each count (C: in a guard).
std::string TextOf(std::string_view path, HeaderLanguage language, const char* files,
                   const std::vector<HeaderLine>& lines) {
  const std::string prefix = HeaderPrefixOf(path);
  // For a path without a slash, npos + 1 wraps to 0 and the whole path is the name.
  const std::string name(path.substr(path.find_last_of('/') + 1));
  std::string text;
  if (language == HeaderLanguage::kC) {
    text += "/* " + name + ": made by pcebg; the counts of " + files + ". */\n";
    // The guard is built from the file's name alone, so "title.h" is guarded by TITLE_H in
    // whatever directory it stands.
    text += "#ifndef " + prefix + "_H\n#define " + prefix + "_H\n\n";
    for (const HeaderLine& line : lines) {
      text +=
          "#define " + prefix + "_" + line.name + " " + line.value + "  /* " + line.about + " */\n";
    }
    text += "\n#endif\n";
    return text;
  }
  text += "; " + name + ": made by pcebg; the counts of " + files + ".\n";
  for (const HeaderLine& line : lines) {
    // For "title.inc" with 12 tiles the line begins TITLE_TILES = 12, and the rest of it is a
    // comment.
    text += prefix + "_" + line.name + " = " + line.value + "  ; " + line.about + "\n";
  }
  return text;
}

}  // namespace

std::optional<HeaderLanguage> HeaderLanguageOf(std::string_view path) {
  const auto endsWith = [&](std::string_view end) {
    // The path must be longer than the ending, so a bare ".h" has no language. The comparison is
    // case-sensitive: "TITLE.H" has none either.
    return path.size() > end.size() && path.substr(path.size() - end.size()) == end;
  };
  if (endsWith(".h")) return HeaderLanguage::kC;
  if (endsWith(".inc")) return HeaderLanguage::kAssembler;
  return std::nullopt;
}

std::string HeaderPrefixOf(std::string_view path) {
  std::string prefix;
  for (const char c : BaseNameOf(path)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    // A name in C or assembler cannot begin with a digit, so only a leading one gets the extra
    // "_".
    if (prefix.empty() && digit) prefix += '_';
    // Clearing bit 0x20 turns an ASCII small letter into its capital (0x61 to 0x41) and leaves
    // capitals alone. Other characters are replaced byte by byte, so a two-byte UTF-8 letter
    // becomes "__". Different files can share a prefix: "a-b.h" and "a_b.h" both give A_B.
    prefix += letter ? static_cast<char>(c & ~0x20) : digit ? c : '_';
  }
  // The base name is empty when the path is empty or ends in a slash.
  return prefix.empty() ? std::string("PCEBG") : prefix;
}

int32_t ScreenDotsOf(int32_t pictureWidth) {
  int32_t dots = kScreenDots.front();
  for (const int32_t mode : kScreenDots) {
    // No early exit is needed, since later modes are wider: a width of 340 passes 256, 320 and 336
    // and ends at 336, one of 200 keeps 256, and one of 600 ends at 512.
    if (mode <= pictureWidth) dots = mode;
  }
  return dots;
}

int32_t BatWidthOf(int32_t mapWidth) {
  for (const int32_t width : kBatWidths) {
    // The first width that is large enough is the narrowest only while kBatWidths ascends: 40
    // words give 64.
    if (width >= mapWidth) return width;
  }
  // A row wider than every BAT gets the widest, so the result alone does not prove that the row
  // fits.
  return kBatWidths.back();
}

std::string HeaderText(std::string_view path, HeaderLanguage language, const HeaderCounts& counts,
                       const char* files) {
  return TextOf(path, language, files, LinesOf(counts, language));
}

std::string SpriteHeaderText(std::string_view path, HeaderLanguage language,
                             const SpriteHeaderCounts& counts) {
  // The base is written as given, being a VRAM word address already, whereas LinesOf has to
  // multiply a character number. Ten patterns give PATTERNS_BYTES 1280.
  const std::vector<HeaderLine> lines = {
      {"PATTERNS", std::to_string(counts.patterns), "sprite patterns, 128 bytes each"},
      {"PATTERNS_VRAM", std::to_string(counts.spriteBase), "the VRAM word address of pattern 0"},
      {"PATTERNS_BYTES", std::to_string(counts.patterns * kPatternFileBytes),
       "the bytes of spr.pat"},
      {"FRAMES", std::to_string(counts.frames), "frames in spr.tab"},
      {"FRAME_WIDTH", std::to_string(counts.frameWidth), "the width of a frame in pixels"},
      {"FRAME_HEIGHT", std::to_string(counts.frameHeight), "the height of a frame in pixels"},
      {"TABLE_BYTES", std::to_string(counts.tableBytes), "the bytes of spr.tab"},
      {"PALETTE_FIRST", std::to_string(counts.firstPalette),
       "the first sprite palette the palette file fills"},
      {"PALETTES", std::to_string(counts.palettes), "palettes of 16 colours, 32 bytes each"},
  };
  return TextOf(path, language, "spr.pat, spr.pal and spr.tab", lines);
}

RunFailure CheckHeaderTarget(const std::string& headerPath, const std::string& directory,
                             const Picture& picture, const std::string& pngPath,
                             ResultSet& results) {
  std::vector<std::string> others;
  // An empty path means that no PNG was asked for, so it is not compared.
  if (!pngPath.empty()) others.push_back(pngPath);
  if (RunFailure f = CheckOutputPath(headerPath, directory, Failure::kHeaderIsRunFile, others)) {
    return f;
  }
  // Compares device and inode rather than names, so it also finds the picture behind a link or in
  // another directory.
  if (IsThePicture(headerPath, picture)) {
    RunFailure failure = Fail(Failure::kHeaderIsRunFile);
    failure.path = headerPath;
    return failure;
  }
  // Comes last, so that a refused path never joins the run's results.
  return results.AddPath(headerPath, kHeaderFile);
}

// Takes the counts by value, to fill in the compressed sizes without changing the caller's copy.
// The set and the map must be stored but not yet committed when this is called, since their sizes
// are read from the pending files.
RunFailure StoreHeader(const std::string& headerPath, const std::string& directory,
                       HeaderCounts counts, ResultSet& results) {
  if (counts.layout.compression != Compression::kNone) {
    // The sizes of the streams as they wait for the commit.
    std::vector<uint8_t> stream;
    const std::string set = StoredName(kTileSetFileName, counts.layout.compression);
    if (RunFailure f =
            results.ReadPending(InDirectory(directory, set.c_str()), kResultTileSetFile, stream)) {
      return f;
    }
    // Taken before the map is read, because the same buffer is used again for it.
    counts.compressedSetBytes = static_cast<int32_t>(stream.size());
    const std::string map = StoredName(kMapFileName, counts.layout.compression);
    if (RunFailure f =
            results.ReadPending(InDirectory(directory, map.c_str()), kResultMapFile, stream)) {
      return f;
    }
    counts.compressedMapBytes = static_cast<int32_t>(stream.size());
  }
  const std::optional<HeaderLanguage> language = HeaderLanguageOf(headerPath);
  // A name with neither known ending is written as C.
  const std::string text = HeaderText(headerPath, language.value_or(HeaderLanguage::kC), counts);
  // The span covers the characters without the string's terminating zero.
  return results.Store(headerPath,
                       std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace pcebg
