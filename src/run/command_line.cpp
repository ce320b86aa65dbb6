// The command line: one table of options, from which both the parser and the usage text work.
#include "run/command_line.h"

#include "results/header_file.h"
#include "run/option_values.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "readers/picture_file.h"

#ifndef PCEBG_VERSION
// A build can define its own version; this one stands in when it does not, so VersionText always
// has a string to return.
#define PCEBG_VERSION "0.0.0"
#endif

namespace pcebg {
namespace {

// The runs that an option goes with, as bits.
enum RunMode : uint8_t {
  // Powers of two, so that one byte of Option::runs holds any combination of them.
  kConvertRun = 1,  // a conversion of the picture
  kReverseRun = 2,  // --reverse
  kRecoverRun = 4,  // --recover
  // Of the background runs alone, refused with --sprites; of sprite runs alone, needing it.
  kBackgroundOnly = 8,
  // This bit and kBackgroundOnly are no runs: RunModeOf never returns them, and CheckRun tests
  // them on their own, against whether --sprites was given.
  kSpritesOnly = 16,
  // A run of its own and not a kind of kConvertRun, so an option that lacks this bit is refused
  // with --shared even if it goes with a conversion.
  kSharedRun = 32,  // --shared: several pictures to one palette file and tile set
};
// The options of a conversion: --recover finishes or undoes an earlier run and ignores them.
constexpr uint8_t kConversion = kConvertRun | kRecoverRun | kSharedRun;
// Holds the run bits alone, 1 + 2 + 4 + 32 = 39. A row adds a restriction to it, as --tile-base
// does with kBackgroundOnly: 39 | 8 = 47.
constexpr uint8_t kEveryRun = kConvertRun | kReverseRun | kRecoverRun | kSharedRun;
// The value is 1 + 4 = 5, and 5 & kSharedRun is 0: that zero is what makes CheckRun refuse the
// option.
constexpr uint8_t kOnePicture = kConvertRun | kRecoverRun;  // refused with --shared

// One row serves every stage: FindOption matches the names, ParseCommandLine hands the value to
// apply, CheckRun tests runs and hasNeeds, and UsageText prints the value's name and the help. The
// lambdas in the rows capture nothing, so they convert to plain function pointers and the table
// can be constexpr.
struct Option {
  const char* shortName;  // "" for none
  const char* longName;
  // Also decides whether ParseCommandLine consumes the next argument: with nullptr it does not,
  // and apply receives a null value.
  const char* value;  // the name of the value it takes, or nullptr
  const char* help;
  // Takes the value; false when the option does not take that value.
  bool (*apply)(RunOptions& options, const char* value);
  // Completes "option X needs ..." and "option X takes ..., not VALUE". Options without a value
  // leave it empty, since neither message can arise for them.
  const char* takes;  // what the value may be, as the messages about it say
  uint8_t runs;       // the RunMode bits of the runs it goes with
  // In a conversion, the options it works with, as the message about them says, and whether
  // the command line has them; nullptr for none.
  const char* needs = nullptr;
  // CheckRun calls this after the whole command line is read, so the option needed may stand
  // before or after the one that needs it.
  bool (*hasNeeds)(const RunOptions& options) = nullptr;
};

// The runs that an option names. The message for an option of a conversion in one of them is
// its refusal, or else "option --recover takes none of" the options of a conversion that it
// does not go with.
struct ModeOption {
  RunMode run;
  const char* name;
  // With nullptr RefusalOf builds the list of refused options from the table instead.
  const char* refusal;
};

// Every RunMode that RunModeOf can return, except kConvertRun, needs a row here, because RefusalOf
// uses the result of its search without testing for a miss.
constexpr std::array<ModeOption, 3> kModeOptions = {{
    {kReverseRun, "--reverse",
     "option --reverse takes none of -o, --render, --show, --quality, --dither, --map-fill"},
    {kRecoverRun, "--recover", nullptr},
    {kSharedRun, "--shared",
     "option --shared takes none of --indexed, --render, --show, --sprites"},
}};

// A new option is one more row here, and the field of RunOptions that it sets.
constexpr Option kOptions[] = {
    {"-o", "--output-dir", "DIR", "write the five files into DIR",
     [](RunOptions& o, const char* value) { return !(o.outputDirectory = value).empty(); },
     "a directory", kConversion},
    {"", "--no-window", nullptr, "open no preview window, so never wait for a key",
     [](RunOptions& o, const char*) { return o.noWindow = true; }, "", kEveryRun},
    {"", "--recover", "DIR", "finish or undo the commit of a run in DIR that was killed, and exit",
     [](RunOptions& o, const char* value) {
       return o.recover = !(o.recoverDirectory = value).empty();
     },
     // With --reverse: a picture for --recover, or none for --reverse, refuses the two.
     "a directory", kEveryRun},
    {"", "--quality", nullptr, "palettes that look closest, no dither: pixel art, logos",
     [](RunOptions& o, const char*) {
       // Replaces the default only, so a dither or --indexed given earlier survives. The modes
       // thus rank the same in any order: --indexed over a dither, a dither over --quality.
       if (o.reduction == Reduction::kDefault) o.reduction = Reduction::kQuality;
       return true;
     },
     "", kConversion},
    {"", "--dither", nullptr, "as --quality, error diffusion: photographs, gradients",
     [](RunOptions& o, const char*) {
       // Yields only to --indexed. Of the two dithers the one given last wins, as each overwrites
       // the other.
       if (o.reduction != Reduction::kIndexed) o.reduction = Reduction::kDither;
       return true;
     },
     "", kConversion},
    {"", "--dither=ordered", nullptr, "as --quality, an ordered dither: scrolling, animation",
     [](RunOptions& o, const char*) {
       if (o.reduction != Reduction::kIndexed) o.reduction = Reduction::kOrderedDither;
       return true;
     },
     "", kConversion},
    {"", "--indexed", nullptr,
     "keep an indexed picture's palettes: index 16 p + e is entry e of palette p",
     [](RunOptions& o, const char*) {
       // Set without a condition, and the other modes never replace it, so --indexed holds
       // wherever it stands among them.
       o.reduction = Reduction::kIndexed;
       return true;
     },
     "", kOnePicture},
    {"", "--shared", nullptr,
     "convert every PICTURE to one bmp.pal and bmp.set, and a map each (NAME.map)",
     [](RunOptions& o, const char*) {
       // A shared run always has a quality mode, which is why --shared --max-tiles 100 passes the
       // check for needed options without --quality being named.
       if (o.reduction == Reduction::kDefault) o.reduction = Reduction::kQuality;
       return o.shared = true;
     },
     "", kConversion | kBackgroundOnly},
    {"", "--tile-base", "N", "tile 0 is character N, at VRAM word 16 N (default 256)",
     [](RunOptions& o, const char* value) {
       // The range in the text below is written by hand and has to follow kVramCharacters.
       return ParseNumber(value, kVramCharacters - 1, o.layout.tileBase);
     },
     "a character number from 0 to 2047", kEveryRun | kBackgroundOnly},
    {"", "--palettes", "FIRST-LAST", "with --quality or a dither: use palettes FIRST to LAST",
     [](RunOptions& o, const char* value) {
       // A fresh range replaces that of an earlier --palettes. It stays set even if the value is
       // refused, which does no harm to the parse because ParseCommandLine then stops with false.
       PaletteRange& range = o.layout.palettes.emplace();
       // The order test comes after both numbers are read: 11-0 is refused, while equal ends such
       // as 5-5 name a single palette.
       return ParsePair(value, '-', kPaletteCount - 1, range.first, range.last) &&
              range.first <= range.last;
     },
     "two palettes from 0 to 15, such as 0-11", kEveryRun,
     "--quality, --dither or --dither=ordered",
     [](const RunOptions& o) {
       // The last test matters for --sprites with --indexed: --sprites alone already raises the
       // default to kQuality, but --indexed overrides that and would otherwise make --palettes a
       // misuse.
       return o.reduction == Reduction::kQuality || o.reduction == Reduction::kDither ||
              o.reduction == Reduction::kOrderedDither || o.sprites.Given();
     }},
    {"", "--max-tiles", "N", "with --quality or a dither: a set of at most N tiles that look best",
     [](RunOptions& o, const char* v) { return ParseNumber(v, INT32_MAX, o.maxTiles.emplace()); },
     "a number of tiles", kConversion | kBackgroundOnly, "--quality, --dither or --dither=ordered",
     [](const RunOptions& o) {
       return o.reduction != Reduction::kDefault && o.reduction != Reduction::kIndexed;
     }},
    {"", "--map-width", "W", "write each map row W words wide, for a BAT that wide",
     [](RunOptions& o, const char* value) {
       // Parsed into a local first, so that layout.mapWidth never holds a width that is not in the
       // list.
       int32_t width = 0;
       // The last entry of kBatWidths serves as the upper limit, so it must be the largest. The
       // search then demands an exact match: 100 is within the limit but is refused.
       if (!ParseNumber(value, kBatWidths.back(), width) ||
           std::find(kBatWidths.begin(), kBatWidths.end(), width) == kBatWidths.end()) {
         return false;
       }
       o.layout.mapWidth = width;
       return true;
     },
     "32, 64 or 128", kEveryRun | kBackgroundOnly},
    {"", "--map-fill", "WORD", "the map word right of the picture (default tile 0, palette FIRST)",
     [](RunOptions& o, const char* value) {
       // Wider than the 16-bit field, so the limit is tested before the value is narrowed and the
       // cast below loses no bits.
       int32_t word = 0;
       if (!ParseNumber(value, UINT16_MAX, word)) return false;
       o.layout.mapFill = static_cast<uint16_t>(word);
       return true;
     },
     "a map word from 0 to 65535 (0xFFFF)", kConversion | kBackgroundOnly, "--map-width",
     [](const RunOptions& o) { return o.layout.mapWidth.has_value(); }},
    {"", "--colour-zero", "RRGGBB", "colour 0 of every palette: the console colour nearest RRGGBB",
     [](RunOptions& o, const char* value) { return ParseColour(value, o.colourZero.emplace()); },
     "six hexadecimal digits, such as 000000 or 2040A0", kConversion | kBackgroundOnly,
     "the default run or a quality mode",
     [](const RunOptions& o) { return o.reduction != Reduction::kIndexed; }},
    {"", "--blank-tile", nullptr,
     "the set holds a tile of colour 0 only, which the cells right of the picture name",
     [](RunOptions& o, const char*) { return o.layout.blankTile = true; }, "",
     kConversion | kBackgroundOnly},
    {"", "--compress", "zx0|zx0-vram",
     "write bmp.set and bmp.map as ZX0 streams (zx0-vram: copies from 2 KiB back at most)",
     [](RunOptions& o, const char* value) {
       // A string_view makes the comparisons below compare characters; with the bare pointer they
       // would compare addresses.
       const std::string_view form = value;
       if (form == "zx0") o.layout.compression = Compression::kZx0;
       if (form == "zx0-vram") o.layout.compression = Compression::kZx0Vram;
       return form == "zx0" || form == "zx0-vram";
     },
     "zx0 or zx0-vram", kEveryRun | kBackgroundOnly},
    {"", "--sprites", "WxH", "convert a sheet of W x H frames to spr.pat, spr.pal and spr.tab",
     [](RunOptions& o, const char* value) {
       // Only the default gives way, so a mode named before --sprites is kept, and one named after
       // it still takes effect.
       if (o.reduction == Reduction::kDefault) o.reduction = Reduction::kQuality;
       SpriteRunOptions& s = o.sprites;
       // Both sides must be above zero. SpriteRunOptions::Given() tests frameWidth > 0, so a width
       // of 0 let through here would look like a run without sprites.
       return ParsePair(value, 'x', kLargestSheetSide, s.frameWidth, s.frameHeight) &&
              s.frameWidth > 0 && s.frameHeight > 0;
     },
     "a frame size such as 32x32", kEveryRun & ~kSharedRun},
    {"", "--sprite-base", "WORD", "with --sprites: spr.pat goes to VRAM word WORD (default 0x4000)",
     [](RunOptions& o, const char* value) {
       // With the multiple of 64 the highest word accepted is 0x7FC0, not 0x7FFF. 0x4000 is 256
       // times 64 and passes; 0x4020 leaves a remainder of 32 and is refused.
       return ParseNumber(value, 0x7FFF, o.sprites.spriteBase) && o.sprites.spriteBase % 64 == 0;
     },
     "a VRAM word address below 0x8000, a multiple of 64", kEveryRun | kSpritesOnly},
    {"", "--transparent", "RRGGBB", "with --sprites: pixels of colour RRGGBB show nothing",
     [](RunOptions& o, const char* value) {
       // Only there for the call and then dropped: the option keeps the full RRGGBB colour, which
       // goes through the third argument.
       ColourCode code = 0;
       return ParseColour(value, code, &o.sprites.transparentColour.emplace());
     },
     "six hexadecimal digits, such as FF00FF", kConversion | kSpritesOnly,
     "--sprites without --indexed",
     [](const RunOptions& o) { return o.reduction != Reduction::kIndexed; }},
    {"", "--columns", "N", "with --sprites: the PNG shows N frames a row (default the sheet's, 8)",
     [](RunOptions& o, const char* value) {
       // Zero is refused because in this field it already means the sheet's own number of frames.
       return ParseNumber(value, 256, o.sprites.columns) && o.sprites.columns > 0;
     },
     "a number from 1 to 256", kEveryRun | kSpritesOnly},
    {"", "--header", "FILE",
     "also write the counts a program needs: C #defines (FILE.h) or equates (FILE.inc)",
     [](RunOptions& o, const char* value) {
       // The ending of the name alone selects the language of the header; a name for which
       // HeaderLanguageOf gives none is refused.
       o.headerPath = value;
       return HeaderLanguageOf(value).has_value();
     },
     "a file name ending in .h or .inc", kConversion},
    {"", "--render", "FILE", "also write the result, as the console shows it, to the PNG FILE",
     [](RunOptions& o, const char* value) {
       // Any name will do here: ParseCommandLine has already turned away an empty one.
       o.renderPath = value;
       return true;
     },
     "a file name", kOnePicture},
    {"", "--show", nullptr, "after the run, show the result in a window (keys 1-5, q)",
     [](RunOptions& o, const char*) { return o.show = true; }, "", kOnePicture | kBackgroundOnly},
    {"", "--reverse", "DIR", "render the result files in DIR to the PNG FILE, converting nothing",
     [](RunOptions& o, const char* value) {
       o.reverse = true;
       o.reverseDirectory = value;
       return true;
     },
     "a directory", kReverseRun},
    {"", "--size", "WxH", "with --reverse: the picture's size (default 352x224)",
     [](RunOptions& o, const char* value) {
       PictureSize& size = o.layout.size.emplace();
       // One limit serves both numbers, so the tighter limit on the height and the multiple of 8
       // are left to CheckPictureSize, whose result must be empty for the size to be taken.
       return ParsePair(value, 'x', kLargestPictureWidth, size.width, size.height) &&
              !CheckPictureSize(size.width, size.height, SizeRule::kAnySize);
     },
     "a size such as 256x224, multiples of 8 up to 1024x512", kReverseRun | kBackgroundOnly},
    {"-h", "--help", nullptr, "show this text and exit",
     [](RunOptions& o, const char*) { return o.help = true; }, "", kEveryRun},
    {"", "--version", nullptr, "show the version and exit",
     [](RunOptions& o, const char*) { return o.version = true; }, "", kEveryRun},
};

// Matches whole arguments only, so --dither=ordered is a row of its own, and --size=256x224 is
// found nowhere. The pointer returned leads into kOptions, and ParseCommandLine relies on that to
// work out the row's index.
const Option* FindOption(std::string_view argument) {
  for (const Option& option : kOptions) {
    // The test for an empty short name keeps an empty argument from matching the first row that
    // has none.
    if (argument == option.longName ||
        (option.shortName[0] != '\0' && argument == option.shortName))
      return &option;
  }
  return nullptr;
}

using GivenOptions = std::bitset<std::size(kOptions)>;

// The run that the command line asks for.
RunMode RunModeOf(const RunOptions& options) {
  // The order settles combinations: --reverse comes before --recover, and --recover before
  // --shared.
  if (options.reverse) return kReverseRun;
  return options.recover ? kRecoverRun : options.shared ? kSharedRun : kConvertRun;
}

// The message for an option given in a run that it does not go with: an option of a conversion
// is refused by the run's option, any other names the options of the runs it goes with.
std::string RefusalOf(const Option& option, RunMode run) {
  std::string names;
  // An option that goes with a conversion is at odds with the run's own option, so that one is
  // named. Otherwise the option lacks its run: --size in a conversion ends as "option --size needs
  // --reverse".
  if ((option.runs & kConvertRun) != 0) {
    // The search cannot miss: CheckRun calls this only for a run the option lacks, and an option
    // with the kConvertRun bit does not lack kConvertRun.
    const ModeOption& mode =
        *std::find_if(kModeOptions.begin(), kModeOptions.end(),
                      [run](const ModeOption& candidate) { return candidate.run == run; });
    if (mode.refusal != nullptr) return mode.refusal;
    for (const Option& other : kOptions) {
      if ((other.runs & kConvertRun) != 0 && (other.runs & run) == 0) {
        names += std::string(names.empty() ? "" : ", ") + other.longName;
      }
    }
    return std::string("option ") + mode.name + " takes none of " + names;
  }
  for (const ModeOption& mode : kModeOptions) {
    if ((option.runs & mode.run) != 0)
      names += std::string(names.empty() ? "" : " or ") + mode.name;
  }
  return std::string("option ") + option.longName + " needs " + names;
}

// The options given, in the order of the table: each in a run that it goes with and, in a
// conversion, with the options it works with. With --reverse the layout options describe the
// files that it reads, so they need no others.
bool CheckRun(const RunOptions& options, const GivenOptions& given, std::string& error) {
  static const std::string kSpriteRefusal =  // the kBackgroundOnly options
      "option --sprites takes none of --tile-base, --map-width, --map-fill, --colour-zero, "
      "--blank-tile, --compress, --show, --size";
  // Together with the last check below this refuses --reverse with --recover whatever follows: a
  // name fails here, and no name fails there.
  if (options.recover && !options.commandTail.empty()) {
    error = "option --recover takes no picture";
    return false;
  }
  const RunMode run = RunModeOf(options);
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    const Option& option = kOptions[i];
    // The index is the row in kOptions, which is also the bit that ParseCommandLine sets.
    if (!given[i]) continue;
    if ((option.runs & run) == 0) {
      error = RefusalOf(option, run);
      return false;
    }
    // Picks the one restriction that would be broken: kBackgroundOnly with --sprites, kSpritesOnly
    // without. For --columns alone, (39 | 16) & 16 is not 0, and the message is "option --columns
    // needs --sprites". Options with neither bit pass in both cases.
    if ((option.runs & (options.sprites.Given() ? kBackgroundOnly : kSpritesOnly)) != 0) {
      error = options.sprites.Given()
                  ? kSpriteRefusal
                  : std::string("option ") + option.longName + " needs --sprites";
      return false;
    }
    if (run != kReverseRun && option.hasNeeds != nullptr && !option.hasNeeds(options)) {
      error = std::string("option ") + option.longName + " needs " + option.needs;
      return false;
    }
  }
  // PicturePathOf drops leading blanks, so a tail of nothing but blanks counts as no name. A
  // conversion without a picture is not refused here; ErrorLineOf has the message for that.
  if (options.reverse && PicturePathOf(options.commandTail).empty()) {
    error = "option --reverse needs the name of the PNG file after DIR";
    return false;
  }
  return true;
}

// The words of a path, split at blanks.
std::vector<std::string_view> WordsOf(std::string_view text) {
  // The words are views into the text passed in, so they must not outlive it.
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start < text.size()) {
    // At the last word find returns npos, which is cut to the size. Uncut, npos + 1 would wrap to
    // 0 and the loop would start over without end.
    const size_t end = std::min(text.find(' ', start), text.size());
    // Skips the empty word between two neighbouring blanks: in "a  b" the second round finds end =
    // start = 2 and adds nothing, and the third adds "b".
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

// The first loop reads options and applies each at once, the second gathers what is left, and
// CheckRun then judges the combination. After a false return the options are partly filled and
// error holds the message.
bool ParseCommandLine(int argc, const char* const* argv, RunOptions& options, std::string& error) {
  GivenOptions given;
  // Starts after the program's name. Both loops share the index, so the tail begins exactly where
  // the options stop.
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    // Consumed and not kept, so a picture whose name begins with two dashes, or equals an option,
    // can follow it.
    if (argument == "--") {
      ++i;
      break;
    }
    const Option* option = FindOption(argument);
    // Only two dashes make an unknown word an error. One such as -q ends the options and becomes
    // part of the tail, where OptionHintFor can explain it if no such picture is found.
    if (option == nullptr && argument.starts_with("--")) {
      error = argument + ": unknown option";
      return false;
    }
    if (option == nullptr) break;
    const char* value = nullptr;
    if (option->value != nullptr) {
      // An empty directory or file name would quietly mean the current directory.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        error = "option " + argument + " needs " + option->takes;
        return false;
      }
      // Takes the next argument whatever it looks like, and moves the index past it so that it is
      // not read as an option too.
      value = argv[++i];
    }
    // The distance from the start of the table is the row number, which CheckRun uses to look the
    // option up again.
    given.set(static_cast<size_t>(option - kOptions));
    if (!option->apply(options, value)) {
      // The value is never null here, because the apply of each option without a value returns
      // true. A new one must do so as well, since a null pointer cannot be joined to the text.
      error = "option " + argument + " takes " + option->takes + ", not " + value;
      return false;
    }
  }
  // Keeps the arguments in two forms. For my picture.bmp typed without quotes, commandTail is "my
  // picture.bmp", which can still name one file, while tail holds the two words apart, as --shared
  // needs them.
  for (; i < argc; ++i) {
    if (!options.commandTail.empty()) options.commandTail += ' ';
    options.commandTail += argv[i];
    options.tail.emplace_back(argv[i]);
  }
  return CheckRun(options, given, error);
}

