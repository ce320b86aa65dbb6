// The picture fuzzer: any bytes as a picture file, through the header check and the whole
// conversion, once with every file in memory and once on the disk. Every result must keep the
// rules of the format, and the two runs must give the same bytes; a broken rule aborts, so that
// the fuzzer keeps the input.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "readers/picture_file.h"
#include "run/console.h"
#include "run/run_driver.h"

namespace {

using pcebg::ColourCode;
using pcebg::MemoryRun;

// The palette reduction to fuzz, from PCEBG_FUZZ_REDUCTION ("quality", "dither", "ordered" or
// "indexed"; else the default one). The slower reductions get their own runs, so they do not slow
// down the others.
pcebg::Reduction ReductionToFuzz() {
  const char* name = std::getenv("PCEBG_FUZZ_REDUCTION");
  const std::string_view chosen = name == nullptr ? "" : name;
  if (chosen == "quality") return pcebg::Reduction::kQuality;
  if (chosen == "dither") return pcebg::Reduction::kDither;
  if (chosen == "ordered") return pcebg::Reduction::kOrderedDither;
  if (chosen == "indexed") return pcebg::Reduction::kIndexed;
  return pcebg::Reduction::kDefault;
}

// The layout of the results, from PCEBG_FUZZ_LAYOUT: "game" puts the tiles at character 1024,
// the map in a 128-word BAT and, with a quality mode, the picture in palettes 4 to 15; else the
// layout of a run without options.
pcebg::LayoutOptions LayoutToFuzz(pcebg::Reduction reduction) {
  const char* name = std::getenv("PCEBG_FUZZ_LAYOUT");
  pcebg::LayoutOptions options;
  if (name == nullptr || std::string_view(name) != "game") return options;
  options.tileBase = 1024;
  options.mapWidth = 128;
  if (reduction != pcebg::Reduction::kDefault && reduction != pcebg::Reduction::kIndexed) {
    options.palettes = pcebg::PaletteRange{4, pcebg::kPaletteCount - 1};
  }
  return options;
}

// The one picture format to fuzz, from PCEBG_FUZZ_FORMAT ("bmp", "png" or "jpeg"): inputs of
// any other signature are turned away, so that a run spends its time in that reader (PNGs get
// their chunk checksums put right). Unset, every input is taken as it is.
using SignatureTest = bool (*)(const uint8_t*, size_t);
SignatureTest FormatToFuzz() {
  const char* name = std::getenv("PCEBG_FUZZ_FORMAT");
  const std::string_view chosen = name == nullptr ? "" : name;
  if (chosen == "bmp") return pcebg::IsBmpSignature;
  if (chosen == "png") return pcebg::IsPngSignature;
  if (chosen == "jpeg") return pcebg::IsJpegSignature;
  return nullptr;
}

// A PNG whose chunks carry the checksums of their bytes: the mutations of a PNG break them
// nearly always, and the decoder refuses a bad one before it decodes anything. Fuzzing PNG
// pictures alone puts them right, so that the mutated bytes reach the decoder.
std::vector<uint8_t> WithChunkChecksums(const uint8_t* data, size_t size) {
  std::vector<uint8_t> png(data, data + size);
  constexpr size_t kSignatureBytes = 8;
  size_t at = kSignatureBytes;
  while (size >= at && size - at >= 12) {
    const size_t length =
        static_cast<size_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    if (length > size - at - 12) break;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = at + 4; i < at + 8 + length; ++i) {
      crc ^= png[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i)
      png[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
  return png;
}

[[noreturn]] void Broken(const char* rule) {
  std::fprintf(stderr, "fuzz: a result breaks the rule: %s\n", rule);
  std::abort();
}

void Require(bool holds, const char* rule) {
  if (!holds) Broken(rule);
}

uint16_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// A VCE colour word (blue + 8 red + 64 green) as a ColourCode (red + 8 green + 64 blue).
ColourCode CodeOfHardwareColour(uint16_t word) {
  return static_cast<ColourCode>(((word >> 3) & 7) + 8 * ((word >> 6) & 7) + 64 * (word & 7));
}

// The palette index of pixel (x, y) of a 32-byte tile record.
int32_t IndexInTile(const uint8_t* record, int32_t x, int32_t y) {
  const int32_t bit = 7 - x;
  return ((record[2 * y] >> bit) & 1) | (((record[2 * y + 1] >> bit) & 1) << 1) |
         (((record[16 + 2 * y] >> bit) & 1) << 2) | (((record[17 + 2 * y] >> bit) & 1) << 3);
}

// The numbers of the console lines: the background line's two, then the 16 palette sizes.
std::vector<int64_t> ConsoleNumbers(const std::string& text) {
  std::vector<int64_t> numbers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word != "colors") numbers.push_back(std::strtoll(word.c_str(), nullptr, 10));
    }
  }
  return numbers;
}

