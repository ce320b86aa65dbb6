// Test support: picture generators, BMP writing, runs of the real binary, and the decoder that
// turns the result files back into pixels.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "preview/preview_screen.h"
#include "reduction/conversion_types.h"
#include "run/pass_sequence.h"

namespace pcebg::test {

// A 352 x 224 picture of 8-bit red, green, blue, top row first.
struct RgbPicture {
  std::vector<std::array<uint8_t, 3>> pixels =
      std::vector<std::array<uint8_t, 3>>(static_cast<size_t>(kPicturePixels));
  std::array<uint8_t, 3>& At(int32_t x, int32_t y) {
    return pixels[static_cast<size_t>(y * kPictureWidth + x)];
  }
  const std::array<uint8_t, 3>& At(int32_t x, int32_t y) const {
    return pixels[static_cast<size_t>(y * kPictureWidth + x)];
  }
};

enum class BmpKind {
  kClassic,   // 40-byte information header, rows bottom-up from offset 54
  kVersion5,  // 124-byte information header, rows from offset 138
  kTopDown,   // classic header with a negative height
};

std::vector<uint8_t> EncodeBmp(const RgbPicture& picture, BmpKind kind = BmpKind::kClassic);

// An uncompressed BMP of 1, 4 or 8 bits, bottom-up: the indices (one per pixel, top row first)
// and the colour table (red, green, blue).
std::vector<uint8_t> EncodeIndexedBmp(const std::vector<uint8_t>& indices,
                                      const std::vector<std::array<uint8_t, 3>>& table,
                                      int32_t bits = 8);

// Generators, each deterministic for its seed.
RgbPicture FlatPicture(std::array<uint8_t, 3> colour);
// Every pixel a random 24-bit colour: every Region merges hundreds of colours.
RgbPicture NoisePicture(uint32_t seed);
// Smooth gradients with some noise, like a photograph.
RgbPicture PhotoLikePicture(uint32_t seed);
// Each Region drawn from at most `coloursPerRegion` colours that survive the rounding unchanged
// (channels with bit 4 clear), besides a shared background.
RgbPicture FewColoursPicture(uint32_t seed, int32_t coloursPerRegion);
// Every one of the 1232 tiles differs from all others.
RgbPicture DistinctTilesPicture();

// The ColourCodes of a picture after the checkerboard rounding, top row first.
std::vector<ColourCode> RoundedColourCodes(const RgbPicture& picture);

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> ListDirectory(const std::string& path);

// A run of the real pcebg binary.
struct BinaryRun {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output
  std::string errors;  // standard error
};

struct RunSettings {
  std::string directory;                           // the working directory of the run
  bool withDisplay = false;                        // keep DISPLAY and WAYLAND_DISPLAY
  long fileSizeLimit = -1;                         // RLIMIT_FSIZE in bytes, or -1
  long addressSpaceLimit = -1;                     // RLIMIT_AS in bytes, or -1
  std::map<std::string, std::string> environment;  // added variables
  std::optional<mode_t> umask;        // the file mode creation mask of the run, else the test's
  std::string standardOutput;         // a file for standard output instead of the captured one
  int standardInput = -1;             // a descriptor for standard input, else /dev/null
  std::vector<int> ignoredSignals;    // signals the run starts with ignored, as under nohup
  std::vector<std::string> launcher;  // a command that runs pcebg (unshare ...), else none
};

BinaryRun RunPcebg(const std::vector<std::string>& arguments, const RunSettings& settings);

// A run of the real binary in the background, its standard output and error in files (the same
// file when the paths are the same).
struct BackgroundRun {
  pid_t pid = -1;
  std::string outputPath;
  std::string errorsPath;
};
BackgroundRun StartPcebg(const std::vector<std::string>& arguments, const RunSettings& settings,
                         const std::string& outputPath, const std::string& errorsPath);
// Waits for it: its exit status, or 128 + the signal that ended it.
int WaitForEnd(const BackgroundRun& run);

// The settings of a plain run in a directory.
inline RunSettings At(const std::string& directory) {
  RunSettings settings;
  settings.directory = directory;
  return settings;
}

// The five files of a run in a directory.
struct RunFiles {
  std::vector<uint8_t> colourCodes, palette, rawTiles, tileSet, map;
};
RunFiles ReadRunFiles(const std::string& directory);

// The files and console lines of one run of the binary on a picture, with the options given, in
// a fresh directory.
struct PictureRun {
  BinaryRun run;
  RunFiles files;
};
PictureRun ConvertPicture(const std::string& picturePath,
                          const std::vector<std::string>& options = {});

// Expects the same five files, file by file.
void ExpectSameFiles(const RunFiles& files, const RunFiles& expected);

// The five files of a run in memory.
RunFiles FilesOf(const MemoryRun& run);

// Expects two runs to have given the same console lines and the same five files.
void ExpectSameRuns(const PictureRun& run, const PictureRun& reference);

// The ColourCode of a VCE colour word.
ColourCode ColourCodeOfHardwareColour(uint16_t word);

// Decodes "bmp.pal", "bmp.set" and "bmp.map" into the ColourCode of every picture pixel, top row
// first; a map word naming a missing tile, or a file of the wrong size, gives nothing.
std::optional<std::vector<ColourCode>> DecodePicture(const std::vector<uint8_t>& palette,
                                                     const std::vector<uint8_t>& tileSet,
                                                     const std::vector<uint8_t>& map,
                                                     std::string& problem);

// The palette index of every picture pixel from "rawblks.tmp", top row first.
std::vector<uint8_t> RawTileIndices(const std::vector<uint8_t>& rawTiles);

// Has the preview frame drawn while it lives: the frame is drawn only while a presenter is
// attached, and a test that reads it attaches one that shows it nowhere.
struct FrameReading {
  FrameReading() { AttachPresenter(&kFrameReader); }
  ~FrameReading() { AttachPresenter(nullptr); }
  FrameReading(const FrameReading&) = delete;
  FrameReading& operator=(const FrameReading&) = delete;
};

// Runs a program found on PATH, its output thrown away; gives its exit status (-1 when it could
// not run or died of a signal).
int RunTool(const std::vector<std::string>& arguments);

// ImageMagick's convert, found by a real conversion: another program of that name fails it.
bool HaveImageMagick();
constexpr const char* kNoImageMagickReason = "ImageMagick's convert is missing (imagemagick)";

// The console lines of a run's output.
std::vector<std::string> Lines(const std::string& output);

// True if a run's standard error is the one line of a failure ("pcebg: PATH: REASON").
bool IsOneErrorLine(const std::string& errors);

// Names each case of a parameterised test after its `name` member.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace pcebg::test

namespace pcebg::test {

// The colour reduction of one Region done the slow, literal way: every merge searched for from
// the last slot again, every RemapTable entry examined, the removed slot closed up by shifting.
// The tests hold the converter's own reduction against it.
struct ReferenceList {
  std::array<ColourCode, kColourCodes> colour{};  // kept from Region to Region
  std::array<int32_t, kColourCodes> count{};
  int32_t length = 0;
  std::array<ColourCode, kColourCodes> remap{};
  int32_t threshold = 0;
};

void ReferenceReduceRegion(const std::array<int32_t, kColourCodes>& histogram,
                           ColourCode background, ReferenceList& list);

// The ColourCode that each pixel's Region palette shows for it, by the reference reduction, for
// a picture's ColourCodes (top row first); also the 16 palettes and list lengths.
struct ReferenceConversion {
  std::vector<ColourCode> shown;
  std::array<std::array<ColourCode, kPaletteEntries>, kRegionCount> palettes{};
  std::array<int32_t, kRegionCount> listLengths{};
  ColourCode background = 0;
  int32_t backgroundCount = 0;
};
ReferenceConversion ReferenceConvert(const std::vector<ColourCode>& codes);

}  // namespace pcebg::test
