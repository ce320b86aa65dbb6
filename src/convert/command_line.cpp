// The command line: one table of options, from which both the parser and the usage text work.
#include "command_line.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "picture_file.h"

#ifndef PCEBG_VERSION
// A fallback: a version that the build defines itself takes precedence.
#define PCEBG_VERSION "0.0.0"
#endif

namespace pcebg {
namespace {

// One row of the option table. A row whose value is nullptr has its apply called with a null
// value, so such a function must not read it; the functions capture nothing, which lets them
// convert to plain pointers.
struct Option {
  const char* shortName;  // "" for none
  const char* longName;
  const char* value;  // the name of the value it takes, or nullptr
  const char* help;
  void (*apply)(RunOptions& options, const char* value);
};

// The usage text lists the options in this order. The size must equal the number of rows: spare
// rows would carry a null longName, which FindOption would go on to compare with.
constexpr std::array<Option, 12> kOptions = {{
    {"-o", "--output-dir", "DIR", "write the five files into DIR",
     [](RunOptions& o, const char* value) { o.outputDirectory = value; }},
    {"", "--no-window", nullptr, "open no preview window, so never wait for a key",
     [](RunOptions& o, const char*) { o.noWindow = true; }},
    {"", "--recover", "DIR", "finish or undo the commit of a run in DIR that was killed, and exit",
     [](RunOptions& o, const char* value) {
       o.recover = true;
       o.recoverDirectory = value;
     }},
    {"", "--quality", nullptr, "palettes that look closest, no dither: pixel art, logos",
     [](RunOptions& o, const char*) {
       // Changes the default only, so in "--dither --quality" the dither stays.
       if (o.reduction == Reduction::kDefault) o.reduction = Reduction::kQuality;
     }},
    {"", "--dither", nullptr, "as --quality, error diffusion: photographs, gradients",
     [](RunOptions& o, const char*) {
       // Of --dither and --dither=ordered the later one wins, but neither replaces --indexed,
       // which sets its mode unconditionally: "--indexed --dither" and "--dither --indexed" both
       // end as kIndexed.
       if (o.reduction != Reduction::kIndexed) o.reduction = Reduction::kDither;
     }},
    {"", "--dither=ordered", nullptr, "as --quality, an ordered dither: scrolling, animation",
     [](RunOptions& o, const char*) {
       if (o.reduction != Reduction::kIndexed) o.reduction = Reduction::kOrderedDither;
     }},
    {"", "--indexed", nullptr,
     "keep an indexed picture's palettes: index 16 p + e is entry e of palette p",
     [](RunOptions& o, const char*) { o.reduction = Reduction::kIndexed; }},
    {"", "--render", "FILE", "also write the result, as the console shows it, to the PNG FILE",
     [](RunOptions& o, const char* value) { o.renderPath = value; }},
    {"", "--show", nullptr, "after the run, show the result in a window (keys 1-5, q)",
     [](RunOptions& o, const char*) { o.show = true; }},
    {"", "--reverse", "DIR", "render the result files in DIR to the PNG FILE, converting nothing",
     [](RunOptions& o, const char* value) {
       o.reverse = true;
       o.reverseDirectory = value;
     }},
    {"-h", "--help", nullptr, "show this text and exit",
     [](RunOptions& o, const char*) { o.help = true; }},
    {"", "--version", nullptr, "show the version and exit",
     [](RunOptions& o, const char*) { o.version = true; }},
}};

// Only a whole argument matches. "--render=a.png" is therefore not found, while "--dither=ordered"
// is, being a row of its own. The pointer refers into kOptions and stays valid for the whole run.
const Option* FindOption(std::string_view argument) {
  for (const Option& option : kOptions) {
    // Without the test for an empty shortName, an empty argument would match the first row that
    // has no short form.
    if (argument == option.longName ||
        (option.shortName[0] != '\0' && argument == option.shortName))
      return &option;
  }
  return nullptr;
}

// The reverse mode converts nothing, so the options of a conversion mean nothing with it.
bool CheckReverse(const RunOptions& options, std::string& error) {
  if (!options.reverse) return true;
  // This runs once the whole line is parsed, so a conflicting option is caught whether it stands
  // before or after --reverse.
  if (!options.outputDirectory.empty() || !options.renderPath.empty() || options.show ||
      options.reduction != Reduction::kDefault) {
    error = "option --reverse takes none of -o, --render, --show, --quality, --dither";
    return false;
  }
  // Going through PicturePathOf makes a tail of nothing but blanks count as missing.
  if (PicturePathOf(options.commandTail).empty()) {
    error = "option --reverse needs the name of the PNG file after DIR";
    return false;
  }
  return true;
}

// The words of a path, split at blanks.
std::vector<std::string_view> WordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start < text.size()) {
    // After the last word find gives npos, which min turns into the text's length; start then
    // passes the end and the loop stops. Runs of blanks give end == start and add no word.
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

// Works in two passes over one index: leading options are applied as they are met, then the
// remaining arguments are joined into the tail. On misuse it stops at once, leaving the options
// applied so far in place.
bool ParseCommandLine(int argc, const char* const* argv, RunOptions& options, std::string& error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      // Steps over the "--" itself, so that it stays out of the tail; whatever follows is tail,
      // even a word such as "--show".
      ++i;
      break;
    }
    const Option* option = FindOption(argument);
    if (option == nullptr && argument.starts_with("--")) {
      error = argument + ": unknown option";
      return false;
    }
    // The first argument that is no option ends the options. An unknown word with a single dash,
    // such as "-x", also lands here and becomes part of the tail; OptionHintFor has a message for
    // that case.
    if (option == nullptr) break;
    const char* value = nullptr;
    if (option->value != nullptr) {
      // An empty directory or file name would quietly mean the current directory.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        const bool directory = std::string(option->value) == "DIR";
        error = "option " + argument + " needs " + (directory ? "a directory" : "a file name");
        return false;
      }
      // The next argument is taken as the value whatever it looks like, so "-o --show" names a
      // directory "--show".
      value = argv[++i];
    }
    option->apply(options, value);
  }
  for (; i < argc; ++i) {
    // Rejoining with blanks lets an unquoted name work: the arguments "my" and "pic.bmp" give "my
    // pic.bmp".
    if (!options.commandTail.empty()) options.commandTail += ' ';
    options.commandTail += argv[i];
  }
  if (options.recover && !options.commandTail.empty()) {
    error = "option --recover takes no picture";
    return false;
  }
  return CheckReverse(options, error);
}