void CheckRules(const MemoryRun& run, const std::string& console, pcebg::Reduction reduction) {
  using namespace pcebg;
  const ResultLayout& layout = run.layout;
  const int32_t columns = layout.Columns();
  const int32_t cells = columns * layout.Rows();
  const int32_t palettes = layout.paletteCount;
  Require(run.colourCodes.size() == static_cast<size_t>(2 * layout.width * layout.height),
          "9bit.tmp size");
  Require(run.palette.size() == static_cast<size_t>(kPaletteBytes * palettes), "bmp.pal size");
  Require(run.rawTiles.size() == static_cast<size_t>(kTileRecordBytes * cells), "rawblks.tmp size");
  Require(run.map.size() == static_cast<size_t>(layout.MapFileBytes()), "bmp.map size");
  const size_t tiles = run.tileSet.size() / kTileRecordBytes;
  Require(run.tileSet.size() % kTileRecordBytes == 0 && tiles >= 1 &&
              tiles <= static_cast<size_t>(std::min(cells, layout.Room())),
          "bmp.set holds 1 to N whole tiles, N the cells of the map and at most the room in VRAM");
  const std::vector<int64_t> numbers = ConsoleNumbers(console);
  Require(numbers.size() == static_cast<size_t>(2 + palettes),
          "a background line and a palette size line for each palette");

  // Colour 0 is shared, and is the background colour; every word is a VCE colour.
  std::vector<std::array<ColourCode, kPaletteEntries>> colours(static_cast<size_t>(palettes));
  for (int32_t p = 0; p < palettes; ++p) {
    for (int32_t e = 0; e < kPaletteEntries; ++e) {
      const uint16_t word = Word(run.palette, static_cast<size_t>(kPaletteBytes * p + 2 * e));
      Require(word < kColourCodes, "a palette word has bits 9-15 clear");
      colours[static_cast<size_t>(p)][static_cast<size_t>(e)] = CodeOfHardwareColour(word);
    }
    Require(colours[static_cast<size_t>(p)][0] == colours[0][0], "colour 0 is shared");
    const int64_t size = numbers[static_cast<size_t>(2 + p)];
    Require(size >= 1 && size <= kPaletteEntries, "a palette has 1 to 16 colours");
  }
  Require(numbers[0] == colours[0][0], "colour 0 is the background colour of the console");

  // Distinct tiles, numbered in the order the map first uses them.
  std::set<std::string> seen;
  for (size_t t = 0; t < tiles; ++t) {
    const auto* record = reinterpret_cast<const char*>(run.tileSet.data() + t * kTileRecordBytes);
    Require(seen.insert(std::string(record, kTileRecordBytes)).second, "the tiles are distinct");
  }
  int64_t nextNew = 0;
  std::array<int32_t, kColourCodes> counts{};
  for (int32_t cell = 0; cell < cells; ++cell) {
    const int32_t row = cell / columns;
    const int32_t column = cell % columns;
    const uint16_t word = Word(run.map, static_cast<size_t>(2 * (row * layout.mapWidth + column)));
    const int32_t tile = (word & 0x0FFF) - layout.tileBase;
    const int32_t palette = (word >> 12) - layout.firstPalette;
    Require(tile >= 0 && tile < static_cast<int32_t>(tiles), "a map word names an existing tile");
    Require(palette >= 0 && palette < palettes, "a map word names a palette of bmp.pal");
    Require(tile <= nextNew, "tiles are numbered in the order of their first use");
    if (tile == nextNew) ++nextNew;
    Require(word >> 12 == run.cellPalettes[static_cast<size_t>(cell)],
            "a map word names the palette the reduction chose for the cell");
    // The map shows each cell as the reduction encoded it: the records of a 352 x 224 picture
    // stand Region by Region in rawblks.tmp, those of any other size in map order.
    const int32_t region = kRegionColumns * (row / kRegionTileRows) + column / kRegionTileColumns;
    const size_t raw =
        layout.Size().IsRegionGrid()
            ? static_cast<size_t>(kRegionTileBytes * region +
                                  kTileRecordBytes * (kRegionTileColumns * (row % kRegionTileRows) +
                                                      column % kRegionTileColumns))
            : static_cast<size_t>(kTileRecordBytes * cell);
    const uint8_t* shown = run.tileSet.data() + static_cast<size_t>(tile) * kTileRecordBytes;
    Require(std::equal(shown, shown + kTileRecordBytes, run.rawTiles.data() + raw),
            "each cell shows the tile that the reduction encoded for it");
    const auto& own = colours[static_cast<size_t>(palette)];
    const int64_t size = numbers[static_cast<size_t>(2 + palette)];
    for (int32_t y = 0; y < 8; ++y) {
      for (int32_t x = 0; x < 8; ++x) {
        const int32_t index = IndexInTile(shown, x, y);
        // The reductions that choose the palettes pack their entries from 0 up; --indexed keeps
        // the picture's, and its size line counts the entries used, wherever they stand.
        Require(reduction == Reduction::kIndexed || index < size,
                "a pixel uses an entry of its palette's size");
        const size_t at = static_cast<size_t>(2 * (layout.width * (8 * row + y) + 8 * column + x));
        const ColourCode code = Word(run.colourCodes, at);
        Require(code < kColourCodes, "9bit.tmp holds colour codes");
        ++counts[code];
        // The default reduction shows a pixel whose colour its palette has in that colour.
        if (reduction == Reduction::kDefault) {
          bool inPalette = false;
          for (int64_t e = 0; e < size; ++e)
            inPalette = inPalette || own[static_cast<size_t>(e)] == code;
          Require(!inPalette || own[static_cast<size_t>(index)] == code,
                  "a pixel whose colour is in its palette is shown in it");
        }
      }
    }
  }
  // The cells right of the picture hold the fill word.
  for (int32_t row = 0; row < layout.Rows(); ++row) {
    for (int32_t column = columns; column < layout.mapWidth; ++column) {
      Require(Word(run.map, static_cast<size_t>(2 * (row * layout.mapWidth + column))) ==
                  layout.mapFill,
              "the cells right of the picture hold the fill word");
    }
  }
  if (reduction == Reduction::kDefault) {
    // The background colour is the most frequent code, the lowest on a tie.
    int32_t most = 0;
    for (int32_t code = 1; code < kColourCodes; ++code) {
      if (counts[static_cast<size_t>(code)] > counts[static_cast<size_t>(most)]) most = code;
    }
    Require(numbers[0] == most && numbers[1] == counts[static_cast<size_t>(most)],
            "the background line gives the most frequent code and its count");
  }
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::array<const char*, 5> kRunFiles = {"9bit.tmp", "bmp.pal", "rawblks.tmp", "bmp.set",
                                                  "bmp.map"};
std::string diskRunDirectory;

void RemoveDiskRunDirectory() {
  for (const char* name : kRunFiles) (void)unlink((diskRunDirectory + "/" + name).c_str());
  (void)rmdir(diskRunDirectory.c_str());
}

// A directory of this fuzzing process for the runs on the disk, removed when it ends.
const std::string& DiskRunDirectory() {
  if (diskRunDirectory.empty()) {
    std::string pattern = "/tmp/pcebg-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Broken("a directory for the runs on the disk");
    diskRunDirectory = pattern;
    std::atexit(RemoveDiskRunDirectory);
  }
  return diskRunDirectory;
}

// The same picture converted on the disk gives the same console lines and the same five files.
void CompareWithDiskRun(const uint8_t* data, size_t size, pcebg::Reduction reduction,
                        const pcebg::LayoutOptions& options, const MemoryRun& memory,
                        const std::string& console) {
  const std::string& directory = DiskRunDirectory();
  std::string diskConsole;
  const pcebg::RunFailure failure =
      pcebg::ConvertOnDisk(data, size, reduction, directory, options, diskConsole);
  Require(failure.failure == memory.failure.failure, "the disk run fails as the memory run does");
  if (failure) return;
  Require(diskConsole == console, "the disk run prints the lines of the memory run");
  Require(ReadFile(directory + "/9bit.tmp") == memory.colourCodes, "9bit.tmp as in memory");
  Require(ReadFile(directory + "/bmp.pal") == memory.palette, "bmp.pal as in memory");
  Require(ReadFile(directory + "/rawblks.tmp") == memory.rawTiles, "rawblks.tmp as in memory");
  Require(ReadFile(directory + "/bmp.set") == memory.tileSet, "bmp.set as in memory");
  Require(ReadFile(directory + "/bmp.map") == memory.map, "bmp.map as in memory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pcebg::Reduction reduction = ReductionToFuzz();
  static const pcebg::LayoutOptions options = LayoutToFuzz(reduction);
  static const SignatureTest format = FormatToFuzz();
  // -1 keeps an input of another format out of the corpus.
  if (format != nullptr && !format(data, size)) return -1;
  std::vector<uint8_t> repaired;
  if (format == pcebg::IsPngSignature) {
    repaired = WithChunkChecksums(data, size);
    data = repaired.data();
  }
  const MemoryRun run = pcebg::ConvertInMemory(data, size, reduction, options);
  const std::string& console = run.console;
  Require(run.failure.failure != pcebg::Failure::kCry, "no palette search fails (\"cry\")");
  if (!run.failure) CheckRules(run, console, reduction);
  // Inputs that are no picture stop before any file is written: they need no run on the disk.
  if (!run.failure || run.failure.step > pcebg::kStepOpenStage1) {
    CompareWithDiskRun(data, size, reduction, options, run, console);
  }
  return 0;
}
