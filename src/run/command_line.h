// The command line: the options, the picture path they leave, and the usage text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reduction/conversion_types.h"
#include "results/result_layout.h"

namespace pcebg {

// The options of a sprite run (--sprites WxH).
struct SpriteRunOptions {
  int32_t frameWidth = 0;  // the frame size; 0 when the run converts no sprites
  int32_t frameHeight = 0;
  int32_t spriteBase = 0x4000;                // --sprite-base: the VRAM word of spr.pat
  std::optional<uint32_t> transparentColour;  // --transparent RRGGBB, as 0xRRGGBB
  int32_t columns = 0;  // --columns: frames in a row of the PNG; 0: the sheet's
  bool Given() const { return frameWidth > 0; }
};

struct RunOptions {
  bool help = false;
  bool version = false;
  bool noWindow = false;  // no preview window, hence no key prompt
  Reduction reduction = Reduction::kDefault;
  std::string outputDirectory;  // empty: the current directory
  std::string renderPath;       // --render: the PNG of the result, or empty
  std::string headerPath;       // --header: the counts as a C or assembler header, or empty
  bool show = false;            // --show: the result window after the run
  bool reverse = false;         // --reverse: render reverseDirectory's results, convert nothing
  std::string reverseDirectory;
  bool recover = false;  // --recover: only finish or undo an interrupted commit
  std::string recoverDirectory;
  std::optional<ColourCode> colourZero;  // --colour-zero
  std::optional<int32_t> maxTiles;       // --max-tiles
  LayoutOptions layout;  // --tile-base, --palettes, --map-width, --map-fill, --size, --blank-tile
  std::string commandTail;        // the arguments after the options, joined with single blanks
  std::vector<std::string> tail;  // the same arguments one by one (the pictures of --shared)
  bool shared = false;            // --shared: every argument after the options is a picture
  SpriteRunOptions sprites;       // --sprites, --sprite-base, --transparent, --columns
};

// Options are the leading arguments that exactly match a known option, up to an optional "--";
// the other arguments make the command tail (with --reverse, the PNG's path). Returns false, with a
// message in error, on misuse: an option without its value or with a value it does not take, an
// option in a run it does not go with (a conversion, --reverse or --recover) or without the
// options it works with, or a leading argument that starts with "--" and is no option.
bool ParseCommandLine(int argc, const char* const* argv, RunOptions& options, std::string& error);

// The picture path of a command tail: leading blanks skipped, the rest taken as it stands.
std::string PicturePathOf(const std::string& commandTail);

// True if the word is the short or long name of an option.
bool IsOptionName(std::string_view word);

// A hint for a picture path that names no file, or empty: "options go before the picture" when
// one of its later words is an option, or that its first word is not an option when it starts
// with a dash (pcebg -q title.bmp).
std::string OptionHintFor(const std::string& path);

// The usage text that --help prints: the options and the picture formats of the build.
std::string UsageText();

// The project's version number.
const char* VersionText();

}  // namespace pcebg
