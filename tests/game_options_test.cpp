// The options for a game's VRAM: --blank-tile and --colour-zero, run through the real binary and
// read back from the files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace pcebg::test {
namespace {

uint16_t WordAt(const std::vector<uint8_t>& bytes, size_t word) {
  return static_cast<uint16_t>(bytes[2 * word] | (bytes[2 * word + 1] << 8));
}

struct BlankCase {
  std::string name;
  bool pictureHasBlankCell;
  std::vector<std::string> options;
  int32_t extraTiles;      // the tiles --blank-tile adds to the set
  bool fillNamesTheBlank;  // else the fill is --map-fill's word
};

class BlankTileTest : public ::testing::TestWithParam<BlankCase> {};

TEST_P(BlankTileTest, the_set_holds_a_tile_of_colour_zero_that_the_fill_cells_name) {
  const BlankCase& c = GetParam();
  TempDir dir;
  RgbPicture picture = NoisePicture(7);
  if (c.pictureHasBlankCell) {
    // Cell (3, 5) in colour 0, which every cell of noise lacks.
    for (int32_t y = 0; y < 8; ++y) {
      for (int32_t x = 0; x < 8; ++x) picture.At(40 + x, 24 + y) = {0, 0, 0};
    }
    for (int32_t x = 0; x < 64; ++x) picture.At(x, 100) = {0, 0, 0};
  }
  WriteFileBytes(dir / "p.bmp", EncodeBmp(picture));
  std::vector<std::string> options = {"--map-width", "64", "--tile-base", "512"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  const PictureRun plain = ConvertPicture(dir / "p.bmp", options);
  std::vector<std::string> blank = options;
  blank.push_back("--blank-tile");
  const PictureRun run = ConvertPicture(dir / "p.bmp", blank);
  ASSERT_EQ(run.run.status, 0) << run.run.errors;
  const size_t plainTiles = plain.files.tileSet.size() / 32;
  const size_t tiles = run.files.tileSet.size() / 32;
  ASSERT_EQ(tiles, plainTiles + static_cast<size_t>(c.extraTiles));
  // The first tiles are the plain run's, in its order.
  EXPECT_TRUE(std::equal(plain.files.tileSet.begin(), plain.files.tileSet.end(),
                         run.files.tileSet.begin()));
  // Exactly one tile of index 0 only.
  size_t blankTile = tiles;
  for (size_t t = 0; t < tiles; ++t) {
    const auto first = run.files.tileSet.begin() + static_cast<std::ptrdiff_t>(32 * t);
    if (std::all_of(first, first + 32, [](uint8_t b) { return b == 0; })) {
      EXPECT_EQ(blankTile, tiles) << "a second blank tile";
      blankTile = t;
    }
  }
  ASSERT_LT(blankTile, tiles);
  // The picture's own cells are the plain run's; the fill cells name the blank tile.
  for (size_t row = 0; row < 28; ++row) {
    for (size_t column = 0; column < 64; ++column) {
      const size_t cell = 64 * row + column;
      const uint16_t want = column < 44           ? WordAt(plain.files.map, cell)
                            : c.fillNamesTheBlank ? static_cast<uint16_t>(512 + blankTile)
                                                  : uint16_t{0x1234};
      ASSERT_EQ(WordAt(run.files.map, cell), want) << row << ", " << column;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlankTileTest,
    ::testing::Values(
        BlankCase{"appended_when_the_picture_has_none", false, {}, 1, true},
        BlankCase{"the_pictures_own_when_it_has_one", true, {"--colour-zero", "000000"}, 0, true},
        BlankCase{"map_fill_keeps_its_word", false, {"--map-fill", "0x1234"}, 1, false}),
    [](const ::testing::TestParamInfo<BlankCase>& info) { return info.param.name; });

// --colour-zero: entry 0 of every palette is the console colour nearest the one named, and every
// pixel of that colour shows it, in the default run and the quality modes; the background line
// names it. --indexed keeps the picture's own colour 0.
TEST(ColourZeroTest, colour_zero_of_every_palette_is_the_nearest_console_colour) {
  TempDir dir;
  RgbPicture picture = PhotoLikePicture(5);
  for (int32_t y = 0; y < 40; ++y) {
    for (int32_t x = 0; x < 32; ++x) picture.At(x, y) = {0, 0, 0};
  }
  WriteFileBytes(dir / "p.bmp", EncodeBmp(picture));
  for (const char* mode : {"", "--quality", "--dither", "--dither=ordered"}) {
    std::vector<std::string> options = {"--colour-zero", "0A0502"};
    if (*mode != '\0') options.emplace_back(mode);
    const PictureRun run = ConvertPicture(dir / "p.bmp", options);
    ASSERT_EQ(run.run.status, 0) << mode << ": " << run.run.errors;
    for (size_t p = 0; p < run.files.palette.size() / 32; ++p) {
      EXPECT_EQ(WordAt(run.files.palette, 16 * p), 0) << mode << ", palette " << p;
    }
    EXPECT_EQ(Lines(run.run.output).front().substr(0, 3), " 0 ") << mode;
    std::string problem;
    const auto shown = DecodePicture(run.files.palette, run.files.tileSet, run.files.map, problem);
    ASSERT_TRUE(shown) << problem;
    for (int32_t y = 0; y < 40; ++y) {
      for (int32_t x = 0; x < 32; ++x) {
        ASSERT_EQ((*shown)[static_cast<size_t>(352 * y + x)], 0)
            << mode << " at " << x << ", " << y;
      }
    }
  }
  EXPECT_EQ(Lines(ConvertPicture(dir / "p.bmp", {"--colour-zero", "0A0502"}).run.output).front(),
            " 0   1280 ");
  EXPECT_EQ(RunPcebg({"--no-window", "--indexed", "--colour-zero", "000000", dir / "p.bmp"},
                     At(dir.path()))
                .status,
            2);
}

}  // namespace
}  // namespace pcebg::test
