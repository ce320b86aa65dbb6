// The run driver: the command line, the steps of a run, and the end of a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conversion_types.h"

namespace pcebg {

// The names of the working and result files; they live in the output directory.
constexpr const char* kColourCodeFileName = "9bit.tmp";
constexpr const char* kPaletteFileName = "bmp.pal";
constexpr const char* kRawTileFileName = "rawblks.tmp";
constexpr const char* kTileSetFileName = "bmp.set";
constexpr const char* kMapFileName = "bmp.map";

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct RunOptions {
  bool help = false;
  bool version = false;
  bool quality = false;
  bool dither = false;
  std::string outputDirectory;  // empty: the current directory
  std::string commandTail;      // the arguments after the options, joined with single blanks
};

// Options are the leading arguments that exactly match a known option, up to an optional "--";
// the other arguments make the command tail. Returns false, with a message in error, on misuse.
bool ParseCommandLine(int argc, const char* const* argv, RunOptions& options, std::string& error);

// The picture path of a command tail: leading blanks skipped, the rest taken as it stands.
std::string PicturePathOf(const std::string& commandTail);

// The usage text that --help prints.
std::string UsageText();

// The project's version number.
const char* VersionText();

// The whole run; gives the process's exit status. A run ended by an interrupt raises the signal
// again once it has cleaned up.
int RunConversion(const RunOptions& options);

// What a run in memory leaves: the five files' bytes and the console text.
struct MemoryRun {
  RunFailure failure;
  std::vector<uint8_t> colourCodes, palette, rawTiles, tileSet, map;
  int32_t tileCount = 0;
};

// How a run chooses its palettes: the default frequency reduction, or --quality or --dither.
enum class Reduction : int32_t { kDefault, kQuality, kDither };

// The whole conversion of a picture file's bytes with every file in memory (for the fuzzer and
// the tests of the passes).
MemoryRun ConvertInMemory(const uint8_t* bytes, size_t size,
                          Reduction reduction = Reduction::kDefault);

}  // namespace pcebg