std::string PicturePathOf(const std::string& commandTail) {
  const size_t start = commandTail.find_first_not_of(' ');
  // An empty or all-blank tail has no start, and substr would throw on npos. Trailing blanks are
  // kept.
  return start == std::string::npos ? std::string() : commandTail.substr(start);
}

bool IsOptionName(std::string_view word) { return FindOption(word) != nullptr; }

// Gives a likely reason why a path is not what the user meant, or an empty string. An option name
// after the first word is looked for first, as in "pic.bmp --show".
std::string OptionHintFor(const std::string& path) {
  const std::vector<std::string_view> words = WordsOf(path);
  // The min keeps the start of the range within an empty list.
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
    // Three names come out as "A, B or C": nothing before the first, " or " before the last, a
    // comma before the others.
    formats += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
    formats += names[i];
  }
  std::string text =
      "Usage: pcebg [OPTION]... [--] PICTURE\n"
      "       pcebg --reverse DIR FILE\n"
      "       pcebg --recover DIR\n"
      "Converts a 352 x 224 picture (" +
      formats +
      ") into PC Engine background graphics:\n"
      "  bmp.pal  16 palettes of 16 colours (VCE colour table words)\n"
      "  bmp.set  the distinct 8 x 8 tiles (VDC 4-plane characters, 32 bytes each)\n"
      "  bmp.map  44 x 28 map words (palette in bits 12-15, character 256 + tile)\n"
      "and the working files 9bit.tmp and rawblks.tmp, in the current directory.\n"
      "\n"
      "Options:\n";
  for (const Option& option : kOptions) {
    // Four blanks stand in for "-o, ", so that the long names line up.
    std::string names = option.shortName[0] != '\0' ? std::string(option.shortName) + ", " : "    ";
    names += option.longName;
    if (option.value != nullptr) names += std::string(" ") + option.value;
    // Pads to 22 characters but leaves at least two blanks: "-o, --output-dir DIR" has 20 and just
    // fits, and a longer name would push its help text to the right.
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
