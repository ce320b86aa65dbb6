// Whole runs of the real binary on generated pictures, decoded back into pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "test_support.h"

namespace pcebg::test {
namespace {

struct RoundTripCase {
  const char* name;
  std::function<RgbPicture()> make;
  bool keepsEveryColour;  // every Region has at most 15 colours besides the background
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

std::string CellOf(size_t pixel) {
  const int32_t x = static_cast<int32_t>(pixel) % kPictureWidth;
  const int32_t y = static_cast<int32_t>(pixel) / kPictureWidth;
  return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, decoded_picture_shows_the_colour_the_reduction_chose) {
  const RoundTripCase& c = GetParam();
  const RgbPicture picture = c.make();
  TempDir dir;
  WriteFileBytes(dir / "picture.bmp", EncodeBmp(picture));
  const BinaryRun run = RunPcebg({"picture.bmp"}, At(dir.path()));
  ASSERT_EQ(run.status, 0) << run.output << run.errors;

  const std::vector<ColourCode> rounded = RoundedColourCodes(picture);
  const ReferenceConversion reference = ReferenceConvert(rounded);
  const RunFiles files = ReadRunFiles(dir.path());

  // The console: the background line and one palette size line per Region.
  const std::vector<std::string> lines = Lines(run.output);
  ASSERT_EQ(lines.size(), 1u + kRegionCount);
  std::string background = " ";
  background += std::to_string(reference.background);
  background += "   ";
  background += std::to_string(reference.backgroundCount);
  background += ' ';
  EXPECT_EQ(lines[0], background);
  for (int32_t p = 0; p < kRegionCount; ++p) {
    EXPECT_EQ(lines[static_cast<size_t>(1 + p)],
              "colors  " + std::to_string(reference.listLengths[static_cast<size_t>(p)]) + " ")
        << "Region " << p;
  }

  // The working files: one ColourCode per pixel, one tile record per map cell.
  ASSERT_EQ(files.colourCodes.size(), static_cast<size_t>(kColourCodeFileBytes));
  ASSERT_EQ(files.rawTiles.size(), static_cast<size_t>(kRawTileFileBytes));
  for (size_t i = 0; i < rounded.size(); ++i) {
    ASSERT_EQ(files.colourCodes[2 * i] | (files.colourCodes[2 * i + 1] << 8), rounded[i])
        << CellOf(i);
  }

  // Every palette entry, including those a short palette carries over from earlier Regions.
  for (int32_t p = 0; p < kRegionCount; ++p) {
    for (int32_t e = 0; e < kPaletteEntries; ++e) {
      const size_t at = static_cast<size_t>(32 * p + 2 * e);
      EXPECT_EQ(ColourCodeOfHardwareColour(
                    static_cast<uint16_t>(files.palette[at] | (files.palette[at + 1] << 8))),
                reference.palettes[static_cast<size_t>(p)][static_cast<size_t>(e)])
          << "palette " << p << " entry " << e;
    }
  }

  // The picture as the console would show it.
  std::string problem;
  const auto decoded = DecodePicture(files.palette, files.tileSet, files.map, problem);
  ASSERT_TRUE(decoded.has_value()) << problem;
  const std::vector<uint8_t> indices = RawTileIndices(files.rawTiles);
  int32_t wrong = 0;
  for (size_t i = 0; i < decoded->size(); ++i) {
    // The index in "rawblks.tmp" names the palette entry that shows the pixel's colour.
    const int32_t x = static_cast<int32_t>(i) % kPictureWidth;
    const int32_t y = static_cast<int32_t>(i) / kPictureWidth;
    const int32_t p = kRegionColumns * (y / kRegionHeight) + x / kRegionWidth;
    const size_t entry = static_cast<size_t>(32 * p + 2 * indices[i]);
    const ColourCode named = ColourCodeOfHardwareColour(
        static_cast<uint16_t>(files.palette[entry] | (files.palette[entry + 1] << 8)));
    if (named != reference.shown[i] && wrong++ < 5) {
      ADD_FAILURE() << CellOf(i) << " has index " << int{indices[i]} << ", naming " << named;
    }
    if ((*decoded)[i] != reference.shown[i]) {
      if (wrong++ < 5) {
        ADD_FAILURE() << CellOf(i) << " shows " << (*decoded)[i] << ", expected "
                      << reference.shown[i];
      }
    }
    if (c.keepsEveryColour && (*decoded)[i] != rounded[i] && wrong++ < 5) {
      ADD_FAILURE() << CellOf(i) << " lost its colour " << rounded[i];
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels that differ";

  // The tile set holds each distinct record once, in first-occurrence order.
  std::set<std::array<uint8_t, kTileRecordBytes>> distinct;
  const size_t tiles = files.tileSet.size() / kTileRecordBytes;
  for (size_t t = 0; t < tiles; ++t) {
    std::array<uint8_t, kTileRecordBytes> record;
    std::copy_n(files.tileSet.begin() + 32 * t, record.size(), record.begin());
    distinct.insert(record);
  }
  EXPECT_EQ(distinct.size(), tiles);
  int32_t nextNew = 0;
  for (int32_t cell = 0; cell < kMapCells; ++cell) {
    const int32_t t = (files.map[2 * cell] | (files.map[2 * cell + 1] << 8)) & 0xFFF;
    ASSERT_LE(t - kFirstCharacter, nextNew) << "map cell " << cell << " skips ahead";
    if (t - kFirstCharacter == nextNew) ++nextNew;
  }
  EXPECT_EQ(static_cast<size_t>(nextNew), tiles);
}

INSTANTIATE_TEST_SUITE_P(
    pictures, RoundTripTest,
    ::testing::Values(RoundTripCase{"photo", [] { return PhotoLikePicture(11); }, false},
                      RoundTripCase{"noise", [] { return NoisePicture(3); }, false},
                      RoundTripCase{"few_colours", [] { return FewColoursPicture(5, 15); }, true},
                      RoundTripCase{"distinct_tiles", DistinctTilesPicture, true},
                      RoundTripCase{"flat",
                                    [] {
                                      return FlatPicture({40, 200, 90});
                                    },
                                    false}),
    test::CaseName());

// A Region with more than 16 colours merges down to exactly 16; one with at most 15 besides the
// background keeps them all.
TEST(RoundTripTest, palette_sizes_follow_the_colours_of_each_region) {
  RgbPicture picture = FewColoursPicture(8, 3);
  // Region 5 gets 16 colours besides the background: one merge.
  int32_t n = 0;
  for (int32_t y = 56; y < 112; ++y) {
    for (int32_t x = 88; x < 176; ++x) {
      const int32_t k = (n++ / 7) % 17;
      picture.At(x, y) = k == 16
                             ? std::array<uint8_t, 3>{0, 0, 0}
                             : std::array<uint8_t, 3>{static_cast<uint8_t>(32 * (k & 7)),
                                                      static_cast<uint8_t>(k < 8 ? 224 : 96), 128};
    }
  }
  TempDir dir;
  WriteFileBytes(dir / "p.bmp", EncodeBmp(picture));
  const BinaryRun run = RunPcebg({"p.bmp"}, At(dir.path()));
  ASSERT_EQ(run.status, 0);
  const auto lines = Lines(run.output);
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[1 + 5], "colors  16 ");
  EXPECT_EQ(lines[1 + 0], "colors  4 ");
}

}  // namespace
}  // namespace pcebg::test
