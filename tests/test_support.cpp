// Test support: generated pictures, BMP files, runs of the real binary and the result decoder.
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Gives the tests their inputs, runs and yardsticks. Pictures are generated from seeds and encoded
// as BMP bytes; the program is then started in a child process with its streams sent to files,
// waited for, and its output and result files read back. DecodePicture rebuilds the shown colours
// from palette, tile set and map, and they can be compared with colour codes that
// RoundedColourCodes and ReferenceConvert work out from the picture by plain, slow rules. A colour
// code holds red in its low three bits, then green, then blue.
extern char** environ;

namespace pcebg::test {
namespace {

// A small deterministic generator (xorshift32), so pictures are the same on every machine.
struct Random {
  uint32_t state;
  explicit Random(uint32_t seed) : state(seed * 2654435761u + 1u) {}
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  uint8_t Byte() { return static_cast<uint8_t>(Next() >> 24); }
  int32_t Below(int32_t n) { return static_cast<int32_t>(Next() % static_cast<uint32_t>(n)); }
};

void Put16(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t Clamp(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Gives the level 0 to 7 of a channel value. The rounded thresholds lie 16 lower from level 1 on:
// 48 is level 1 in the plain table and level 2 in the rounded one, and 255 is level 7 in both.
int32_t Level(int32_t value, bool rounded) {
  // The channel rule as a table of thresholds: the lowest value of each level 1..7.
  static constexpr std::array<int32_t, 8> kPlain = {0, 32, 64, 96, 128, 160, 192, 224};
  static constexpr std::array<int32_t, 8> kRounded = {0, 16, 48, 80, 112, 144, 176, 208};
  const auto& table = rounded ? kRounded : kPlain;
  int32_t level = 0;
  while (level < 7 && value >= table[static_cast<size_t>(level + 1)]) ++level;
  return level;
}

}  // namespace

std::vector<uint8_t> EncodeBmp(const RgbPicture& picture, BmpKind kind) {
  const uint32_t infoBytes = kind == BmpKind::kVersion5 ? 124 : 40;
  const uint32_t dataOffset = 14 + infoBytes;
  std::vector<uint8_t> bytes(dataOffset + static_cast<size_t>(kPixelDataBytes), 0);
  bytes[0] = 'B';
  bytes[1] = 'M';
  Put32(bytes, 2, static_cast<uint32_t>(bytes.size()));
  Put32(bytes, 10, dataOffset);
  Put32(bytes, 14, infoBytes);
  Put32(bytes, 18, kPictureWidth);
  // A negative height marks rows stored from the top; the cast keeps its two's complement form, so
  // -224 is stored as 0xFFFFFF20.
  Put32(bytes, 22,
        static_cast<uint32_t>(kind == BmpKind::kTopDown ? -kPictureHeight : kPictureHeight));
  Put16(bytes, 26, 1);
  Put16(bytes, 28, 24);
  Put32(bytes, 34, static_cast<uint32_t>(kPixelDataBytes));
  if (kind == BmpKind::kVersion5) Put32(bytes, 70, 0x73524742);  // colour space "sRGB"
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    const int32_t stored = kind == BmpKind::kTopDown ? y : kPictureHeight - 1 - y;
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const auto& rgb = picture.At(x, y);
      const size_t at = dataOffset + static_cast<size_t>(stored * kStoredRowBytes + 3 * x);
      bytes[at] = rgb[2];
      bytes[at + 1] = rgb[1];
      bytes[at + 2] = rgb[0];
    }
  }
  return bytes;
}

// Packs palette indices into a file of 1, 4 or 8 bits per pixel. An index must fit in bits, as
// extra bits would be ORed into the neighbouring pixels, and must be below the table's size to
// name a colour.
std::vector<uint8_t> EncodeIndexedBmp(const std::vector<uint8_t>& indices,
                                      const std::vector<std::array<uint8_t, 3>>& table,
                                      int32_t bits) {
  // Row sizes are rounded up to a multiple of four bytes: 352 pixels take 44 bytes at 1 bit, 176
  // at 4 bits and 352 at 8 bits.
  const uint32_t rowBytes = (kPictureWidth * static_cast<uint32_t>(bits) + 31) / 32 * 4;
  const uint32_t dataOffset = 14 + 40 + 4 * static_cast<uint32_t>(table.size());
  std::vector<uint8_t> bytes(dataOffset + rowBytes * kPictureHeight, 0);
  bytes[0] = 'B';
  bytes[1] = 'M';
  Put32(bytes, 2, static_cast<uint32_t>(bytes.size()));
  Put32(bytes, 10, dataOffset);
  Put32(bytes, 14, 40);
  Put32(bytes, 18, kPictureWidth);
  Put32(bytes, 22, kPictureHeight);
  Put16(bytes, 26, 1);
  Put16(bytes, 28, static_cast<uint32_t>(bits));
  Put32(bytes, 46, static_cast<uint32_t>(table.size()));
  for (size_t i = 0; i < table.size(); ++i) {
    bytes[54 + 4 * i] = table[i][2];
    bytes[55 + 4 * i] = table[i][1];
    bytes[56 + 4 * i] = table[i][0];
  }
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    uint8_t* row =
        bytes.data() + dataOffset + rowBytes * static_cast<uint32_t>(kPictureHeight - 1 - y);
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      // The leftmost pixel takes the highest bits of a byte. At 4 bits, x = 1 gives bit 4 and a
      // shift of 0, the low half of byte 0, while x = 0 is shifted by 4.
      const int32_t bit = x * bits;
      row[bit / 8] |= static_cast<uint8_t>(indices[static_cast<size_t>(y * kPictureWidth + x)]
                                           << (8 - bits - bit % 8));
    }
  }
  return bytes;
}