std::string PicturePathOf(const std::string& commandTail) {
  // Text of blanks alone gives npos, for which substr would throw, hence the empty result.
  // Trailing blanks stay in the path.
  const size_t start = commandTail.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : commandTail.substr(start);
}

// Knows the names in the table only, so the "--" that ends the options is not one.
bool IsOptionName(std::string_view word) { return FindOption(word) != nullptr; }

std::string OptionHintFor(const std::string& path) {
  const std::vector<std::string_view> words = WordsOf(path);
  // The search starts at the second word, as an option there must have followed something else.
  // Taking the smaller of the size and 1 keeps the start within the list when the path has no
  // words.
  if (std::any_of(words.begin() + std::min<size_t>(words.size(), 1), words.end(), IsOptionName)) {
    return "options go before the picture";
  }
  // Two dashes are left out, since ParseCommandLine itself reports an unknown option of that form.
  if (!words.empty() && words[0].starts_with('-') && !words[0].starts_with("--")) {
    return std::string(words[0]) + " is not an option of pcebg";
  }
  return "";
}

std::string UsageText() {
  std::string formats;
  const std::vector<std::string_view> names = PictureFormats();
  for (size_t i = 0; i < names.size(); ++i) {
    // The tests run in this order so that a single name gets no "or": three names A, B and C give
    // "A, B or C".
    formats += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
    formats += names[i];
  }
  std::string text =
      "Usage: pcebg [OPTION]... [--] PICTURE\n"
      "       pcebg --reverse DIR [OPTION]... FILE\n"
      "       pcebg --recover DIR\n"
      "       pcebg --sprites WxH [OPTION]... [--] SHEET\n"
      "       pcebg --shared [OPTION]... [--] PICTURE...\n"
      "Converts a picture (" +
      formats +
      ") into PC Engine background graphics:\n"
      "  bmp.pal  16 palettes of 16 colours (VCE colour table words)\n"
      "  bmp.set  the distinct 8 x 8 tiles (VDC 4-plane characters, 32 bytes each)\n"
      "  bmp.map  a map word for each 8 x 8 cell (palette in bits 12-15, character 256 + tile)\n"
      "and the working files 9bit.tmp and rawblks.tmp, in the current directory. The picture is\n"
      "352 x 224 pixels; with --quality, a dither or --indexed any multiple of 8 up to 1024 x "
      "512.\n"
      "With --sprites a sheet (alpha below 128 transparent) of any size up to 4096 x 4096 that is\n"
      "whole frames becomes spr.pat, spr.pal and spr.tab instead, --quality unless a mode is "
      "given.\n"
      "With --shared every PICTURE, all of one size, shares bmp.pal and bmp.set; each gets a map,\n"
      "NAME.map (a quality mode, --quality unless one is given).\n"
      "\n"
      "Options:\n";
  for (const Option& option : kOptions) {
    // The four blanks are as wide as "-o, ", which lines up all the long names.
    std::string names = option.shortName[0] != '\0' ? std::string(option.shortName) + ", " : "    ";
    names += option.longName;
    if (option.value != nullptr) names += std::string(" ") + option.value;
    // Pads to 22 characters, but leaves at least two blanks before the help. "-o, --output-dir
    // DIR" has 20 and just fits; "--palettes FIRST-LAST" has 25 with its indent, so its help
    // starts further right, after 27.
    names.resize(std::max<size_t>(names.size() + 2, 22), ' ');
    text += "  " + names + option.help + "\n";
  }
  // Added by hand because "--" is handled in ParseCommandLine and has no row in the table.
  text +=
      "      --                end of options\n"
      "\n"
      "Exit status: 0 on success, 1 when the run stops with a message, 2 on misuse.\n";
  return text;
}

// A string literal, so the pointer stays valid for the whole run and the caller must not free it.
const char* VersionText() { return PCEBG_VERSION; }

}  // namespace pcebg
