// The command line: one table of options, from which both the parser and the usage text work.
#include "run/command_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "readers/picture_file.h"

#ifndef PCEBG_VERSION
#define PCEBG_VERSION "0.0.0"
#endif

namespace pcebg {
namespace {

struct Option {
  const char* shortName;  // "" for none
  const char* longName;
  const char* value;  // the name of the value it takes, or nullptr
  const char* help;
  // Takes the value; false when the option does not take that value.
  bool (*apply)(RunOptions& options, const char* value);
  const char* takes;  // what the value may be, as the messages about it say
};

// A number in decimal or, after "0x", in hexadecimal, from 0 to most.
bool ParseNumber(std::string_view text, int32_t most, int32_t& number) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > most) {
    return false;
  }
  number = static_cast<int32_t>(value);
  return true;
}

// Two numbers joined by the separator, such as "0-11" or "256x224".
bool ParsePair(std::string_view text, char separator, int32_t most, int32_t& first,
               int32_t& second) {
  const size_t at = text.find(separator);
  return at != std::string_view::npos && ParseNumber(text.substr(0, at), most, first) &&
         ParseNumber(text.substr(at + 1), most, second);
}

constexpr std::array<Option, 17> kOptions = {{
    {"-o", "--output-dir", "DIR", "write the five files into DIR",
     [](RunOptions& o, const char* value) {
       o.outputDirectory = value;
       return true;
     },
     "a directory"},
    {"", "--no-window", nullptr, "open no preview window, so never wait for a key",
     [](RunOptions& o, const char*) { return o.noWindow = true; }, ""},
    {"", "--recover", "DIR", "finish or undo the commit of a run in DIR that was killed, and exit",
     [](RunOptions& o, const char* value) {
       o.recover = true;
       o.recoverDirectory = value;
       return true;
     },
     "a directory"},
    {"", "--quality", nullptr, "palettes that look closest, no dither: pixel art, logos",
     [](RunOptions& o, const char*) {
       if (o.reduction == Reduction::kDefault) o.reduction = Reduction::kQuality;
       return true;
     },
     ""},
    {"", "--dither", nullptr, "as --quality, error diffusion: photographs, gradients",
     [](RunOptions& o, const char*) {
       if (o.reduction != Reduction::kIndexed) o.reduction = Reduction::kDither;
       return true;
     },
     ""},
    {"", "--dither=ordered", nullptr, "as --quality, an ordered dither: scrolling, animation",
     [](RunOptions& o, const char*) {
       if (o.reduction != Reduction::kIndexed) o.reduction = Reduction::kOrderedDither;
       return true;
     },
     ""},
    {"", "--indexed", nullptr,
     "keep an indexed picture's palettes: index 16 p + e is entry e of palette p",
     [](RunOptions& o, const char*) {
       o.reduction = Reduction::kIndexed;
       return true;
     },
     ""},
    {"", "--tile-base", "N", "tile 0 is character N, at VRAM word 16 N (default 256)",
     [](RunOptions& o, const char* value) {
       return ParseNumber(value, kVramCharacters - 1, o.layout.tileBase);
     },
     "a character number from 0 to 2047"},
    {"", "--palettes", "FIRST-LAST", "with --quality or a dither: use palettes FIRST to LAST",
     [](RunOptions& o, const char* value) {
       o.palettesGiven = true;
       LayoutOptions& l = o.layout;
       return ParsePair(value, '-', kPaletteCount - 1, l.firstPalette, l.lastPalette) &&
              l.firstPalette <= l.lastPalette;
     },
     "two palettes from 0 to 15, such as 0-11"},
    {"", "--map-width", "W", "write each map row W words wide, for a BAT that wide",
     [](RunOptions& o, const char* value) {
       return ParseNumber(value, kBatWidths.back(), o.layout.mapWidth) &&
              std::find(kBatWidths.begin(), kBatWidths.end(), o.layout.mapWidth) !=
                  kBatWidths.end();
     },
     "32, 64 or 128"},
    {"", "--map-fill", "WORD", "the map word right of the picture (default tile 0, palette FIRST)",
     [](RunOptions& o, const char* value) {
       return ParseNumber(value, UINT16_MAX, o.layout.mapFill);
     },
     "a map word from 0 to 65535 (0xFFFF)"},
    {"", "--render", "FILE", "also write the result, as the console shows it, to the PNG FILE",
     [](RunOptions& o, const char* value) {
       o.renderPath = value;
       return true;
     },
     "a file name"},
    {"", "--show", nullptr, "after the run, show the result in a window (keys 1-5, q)",
     [](RunOptions& o, const char*) { return o.show = true; }, ""},
    {"", "--reverse", "DIR", "render the result files in DIR to the PNG FILE, converting nothing",
     [](RunOptions& o, const char* value) {
       o.reverse = true;
       o.reverseDirectory = value;
       return true;
     },
     "a directory"},
    {"", "--size", "WxH", "with --reverse: the picture's size (default 352x224)",
     [](RunOptions& o, const char* value) {
       o.sizeGiven = true;
       PictureSize& size = o.layout.size;
       return ParsePair(value, 'x', kLargestPictureWidth, size.width, size.height) &&
              !CheckPictureSize(size.width, size.height, SizeRule::kAnySize);
     },
     "a size such as 256x224, multiples of 8 up to 1024x512"},
    {"-h", "--help", nullptr, "show this text and exit",
     [](RunOptions& o, const char*) { return o.help = true; }, ""},
    {"", "--version", nullptr, "show the version and exit",
     [](RunOptions& o, const char*) { return o.version = true; }, ""},
}};