RgbPicture FlatPicture(std::array<uint8_t, 3> colour) {
  RgbPicture picture;
  std::fill(picture.pixels.begin(), picture.pixels.end(), colour);
  return picture;
}

RgbPicture NoisePicture(uint32_t seed) {
  Random random(seed);
  RgbPicture picture;
  for (auto& pixel : picture.pixels) pixel = {random.Byte(), random.Byte(), random.Byte()};
  return picture;
}

// Builds smooth ramps with noise: red grows with x, green falls off from a random centre, and blue
// grows with y and steps up by 6 every 40 columns. One noise value of -12 to 12 serves all three
// channels of a pixel, with its sign turned for blue.
RgbPicture PhotoLikePicture(uint32_t seed) {
  Random random(seed);
  RgbPicture picture;
  const int32_t cx = 60 + random.Below(230);
  const int32_t cy = 40 + random.Below(140);
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const int32_t d = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / 180;
      const int32_t noise = random.Below(25) - 12;
      picture.At(x, y) = {Clamp(x * 255 / 351 + noise), Clamp(220 - d + noise),
                          Clamp(y * 255 / 223 - noise + (x / 40) * 6)};
    }
  }
  return picture;
}

RgbPicture FewColoursPicture(uint32_t seed, int32_t coloursPerRegion) {
  Random random(seed);
  RgbPicture picture;
  const std::array<uint8_t, 3> background = {0, 0, 0};
  for (int32_t region = 0; region < kRegionCount; ++region) {
    std::vector<std::array<uint8_t, 3>> colours;
    // A channel of 32 x 3 + 15 = 111 is level 3 by both tables, as the rounded one needs 112 for
    // level 4. The loop can end only if coloursPerRegion is at most 511, the 512 level triples
    // less black.
    while (static_cast<int32_t>(colours.size()) < coloursPerRegion) {
      // Channels with bit 4 clear and distinct levels round to the same code on every pixel.
      const std::array<uint8_t, 3> c = {
          static_cast<uint8_t>(32 * random.Below(8) + random.Below(16)),
          static_cast<uint8_t>(32 * random.Below(8) + random.Below(16)),
          static_cast<uint8_t>(32 * random.Below(8) + random.Below(16))};
      const auto sameLevels = [&c](const std::array<uint8_t, 3>& o) {
        return o[0] / 32 == c[0] / 32 && o[1] / 32 == c[1] / 32 && o[2] / 32 == c[2] / 32;
      };
      // Black is the background already; a near-black colour would round to the same code and
      // leave fewer colours than asked for.
      if (c[0] / 32 == 0 && c[1] / 32 == 0 && c[2] / 32 == 0) continue;
      if (std::none_of(colours.begin(), colours.end(), sameLevels)) colours.push_back(c);
    }
    const int32_t left = kRegionWidth * (region % kRegionColumns);
    const int32_t top = kRegionHeight * (region / kRegionColumns);
    for (int32_t y = 0; y < kRegionHeight; ++y) {
      for (int32_t x = 0; x < kRegionWidth; ++x) {
        // Runs of one colour, half of them background, so that tiles repeat now and then.
        const bool useBackground = random.Below(2) == 0 || coloursPerRegion == 0;
        // With no colours per Region useBackground is true for all pixels, so the remainder by
        // zero is not evaluated. Colour runs are 4 pixels wide and 3 rows high before the random
        // step of 0 or 1.
        picture.At(left + x, top + y) =
            useBackground ? background
                          : colours[static_cast<size_t>(((x / 4) + (y / 3) * 7 + random.Below(2)) %
                                                        coloursPerRegion)];
      }
    }
  }
  return picture;
}

