// Tests of --indexed: a picture drawn with 16 palettes of its own comes out with exactly its
// palettes, entries and cells, as a decoder of the test's own reads the files; a cell that mixes
// palettes, and a picture without a palette, are refused before any file is written.
#include "quality/indexed_reduction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "run/command_line.h"
#include "run/console.h"
#include "run/pass_sequence.h"
#include "test_support.h"

namespace pcebg {
namespace {

using test::ConvertPicture;
using test::ExpectSameFiles;
using test::FilesOf;
using test::Lines;
using test::ListDirectory;
using test::PictureRun;
using test::RunPcebg;
using test::TempDir;
using test::WriteFileBytes;

using Bytes = std::vector<uint8_t>;
using Table = std::vector<RgbColour>;

// ---- The picture: 16 palettes of console colours, each cell drawn from one of them. ----

struct IndexedPicture {
  Bytes indices = Bytes(size_t{kPicturePixels});  // top row first
  Table table;
  std::array<uint8_t, kMapCells> cellPalette{};  // what each map word must name
};

RgbColour Shown(int32_t r, int32_t g, int32_t b) {
  return {uint8_t(DisplayedValue(r)), uint8_t(DisplayedValue(g)), uint8_t(DisplayedValue(b))};
}

// Palette p, entry e: a colour of its own for each of the 256 indices, entry 0 of palettes 1-15
// included (the hardware shows colour 0 of palette 0 there all the same).
Table SixteenPalettes() {
  Table table;
  for (int32_t i = 0; i < kMaxPaletteColours; ++i) {
    const int32_t p = i / 16;
    const int32_t e = i % 16;
    table.push_back(Shown((p + e) % 8, (3 * p + e / 2) % 8, (5 * e + p / 2) % 8));
  }
  return table;
}

// Cells take palettes in an order that crosses the Regions; every fifth cell of every third row
// is drawn in entry 0 alone (of the palette of the cell's column), some cells repeat a pattern.
IndexedPicture MakeIndexedPicture() {
  IndexedPicture picture;
  picture.table = SixteenPalettes();
  for (int32_t r = 0; r < kMapRows; ++r) {
    for (int32_t c = 0; c < kMapColumns; ++c) {
      const auto cell = size_t(r * kMapColumns + c);
      const int32_t p = (r * 5 + c * 7 + r * c) % 16;
      const bool blank = r % 3 == 0 && c % 5 == 0;
      const bool repeated = c % 4 == 1;
      picture.cellPalette[cell] = uint8_t(blank ? c % 16 : p);
      for (int32_t y = 0; y < kTileSize; ++y) {
        for (int32_t x = 0; x < kTileSize; ++x) {
          int32_t e = repeated ? (x + 2 * y) % 16 : (x * y + r * 3 + c + x / 3) % 16;
          if (blank) e = 0;
          const int32_t palette = blank ? c % 16 : (e == 0 && (x + y) % 2 == 0 ? 0 : p);
          picture.indices[size_t((8 * r + y) * kPictureWidth + 8 * c + x)] =
              uint8_t(16 * palette + e);
        }
      }
    }
  }
  return picture;
}

// The colour code of a table colour at its nearest levels.
ColourCode CodeOf(const RgbColour& c) {
  return MakeColourCode(NearestLevel(c[0]), NearestLevel(c[1]), NearestLevel(c[2]));
}

uint16_t Word(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// The entry of pixel (px, py) of a 32-byte tile.
int32_t TileEntry(const uint8_t* tile, int32_t px, int32_t py) {
  const int32_t bit = 7 - px;
  return ((tile[2 * py] >> bit) & 1) | ((tile[2 * py + 1] >> bit) & 1) << 1 |
         ((tile[16 + 2 * py] >> bit) & 1) << 2 | ((tile[17 + 2 * py] >> bit) & 1) << 3;
}

// Holds the five files and the console lines of a run against what the indices say.
void ExpectTheIndicesExactly(const IndexedPicture& picture, const PictureRun& result) {
  ASSERT_EQ(result.run.status, 0) << result.run.output;
  const test::RunFiles& files = result.files;
  // bmp.pal: every entry the table's colour, entry 0 of every palette colour 0 of palette 0.
  ASSERT_EQ(files.palette.size(), size_t{kPaletteFileBytes});
  for (int32_t i = 0; i < kMaxPaletteColours; ++i) {
    const RgbColour& colour = picture.table[size_t(i % 16 == 0 ? 0 : i)];
    EXPECT_EQ(Word(files.palette, size_t(2 * i)), MakeHardwareColour(CodeOf(colour)))
        << "palette " << i / 16 << " entry " << i % 16;
  }
  // bmp.map and bmp.set: each cell names its palette and a tile of exactly its entries; the tiles
  // are the distinct patterns in the order of their first cells.
  ASSERT_EQ(files.map.size(), size_t{kMapFileBytes});
  ASSERT_EQ(files.tileSet.size() % kTileRecordBytes, 0u);
  const int32_t tiles = int32_t(files.tileSet.size() / kTileRecordBytes);
  std::map<std::vector<int32_t>, int32_t> seen;
  for (int32_t cell = 0; cell < kMapCells; ++cell) {
    const int32_t r = cell / kMapColumns;
    const int32_t c = cell % kMapColumns;
    std::vector<int32_t> entries;
    for (int32_t y = 0; y < kTileSize; ++y) {
      for (int32_t x = 0; x < kTileSize; ++x) {
        entries.push_back(picture.indices[size_t((8 * r + y) * kPictureWidth + 8 * c + x)] % 16);
      }
    }
    const auto [known, added] = seen.emplace(entries, int32_t(seen.size()));
    const uint16_t word = Word(files.map, size_t(2 * cell));
    EXPECT_EQ(word, 4096 * picture.cellPalette[size_t(cell)] + kFirstCharacter + known->second)
        << "map cell (" << r << ", " << c << ")";
    const int32_t t = (word & 0xFFF) - kFirstCharacter;
    ASSERT_TRUE(t >= 0 && t < tiles) << "map cell (" << r << ", " << c << ")";
    for (int32_t j = 0; j < kTileSize * kTileSize; ++j) {
      ASSERT_EQ(TileEntry(files.tileSet.data() + kTileRecordBytes * t, j % 8, j / 8),
                entries[size_t(j)])
          << "map cell (" << r << ", " << c << ") pixel " << j;
    }
  }
  EXPECT_EQ(tiles, int32_t(seen.size()));
  // rawblks.tmp keeps its layout: the entries of the 1232 cells, Region by Region.
  const std::vector<uint8_t> raw = test::RawTileIndices(files.rawTiles);
  for (size_t i = 0; i < raw.size(); ++i) {
    ASSERT_EQ(raw[i], picture.indices[i] % 16)
        << "pixel " << i % kPictureWidth << ", " << i / kPictureWidth;
  }
  // The console lines: colour 0 and the pixels of entry 0, then the entries each palette uses.
  int32_t entryZero = 0;
  std::array<std::set<int32_t>, 16> used;
  for (const uint8_t index : picture.indices) {
    if (index % 16 == 0) ++entryZero;
    used[index / 16].insert(index % 16 == 0 ? 0 : index);
  }
  std::vector<std::string> expected = {FormatNumber(CodeOf(picture.table[0])) + " " +
                                       FormatNumber(entryZero)};
  for (const auto& entries : used) {
    const int32_t size = int32_t(entries.size()) + (entries.count(0) == 0 ? 1 : 0);
    expected.push_back("colors " + FormatNumber(size));
  }
  EXPECT_EQ(Lines(result.run.output), expected);
}

// ---- Tests ----

TEST(IndexedReductionTest, sixteen_palettes_come_out_exactly_as_the_indices_say) {
  const IndexedPicture picture = MakeIndexedPicture();
  TempDir dir;
  const Bytes bmp = test::EncodeIndexedBmp(picture.indices, picture.table);
  WriteFileBytes(dir / "art.bmp", bmp);
  const PictureRun run = ConvertPicture(dir / "art.bmp", {"--indexed"});
  ExpectTheIndicesExactly(picture, run);
  // Every colour is a console colour; only entry 0 of palettes 1-15 is not shown as drawn.
  EXPECT_EQ(run.run.errors.find("not console colours"), std::string::npos) << run.run.errors;
  EXPECT_NE(run.run.errors.find("show colour 0 of palette 0"), std::string::npos) << run.run.errors;
  // The working file of the pixels is the default run's.
  EXPECT_EQ(run.files.colourCodes, ConvertPicture(dir / "art.bmp").files.colourCodes);
  // The run in memory gives the same bytes.
  const MemoryRun memory = ConvertInMemory(bmp.data(), bmp.size(), Reduction::kIndexed);
  ASSERT_FALSE(memory.failure) << MessageOf(memory.failure);
  ExpectSameFiles(FilesOf(memory), run.files);
}

TEST(IndexedReductionTest, other_colours_go_to_their_nearest_levels_with_a_note) {
  IndexedPicture picture = MakeIndexedPicture();
  picture.table[17] = {100, 20, 250};  // levels 3 (109), 1 (36) and 7 (255)
  picture.table[0] = {0, 0, 0};
  TempDir dir;
  WriteFileBytes(dir / "art.bmp", test::EncodeIndexedBmp(picture.indices, picture.table));
  const PictureRun run = ConvertPicture(dir / "art.bmp", {"--indexed"});
  ExpectTheIndicesExactly(picture, run);
  EXPECT_EQ(Word(run.files.palette, 2 * 17), MakeHardwareColour(MakeColourCode(3, 1, 7)));
  EXPECT_NE(run.run.errors.find("1 colours are not console colours"), std::string::npos)
      << run.run.errors;
  EXPECT_NE(run.run.errors.find("index 17 (100, 20, 250), shows as (109, 36, 255)"),
            std::string::npos)
      << run.run.errors;
}

TEST(IndexedReductionTest, four_bit_picture_is_palette_zero) {
  IndexedPicture picture = MakeIndexedPicture();
  for (uint8_t& index : picture.indices) index %= 16;
  picture.cellPalette.fill(0);
  picture.table.resize(16);
  TempDir dir;
  WriteFileBytes(dir / "art.bmp", test::EncodeIndexedBmp(picture.indices, picture.table, 4));
  const PictureRun run = ConvertPicture(dir / "art.bmp", {"--indexed"});
  // Palettes 1-15 lie past the table: every entry of them is colour 0.
  picture.table.resize(kMaxPaletteColours, picture.table[0]);
  ExpectTheIndicesExactly(picture, run);
  EXPECT_EQ(run.run.errors, "");
}

struct Refusal {
  const char* name;
  std::function<Bytes()> make;
  std::string message;
};

const Refusal kRefusals[] = {
    {"CellMixingTwoPalettes",
     [] {
       IndexedPicture picture = MakeIndexedPicture();
       // Cell (1, 2), at x 16, y 8, is palette 5; one pixel of palette 3 entry 5 spoils it.
       picture.indices[size_t(13 * kPictureWidth + 21)] = 16 * 3 + 5;
       return test::EncodeIndexedBmp(picture.indices, picture.table);
     },
     "the cell at x 16, y 8 mixes palettes 3 and 5"},
    {"TrueColourPicture", [] { return test::EncodeBmp(test::PhotoLikePicture(3)); },
     "no palette for --indexed"},
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class RefusedIndexed : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedIndexed, StopsWithItsMessageAndWritesNothing) {
  TempDir dir;
  WriteFileBytes(dir / "art.bmp", GetParam().make());
  const test::BinaryRun run = RunPcebg({"--indexed", "art.bmp"}, test::At(dir.path()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Lines(run.output),
            (std::vector<std::string>{"", "Bad picture: " + GetParam().message +
                                              " in module PCEBG    at address 0003:0001"}));
  EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::string>{"art.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Pictures, RefusedIndexed, testing::ValuesIn(kRefusals), test::CaseName());

// Without --indexed: art drawn in console colours that fits the palettes (each Region at most 15
// colours besides one colour shared by all) keeps every pixel's colour under --quality.
TEST(IndexedReductionTest, quality_keeps_console_colours_that_fit_the_palettes) {
  test::RgbPicture art;
  std::vector<ColourCode> codes(size_t{kPicturePixels});
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const int32_t region = kRegionColumns * (y / kRegionHeight) + x / kRegionWidth;
      const int32_t k = (x / 3 + y / 2 + x * y % 7) % 16;  // 0: the shared colour
      const ColourCode code = k == 0 ? MakeColourCode(0, 0, 1)
                                     : MakeColourCode((region + k) % 8, (region * 3 + k / 2) % 8,
                                                      (k + region / 2) % 8 | 1);
      codes[size_t(y * kPictureWidth + x)] = code;
      art.At(x, y) = Shown(RedLevel(code), GreenLevel(code), BlueLevel(code));
    }
  }
  TempDir dir;
  WriteFileBytes(dir / "art.bmp", test::EncodeBmp(art));
  const PictureRun run = ConvertPicture(dir / "art.bmp", {"--quality"});
  ASSERT_EQ(run.run.status, 0) << run.run.output;
  std::string problem;
  const auto shown =
      test::DecodePicture(run.files.palette, run.files.tileSet, run.files.map, problem);
  ASSERT_TRUE(shown) << problem;
  int32_t differ = 0;
  for (size_t i = 0; i < codes.size(); ++i) differ += (*shown)[i] != codes[i] ? 1 : 0;
  EXPECT_EQ(differ, 0) << "pixels shown in another colour";
}

TEST(IndexedReductionTest, indexed_wins_over_quality_and_dither_in_any_order) {
  for (const std::vector<const char*>& argv :
       {std::vector<const char*>{"pcebg", "--indexed", "--dither", "a.bmp"},
        std::vector<const char*>{"pcebg", "--dither", "--indexed", "a.bmp"},
        std::vector<const char*>{"pcebg", "--quality", "--indexed", "--quality", "a.bmp"}}) {
    RunOptions options;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(int(argv.size()), argv.data(), options, error)) << error;
    EXPECT_EQ(options.reduction, Reduction::kIndexed) << argv[1] << " " << argv[2];
    EXPECT_EQ(options.commandTail, "a.bmp");
  }
}

TEST(IndexedReductionTest, nearest_level_is_that_of_the_nearest_shown_value) {
  for (int32_t v = 0; v < 256; ++v) {
    int32_t best = 0;
    for (int32_t level = 1; level < 8; ++level) {
      if (std::abs(DisplayedValue(level) - v) < std::abs(DisplayedValue(best) - v)) best = level;
    }
    EXPECT_EQ(NearestLevel(v), best) << v;
  }
}

}  // namespace
}  // namespace pcebg