const Option* FindOption(std::string_view argument) {
  for (const Option& option : kOptions) {
    if (argument == option.longName ||
        (option.shortName[0] != '\0' && argument == option.shortName))
      return &option;
  }
  return nullptr;
}

// The reverse mode converts nothing, so the options of a conversion mean nothing with it.
bool CheckReverse(const RunOptions& options, std::string& error) {
  if (!options.reverse) return true;
  if (!options.outputDirectory.empty() || !options.renderPath.empty() || options.show ||
      options.reduction != Reduction::kDefault || options.layout.mapFill >= 0) {
    error = "option --reverse takes none of -o, --render, --show, --quality, --dither, --map-fill";
    return false;
  }
  if (PicturePathOf(options.commandTail).empty()) {
    error = "option --reverse needs the name of the PNG file after DIR";
    return false;
  }
  return true;
}

// The options that work only with others.
bool CheckCompanions(const RunOptions& options, std::string& error) {
  const bool choosesPalettes = options.reduction == Reduction::kQuality ||
                               options.reduction == Reduction::kDither ||
                               options.reduction == Reduction::kOrderedDither;
  if (options.palettesGiven && !choosesPalettes && !options.reverse) {
    error = "option --palettes needs --quality, --dither or --dither=ordered";
    return false;
  }
  if (options.layout.mapFill >= 0 && options.layout.mapWidth == 0 && !options.reverse) {
    error = "option --map-fill needs --map-width";
    return false;
  }
  if (options.sizeGiven && !options.reverse) {
    error = "option --size needs --reverse";
    return false;
  }
  return true;
}

// The words of a path, split at blanks.
std::vector<std::string_view> WordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

bool ParseCommandLine(int argc, const char* const* argv, RunOptions& options, std::string& error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      ++i;
      break;
    }
    const Option* option = FindOption(argument);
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
      value = argv[++i];
    }
    if (!option->apply(options, value)) {
      error = "option " + argument + " takes " + option->takes + ", not " + value;
      return false;
    }
  }
  for (; i < argc; ++i) {
    if (!options.commandTail.empty()) options.commandTail += ' ';
    options.commandTail += argv[i];
  }
  if (options.recover && !options.commandTail.empty()) {
    error = "option --recover takes no picture";
    return false;
  }
  return CheckReverse(options, error) && CheckCompanions(options, error);
}

std::string PicturePathOf(const std::string& commandTail) {
  const size_t start = commandTail.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : commandTail.substr(start);
}

bool IsOptionName(std::string_view word) { return FindOption(word) != nullptr; }

std::string OptionHintFor(const std::string& path) {
  const std::vector<std::string_view> words = WordsOf(path);
  if (std::any_of(words.begin() + std::min<size_t>(words.size(), 1), words.end(), IsOptionName)) {
    return "options go before the picture";
  }
  if (!words.empty() && words[0].starts_with('-') && !words[0].starts_with("--")) {
    return std::string(words[0]) + " is not an option of pcebg";
  }
  return "";
}

std::string UsageText() {
  std::string formats;
  const std::vector<std::string_view> names = PictureFormats();
  for (size_t i = 0; i < names.size(); ++i) {
    formats += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
    formats += names[i];
  }
  std::string text =
      "Usage: pcebg [OPTION]... [--] PICTURE\n"
      "       pcebg --reverse DIR [OPTION]... FILE\n"
      "       pcebg --recover DIR\n"
      "Converts a picture (" +
      formats +
      ") into PC Engine background graphics:\n"
      "  bmp.pal  16 palettes of 16 colours (VCE colour table words)\n"
      "  bmp.set  the distinct 8 x 8 tiles (VDC 4-plane characters, 32 bytes each)\n"
      "  bmp.map  a map word for each 8 x 8 cell (palette in bits 12-15, character 256 + tile)\n"
      "and the working files 9bit.tmp and rawblks.tmp, in the current directory. The picture is\n"
      "352 x 224 pixels; with --quality, a dither or --indexed any multiple of 8 up to 1024 x "
      "512.\n"
      "\n"
      "Options:\n";
  for (const Option& option : kOptions) {
    std::string names = option.shortName[0] != '\0' ? std::string(option.shortName) + ", " : "    ";
    names += option.longName;
    if (option.value != nullptr) names += std::string(" ") + option.value;
    names.resize(std::max<size_t>(names.size() + 2, 22), ' ');
    text += "  " + names + option.help + "\n";
  }
  text +=
      "      --                end of options\n"
      "\n"
      "Exit status: 0 on success, 1 when the run stops with a message, 2 on misuse.\n";
  return text;
}

const char* VersionText() { return PCEBG_VERSION; }

}  // namespace pcebg