// Draws 1232 tiles that all differ. Their numbers fit in 11 bits, and the 56 pixels of rows 0 to 6
// go through those bits five times, so two tiles differ in the pixels of at least one bit. Tile 5
// is white where j % 11 is 0 or 2.
RgbPicture DistinctTilesPicture() {
  RgbPicture picture;
  for (int32_t tile = 0; tile < kMapCells; ++tile) {
    const int32_t r = tile / kMapColumns;
    const int32_t c = tile % kMapColumns;
    for (int32_t j = 0; j < kTileSize * kTileSize; ++j) {
      const int32_t py = j / kTileSize;
      // Rows 0-6 spell the tile's number in binary; row 7 stays black, so black is the
      // background everywhere and white is palette entry 1 in every Region.
      const bool white = py < kTileSize - 1 && ((tile >> (j % 11)) & 1) != 0;
      const uint8_t v = white ? 255 : 0;
      picture.At(kTileSize * c + j % kTileSize, kTileSize * r + py) = {v, v, v};
    }
  }
  return picture;
}

// Works out the colour code of each pixel with thresholds that alternate like a chessboard: plain
// where x + y is even, rounded where it is odd. A grey of 48 gives level 1 and code 73 at (0, 0),
// but level 2 and code 146 at (1, 0).
std::vector<ColourCode> RoundedColourCodes(const RgbPicture& picture) {
  std::vector<ColourCode> codes(static_cast<size_t>(kPicturePixels));
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const bool rounded = ((x + y) & 1) == 1;
      const auto& rgb = picture.At(x, y);
      codes[static_cast<size_t>(y * kPictureWidth + x)] = static_cast<ColourCode>(
          Level(rgb[0], rounded) + 8 * Level(rgb[1], rounded) + 64 * Level(rgb[2], rounded));
    }
  }
  return codes;
}

TempDir::TempDir() {
  std::string pattern = "/tmp/pcebg-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Restore write bits first, so that tests that take them away leave nothing behind.
  const std::string command = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0) {
  }
}

// Gives an empty vector for a file that cannot be opened as well as for an empty one; a caller
// that must tell them apart uses FileExists.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  std::array<uint8_t, 65536> chunk{};
  ssize_t n = 0;
  while ((n = read(fd, chunk.data(), chunk.size())) > 0)
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
  close(fd);
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Forks and lets the child set up its directory, streams, environment and limits before it becomes
// the program; the parent returns at once with the pid, which is negative if fork failed. The
// caller must wait for the child. Output paths are opened after the change of directory, so a
// relative one would be taken from settings.directory.
BackgroundRun StartPcebg(const std::vector<std::string>& arguments, const RunSettings& settings,
                         const std::string& outputPath, const std::string& errorsPath) {
  BackgroundRun run;
  run.outputPath = outputPath;
  run.errorsPath = errorsPath;
  run.pid = fork();
  if (run.pid == 0) {
    if (!settings.directory.empty() && chdir(settings.directory.c_str()) != 0) _exit(126);
    const int in =
        settings.standardInput >= 0 ? settings.standardInput : open("/dev/null", O_RDONLY);
    const std::string& outTo =
        settings.standardOutput.empty() ? outputPath : settings.standardOutput;
    const int out = open(outTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // One path for both streams shares one descriptor and thus one file position; two separate
    // opens would write over each other.
    const int err = errorsPath == outputPath
                        ? out
                        : open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The copies made by dup2 stay open across exec even when the source descriptor was marked
    // close-on-exec, which lets a test pass in a pipe end marked so.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!settings.withDisplay) {
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
    }
    for (const auto& [name, value] : settings.environment) setenv(name.c_str(), value.c_str(), 1);
    // Comes after the capture files are opened, so it affects what the program creates and not the
    // captures.
    if (settings.umask) ::umask(*settings.umask);
    if (settings.fileSizeLimit >= 0) {
      const rlimit limit{static_cast<rlim_t>(settings.fileSizeLimit),
                         static_cast<rlim_t>(settings.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (settings.addressSpaceLimit >= 0) {
      const rlimit limit{static_cast<rlim_t>(settings.addressSpaceLimit),
                         static_cast<rlim_t>(settings.addressSpaceLimit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    // A run that dies of SIGQUIT leaves no core file in the test's directory.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // An ignored signal stays ignored across exec, whereas a handler would be reset.
    for (const int signal : settings.ignoredSignals) std::signal(signal, SIG_IGN);
    std::vector<std::string> words = settings.launcher;
    words.push_back(PCEBG_BINARY);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return run;
}

// A run ended by a signal gives 128 plus its number, as shells report it: 137 for SIGKILL. Gives
// -1 if waitpid cannot collect the child.
int WaitForEnd(const BackgroundRun& run) {
  int status = 0;
  if (waitpid(run.pid, &status, 0) != run.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

BinaryRun RunPcebg(const std::vector<std::string>& arguments, const RunSettings& settings) {
  TempDir capture;
  const BackgroundRun started =
      StartPcebg(arguments, settings, capture / "stdout", capture / "stderr");
  BinaryRun run;
  run.status = WaitForEnd(started);
  const auto out = ReadFileBytes(started.outputPath);
  const auto err = ReadFileBytes(started.errorsPath);
  run.output.assign(out.begin(), out.end());
  run.errors.assign(err.begin(), err.end());
  return run;
}

RunFiles ReadRunFiles(const std::string& directory) {
  RunFiles files;
  files.colourCodes = ReadFileBytes(directory + "/9bit.tmp");
  files.palette = ReadFileBytes(directory + "/bmp.pal");
  files.rawTiles = ReadFileBytes(directory + "/rawblks.tmp");
  files.tileSet = ReadFileBytes(directory + "/bmp.set");
  files.map = ReadFileBytes(directory + "/bmp.map");
  return files;
}

// The run works in a temporary directory, so picturePath must be absolute. The options go before
// it because the program takes arguments after the first non-option as part of the path. The files
// are read into memory before the directory is removed.
PictureRun ConvertPicture(const std::string& picturePath, const std::vector<std::string>& options) {
  TempDir out;
  PictureRun result;
  std::vector<std::string> arguments = options;
  arguments.push_back(picturePath);
  result.run = RunPcebg(arguments, At(out.path()));
  result.files = ReadRunFiles(out.path());
  return result;
}

void ExpectSameRuns(const PictureRun& run, const PictureRun& reference) {
  ASSERT_EQ(reference.run.status, 0) << reference.run.output;
  EXPECT_EQ(run.run.status, 0) << run.run.output;
  EXPECT_EQ(Lines(run.run.output), Lines(reference.run.output));
  ExpectSameFiles(run.files, reference.files);
}

RunFiles FilesOf(const MemoryRun& run) {
  return {run.colourCodes, run.palette, run.rawTiles, run.tileSet, run.map};
}

void ExpectSameFiles(const RunFiles& files, const RunFiles& expected) {
  EXPECT_EQ(files.palette, expected.palette) << "bmp.pal";
  EXPECT_EQ(files.tileSet, expected.tileSet) << "bmp.set";
  EXPECT_EQ(files.map, expected.map) << "bmp.map";
  EXPECT_EQ(files.colourCodes, expected.colourCodes) << "9bit.tmp";
  EXPECT_EQ(files.rawTiles, expected.rawTiles) << "rawblks.tmp";
}

// The hardware word holds blue lowest, then red, then green. The word 83 is green 1, red 2, blue 3
// and gives code 2 + 8 + 192 = 202.
ColourCode ColourCodeOfHardwareColour(uint16_t word) {
  const int32_t blue = word & 7;
  const int32_t red = (word >> 3) & 7;
  const int32_t green = (word >> 6) & 7;
  return static_cast<ColourCode>(red + 8 * green + 64 * blue);
}

namespace {

// The palette index of pixel (px, py) of a 32-byte tile record.
int32_t TilePixelIndex(const uint8_t* record, int32_t px, int32_t py) {
  // Collects one bit from each of four planes: planes 0 and 1 alternate in bytes 0 to 15, a pair
  // for each row, and planes 2 and 3 in bytes 16 to 31. Pixel (0, 1) uses bit 7 of bytes 2, 3, 18
  // and 19.
  const int32_t bit = 7 - px;
  return ((record[2 * py] >> bit) & 1) | (((record[2 * py + 1] >> bit) & 1) << 1) |
         (((record[16 + 2 * py] >> bit) & 1) << 2) | (((record[17 + 2 * py] >> bit) & 1) << 3);
}

}  // namespace

// Rebuilds the picture cell by cell: the map word chooses a palette and a tile, the tile gives an
// index for each pixel, and the palette entry gives the colour. Wrong sizes or a tile number
// outside the set give nullopt with the reason in problem.
std::optional<std::vector<ColourCode>> DecodePicture(const std::vector<uint8_t>& palette,
                                                     const std::vector<uint8_t>& tileSet,
                                                     const std::vector<uint8_t>& map,
                                                     std::string& problem) {
  if (palette.size() != static_cast<size_t>(kPaletteFileBytes) ||
      map.size() != static_cast<size_t>(kMapFileBytes) || tileSet.empty() ||
      tileSet.size() % kTileRecordBytes != 0) {
    problem = "result file sizes " + std::to_string(palette.size()) + ", " +
              std::to_string(tileSet.size()) + ", " + std::to_string(map.size());
    return std::nullopt;
  }
  const int32_t tiles = static_cast<int32_t>(tileSet.size()) / kTileRecordBytes;
  std::vector<ColourCode> codes(static_cast<size_t>(kPicturePixels));
  for (int32_t r = 0; r < kMapRows; ++r) {
    for (int32_t c = 0; c < kMapColumns; ++c) {
      const size_t at = static_cast<size_t>(88 * r + 2 * c);
      const int32_t word = map[at] | (map[at + 1] << 8);
      const int32_t p = word >> 12;
      const int32_t t = (word & 0xFFF) - kFirstCharacter;
      if (t < 0 || t >= tiles) {
        problem = "map cell (" + std::to_string(r) + ", " + std::to_string(c) + ") names tile " +
                  std::to_string(t) + " of " + std::to_string(tiles);
        return std::nullopt;
      }
      const uint8_t* record = tileSet.data() + static_cast<size_t>(kTileRecordBytes * t);
      for (int32_t py = 0; py < kTileSize; ++py) {
        for (int32_t px = 0; px < kTileSize; ++px) {
          // A palette is 16 entries of two bytes. With p and the index at most 15, e is at most
          // 480 + 30 = 510, and the entry ends on the last byte of 512.
          const size_t e = static_cast<size_t>(32 * p + 2 * TilePixelIndex(record, px, py));
          const auto colour = static_cast<uint16_t>(palette[e] | (palette[e + 1] << 8));
          codes[static_cast<size_t>((8 * r + py) * kPictureWidth + 8 * c + px)] =
              ColourCodeOfHardwareColour(colour);
        }
      }
    }
  }
  return codes;
}

// The raw tiles are stored Region by Region, 7 rows of 11 tiles in each, and not in map order.
// Cell r = 8, c = 12 lies in Region 5 and is record 385 + 11 + 1 = 397. rawTiles must hold all
// 1232 records; its size is not checked here.
std::vector<uint8_t> RawTileIndices(const std::vector<uint8_t>& rawTiles) {
  std::vector<uint8_t> indices(static_cast<size_t>(kPicturePixels));
  for (int32_t r = 0; r < kMapRows; ++r) {
    for (int32_t c = 0; c < kMapColumns; ++c) {
      const int32_t p = 4 * (r / 7) + c / 11;
      const size_t record = static_cast<size_t>(77 * p + 11 * (r % 7) + c % 11);
      const uint8_t* bytes = rawTiles.data() + 32 * record;
      for (int32_t py = 0; py < kTileSize; ++py) {
        for (int32_t px = 0; px < kTileSize; ++px) {
          indices[static_cast<size_t>((8 * r + py) * kPictureWidth + 8 * c + px)] =
              static_cast<uint8_t>(TilePixelIndex(bytes, px, py));
        }
      }
    }
  }
  return indices;
}

int RunTool(const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveImageMagick() {
  static const bool have = [] {
    TempDir dir;
    if (RunTool({"convert", "rose:", "-type", "truecolor", "BMP3:" + (dir / "probe.bmp")}) != 0) {
      return false;
    }
    const std::vector<uint8_t> probe = ReadFileBytes(dir / "probe.bmp");
    // The exit status alone does not prove that convert is ImageMagick's, so the file must also
    // begin like a BMP.
    return probe.size() > 2 && probe[0] == 'B' && probe[1] == 'M';
  }();
  return have;
}

std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(output.substr(start));
      break;
    }
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool IsOneErrorLine(const std::string& errors) {
  // The prefix is 7 characters, so a size above 8 leaves a message before the line end and makes
  // errors[7] exist. The first line end must be the last character, which rules out a second line.
  return errors.starts_with("pcebg: ") && errors.size() > 8 && errors[7] != ':' &&
         errors.find('\n') == errors.size() - 1;
}

}  // namespace pcebg::test

namespace pcebg::test {
namespace {

// Squared distance of the three levels, from 0 to 3 x 49 = 147.
int32_t Distance(ColourCode a, ColourCode b) {
  const int32_t r = (a & 7) - (b & 7);
  const int32_t g = ((a >> 3) & 7) - ((b >> 3) & 7);
  const int32_t bl = ((a >> 6) & 7) - ((b >> 6) & 7);
  return r * r + g * g + bl * bl;
}

}  // namespace

// Builds the Region's colour list with the background first and the others by falling count, then
// merges colours until kPaletteEntries remain. remap gives for each original code the colour that
// stands for it at the end.
void ReferenceReduceRegion(const std::array<int32_t, kColourCodes>& histogram,
                           ColourCode background, ReferenceList& list) {
  for (int32_t i = 0; i < kColourCodes; ++i) {
    list.count[static_cast<size_t>(i)] = 0;
    list.remap[static_cast<size_t>(i)] = static_cast<ColourCode>(i);
  }
  list.colour[0] = background;
  list.length = 1;
  list.threshold = 0;
  // Walking the counts downwards sorts without a sort: higher counts come first, and equal counts
  // are ordered by code.
  for (int32_t n = kRegionPixels; n >= 1; --n) {
    for (int32_t c = 0; c < kColourCodes; ++c) {
      if (c == background || histogram[static_cast<size_t>(c)] != n) continue;
      list.colour[static_cast<size_t>(list.length)] = static_cast<ColourCode>(c);
      list.count[static_cast<size_t>(list.length)] = n;
      ++list.length;
    }
  }
  if (list.length <= kPaletteEntries) return;
  list.threshold = 2;
  while (list.length > kPaletteEntries) {
    int32_t found = -1;
    int32_t partner = -1;
    // Looks from the end of the list, so rare colours go first. Entries 0 and 1 are not merged
    // away here but can absorb others.
    for (int32_t a = list.length - 1; a >= 2 && found < 0; --a) {
      for (int32_t k = a - 1; k >= 0; --k) {
        if (Distance(list.colour[static_cast<size_t>(k)], list.colour[static_cast<size_t>(a)]) <
            list.threshold) {
          found = a;
          partner = k;
          break;
        }
      }
    }
    if (found < 0) {
      // No pair is close enough, so the next round allows one more. At 148 any pair qualifies,
      // which makes the loop end.
      ++list.threshold;
      continue;
    }
    const ColourCode merged = list.colour[static_cast<size_t>(found)];
    const ColourCode absorber = list.colour[static_cast<size_t>(partner)];
    // Codes merged into this colour earlier move along: after A went to B, merging B into C sends
    // both to C.
    for (auto& entry : list.remap) {
      if (entry == merged) entry = absorber;
    }
    list.count[static_cast<size_t>(partner)] += list.count[static_cast<size_t>(found)];
    for (int32_t i = found; i <= list.length - 2; ++i) {
      list.colour[static_cast<size_t>(i)] = list.colour[static_cast<size_t>(i + 1)];
      list.count[static_cast<size_t>(i)] = list.count[static_cast<size_t>(i + 1)];
    }
    // Moves the absorber up past smaller counts. Equal counts keep their order, and m > 1 keeps
    // the background in entry 0.
    for (int32_t m = partner;
         m > 1 && list.count[static_cast<size_t>(m)] > list.count[static_cast<size_t>(m - 1)];
         --m) {
      std::swap(list.colour[static_cast<size_t>(m)], list.colour[static_cast<size_t>(m - 1)]);
      std::swap(list.count[static_cast<size_t>(m)], list.count[static_cast<size_t>(m - 1)]);
    }
    --list.length;
  }
}

ReferenceConversion ReferenceConvert(const std::vector<ColourCode>& codes) {
  ReferenceConversion result;
  result.shown.resize(codes.size());
  std::array<int32_t, kColourCodes> histogram{};
  for (const ColourCode c : codes) ++histogram[c];
  for (int32_t c = 0; c < kColourCodes; ++c) {
    // A strict comparison lets the lowest code win a tie.
    if (histogram[static_cast<size_t>(c)] > result.backgroundCount) {
      result.backgroundCount = histogram[static_cast<size_t>(c)];
      result.background = static_cast<ColourCode>(c);
    }
  }
  // Declared outside the loop: ReferenceReduceRegion resets count and remap but not colour, so
  // palette entries past list.length keep what earlier Regions left there.
  ReferenceList list;
  for (int32_t region = 0; region < kRegionCount; ++region) {
    const int32_t left = kRegionWidth * (region % kRegionColumns);
    const int32_t top = kRegionHeight * (region / kRegionColumns);
    histogram.fill(0);
    for (int32_t y = top; y < top + kRegionHeight; ++y) {
      for (int32_t x = left; x < left + kRegionWidth; ++x) {
        ++histogram[codes[static_cast<size_t>(y * kPictureWidth + x)]];
      }
    }
    ReferenceReduceRegion(histogram, result.background, list);
    result.listLengths[static_cast<size_t>(region)] = list.length;
    for (int32_t e = 0; e < kPaletteEntries; ++e) {
      result.palettes[static_cast<size_t>(region)][static_cast<size_t>(e)] =
          list.colour[static_cast<size_t>(e)];
    }
    for (int32_t y = top; y < top + kRegionHeight; ++y) {
      for (int32_t x = left; x < left + kRegionWidth; ++x) {
        const size_t at = static_cast<size_t>(y * kPictureWidth + x);
        result.shown[at] = list.remap[codes[at]];
      }
    }
  }
  return result;
}

}  // namespace pcebg::test
