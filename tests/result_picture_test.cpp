// The result decoder and the result window's views, in memory: the decoder against the tests'
// own decoder of the three files, the refusals of files that do not fit together, another
// layout, and the views against the picture they must show.
#include "results/result_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "preview/result_views.h"
#include "run/pass_sequence.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The three files, their decoding and the loaded source all stem from one BMP, so a test can
// compare any of them pixel by pixel.
struct Converted {
  ResultFiles files;
  ResultPicture result;
  Picture original;
};

// Runs the conversion in memory, then feeds its three outputs straight to DecodeResults with the
// default layout. The checks are EXPECT because gtest's ASSERT macros need a function returning
// void. After a failure the function therefore still returns, with whatever was filled in so far.
Converted Convert(const RgbPicture& rgb, Reduction reduction = Reduction::kDefault) {
  const Bytes bmp = EncodeBmp(rgb);
  const MemoryRun run = ConvertInMemory(bmp.data(), bmp.size(), reduction);
  EXPECT_FALSE(run.failure) << MessageOf(run.failure);
  Converted converted;
  converted.files = {run.palette, run.tileSet, run.map};
  const RunFailure failure = DecodeResults(converted.files, ResultLayout{}, converted.result);
  EXPECT_FALSE(failure) << MessageOf(failure);
  EXPECT_FALSE(LoadPictureFromBytes(bmp.data(), bmp.size(), converted.original));
  return converted;
}

// Gives the opaque 0xAARRGGBB value for a ColourCode. Each level from 0 to 7 is stretched to 0 to
// 255 with truncating division: 7 gives 255, 4 gives 1020 / 7 = 145. A rounding change in the
// views would show up as mismatches against this.
uint32_t Shown(ColourCode code) {
  return 0xFF000000u | (static_cast<uint32_t>(RedLevel(code) * 255 / 7) << 16) |
         (static_cast<uint32_t>(GreenLevel(code) * 255 / 7) << 8) |
         static_cast<uint32_t>(BlueLevel(code) * 255 / 7);
}

struct DecodeCase {
  const char* name;
  std::function<RgbPicture()> picture;
  Reduction reduction;
};
// gtest finds this overload by argument-dependent lookup and prints the case's name instead of its
// raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class ResultPictureTest : public ::testing::TestWithParam<DecodeCase> {};

// Decodes the same files twice, by DecodeResults inside Convert and by the tests' DecodePicture,
// and wants identical ColourCodes. The sizes are asserted first because the loop below indexes
// both the codes and the RGB bytes.
TEST_P(ResultPictureTest, decodes_what_the_tests_decoder_decodes) {
  const Converted c = Convert(GetParam().picture(), GetParam().reduction);
  std::string problem;
  const auto codes = DecodePicture(c.files.palette, c.files.tileSet, c.files.map, problem);
  ASSERT_TRUE(codes) << problem;
  ASSERT_EQ(c.result.width, kPictureWidth);
  ASSERT_EQ(c.result.height, kPictureHeight);
  EXPECT_EQ(c.result.pixels, *codes);
  // A tile takes 32 bytes of the set, so the count follows from the file's size.
  EXPECT_EQ(c.result.tileCount, static_cast<int32_t>(c.files.tileSet.size()) / 32);
  const Bytes rgb = ShownRgb(c.result);
  ASSERT_EQ(rgb.size(), static_cast<size_t>(kPicturePixels) * 3);
  // Counting differences and checking once keeps a wrong decode to one failure message instead of
  // one for each pixel.
  int32_t mismatches = 0;
  for (size_t i = 0; i < codes->size(); ++i) {
    const ColourCode code = (*codes)[i];
    const Bytes want = {static_cast<uint8_t>(RedLevel(code) * 255 / 7),
                        static_cast<uint8_t>(GreenLevel(code) * 255 / 7),
                        static_cast<uint8_t>(BlueLevel(code) * 255 / 7)};
    if (!std::equal(want.begin(), want.end(), rgb.begin() + static_cast<long>(3 * i))) {
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // A default run gives each cell the palette of its Region.
  if (GetParam().reduction == Reduction::kDefault) {
    // The size must be asserted before std::equal, which takes no end for its second range and
    // would read past kRegionPalettes if cellPalettes were longer.
    ASSERT_EQ(c.result.cellPalettes.size(), static_cast<size_t>(kMapCells));
    EXPECT_TRUE(std::equal(c.result.cellPalettes.begin(), c.result.cellPalettes.end(),
                           kRegionPalettes.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    pictures, ResultPictureTest,
    ::testing::Values(
        DecodeCase{"photo", [] { return PhotoLikePicture(4); }, Reduction::kDefault},
        DecodeCase{"distinct_tiles", DistinctTilesPicture, Reduction::kDefault},
        DecodeCase{"few_colours", [] { return FewColoursPicture(3, 6); }, Reduction::kDefault},
        DecodeCase{"photo_dither", [] { return PhotoLikePicture(5); }, Reduction::kDither}),
    test::CaseName());

// Writes a 16-bit value low byte first. The position counts words, not bytes: word 137 fills bytes
// 274 and 275. There is no range check, so the vector must already be large enough.
void SetWord(Bytes& bytes, size_t word, uint16_t value) {
  bytes[2 * word] = static_cast<uint8_t>(value);
  bytes[2 * word + 1] = static_cast<uint8_t>(value >> 8);
}

// One way to spoil a good set of files, with the exact message expected. The file number is 1 for
// the palette, 2 for the tile set and 3 for the map.
struct RefusalCase {
  const char* name;
  std::function<void(ResultFiles&)> damage;
  std::string message;
  int32_t file;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class ResultRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ResultRefusalTest, refuses_files_that_do_not_fit_together) {
  // Static, so the cases run in one process share a single conversion. Each case must damage its
  // own copy of the files, never this one.
  static const Converted c = Convert(PhotoLikePicture(8));
  const int32_t tiles = c.result.tileCount;
  ResultFiles files = c.files;
  GetParam().damage(files);
  ResultPicture picture;
  const RunFailure failure = DecodeResults(files, ResultLayout{}, picture);
  // LAST stands for the last character of the set, NEXT for the one after it, BYTES for the size
  // of the set and one byte.
  std::string message = GetParam().message;
  // The tile count is known only after the conversion, so the messages carry placeholders. With
  // 100 tiles, LAST becomes 355, NEXT 356 and BYTES 3201. Only the first occurrence of a name is
  // replaced, so a message may use each name once.
  for (const auto& [name, value] :
       {std::pair{std::string("LAST"), 255 + tiles}, std::pair{std::string("NEXT"), 256 + tiles},
        std::pair{std::string("BYTES"), 32 * tiles + 1}}) {
    const size_t at = message.find(name);
    if (at != std::string::npos) message.replace(at, name.size(), std::to_string(value));
  }
  EXPECT_EQ(MessageOf(failure), message);
  EXPECT_EQ(failure.file, GetParam().file);
}

// The sizes sit right at the limits. 122880 bytes are 3840 tiles, which fill characters 256 to
// 4095 of a 12-bit number; 122912 is one whole tile more. A map of 2462 bytes lacks one word of
// its 44 x 28. With an empty set the map's words name missing characters too, yet the size is what
// must be reported. The word 0xF0FF holds palette 15, which is valid, so character 255 is its only
// error.
INSTANTIATE_TEST_SUITE_P(
    cases, ResultRefusalTest,
    ::testing::Values(
        RefusalCase{"tile_past_the_set",
                    [](ResultFiles& f) {
                      // Tile 0 is character 256, so this is the first number after the set's last
                      // tile.
                      const auto next = static_cast<uint16_t>(256 + f.tileSet.size() / 32);
                      // The map has 44 words a row, so this is row 3, column 5. The top four bits
                      // hold palette 2, a valid one, which leaves the character as the sole reason
                      // to refuse.
                      SetWord(f.map, 44 * 3 + 5, static_cast<uint16_t>(0x2000 | next));
                    },
                    "Bad results: map row 3 column 5 names character NEXT, not one of bmp.set's "
                    "characters 256 to LAST",
                    3},
        RefusalCase{"character_below_the_tiles",
                    [](ResultFiles& f) { SetWord(f.map, 44 * 27 + 43, 0xF0FF); },
                    "Bad results: map row 27 column 43 names character 255, not one of bmp.set's "
                    "characters 256 to LAST",
                    3},
        RefusalCase{"palette_short", [](ResultFiles& f) { f.palette.pop_back(); },
                    "Bad results: bmp.pal is 511 bytes, not 512", 1},
        RefusalCase{"palette_long", [](ResultFiles& f) { f.palette.resize(544); },
                    "Bad results: bmp.pal is 544 bytes, not 512", 1},
        RefusalCase{"map_short", [](ResultFiles& f) { f.map.resize(2462); },
                    "Bad results: bmp.map is 2462 bytes, not 2464", 3},
        RefusalCase{"tile_set_empty", [](ResultFiles& f) { f.tileSet.clear(); },
                    "Bad results: bmp.set is 0 bytes, not a multiple of 32 from 32 to 122880", 2},
        RefusalCase{"tile_set_not_whole_tiles", [](ResultFiles& f) { f.tileSet.push_back(0); },
                    "Bad results: bmp.set is BYTES bytes, not a multiple of 32 from 32 to 122880",
                    2},
        RefusalCase{
            "tile_set_past_the_character_numbers", [](ResultFiles& f) { f.tileSet.resize(122912); },
            "Bad results: bmp.set is 122912 bytes, not a multiple of 32 from 32 to 122880", 2}),
    test::CaseName());

// Uses values unlike the default layout's throughout, so a decoder with a built-in tile base, map
// width or palette number would fail here.
TEST(ResultLayoutTest, another_layout_reads_its_map_words_so) {
  // Two 8 x 8 cells in a BAT 64 words wide, tiles from character 0, palettes 4 and 5 in the file.
  ResultLayout layout;
  layout.tileBase = 0;
  // One row of cells still needs 64 words, 128 bytes of map, though the picture covers just two of
  // them.
  layout.mapWidth = 64;
  layout.firstPalette = 4;
  layout.paletteCount = 2;
  layout.width = 16;
  layout.height = 8;
  ResultFiles files;
  files.palette.assign(64, 0);
  SetWord(files.palette, 0, 0x1FF);       // palette 4 entry 0: white, shown for every index 0
  SetWord(files.palette, 16 + 0, 0x038);  // palette 5 entry 0: red, never shown
  SetWord(files.palette, 16 + 3, 0x007);  // palette 5 entry 3: blue
  // Two blank tiles of 32 bytes. Tile 0 stays blank, so the first cell has index 0 everywhere.
  files.tileSet.assign(64, 0);
  // Bit 7 is the leftmost pixel. Bytes 0 and 1 hold row 0 of planes 0 and 1, so setting it in both
  // gives index 1 + 2 = 3.
  files.tileSet[32 + 0] = 0x80;  // tile 1: pixel (0, 0) index 3, planes 0 and 1
  files.tileSet[32 + 1] = 0x80;
  // A word of 0xEEEE names palette 14, outside this layout's 4 to 5, so decoding would be refused
  // if those columns were checked.
  files.map.assign(128, 0xEE);  // the BAT's columns beyond the picture are not read
  SetWord(files.map, 0, 0x4000);
  // The top four bits pick palette 5, the low twelve character 1.
  SetWord(files.map, 1, 0x5001);
  ResultPicture picture;
  const RunFailure failure = DecodeResults(files, layout, picture);
  ASSERT_FALSE(failure) << MessageOf(failure);
  EXPECT_EQ(picture.cellPalettes, (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(picture.pixels[0], MakeColourCode(7, 7, 7));
  EXPECT_EQ(picture.pixels[8], MakeColourCode(0, 0, 7));
  // This pixel has index 0 in a cell of palette 5, yet it must show palette 4's white: index 0
  // takes its colour from the first palette's entry 0.
  EXPECT_EQ(picture.pixels[9], MakeColourCode(7, 7, 7));
  EXPECT_EQ(picture.indices[8], 3);

  // Character 1 still exists, so only the palette number is out of range.
  SetWord(files.map, 1, 0x6001);
  EXPECT_EQ(
      MessageOf(DecodeResults(files, layout, picture)),
      "Bad results: map row 0 column 1 names palette 6, not one of bmp.pal's palettes 4 to 5");
  // The lost word lies in a column the picture does not use, but the full size is required all the
  // same. The bad palette word is still in place, so this also fixes that sizes are checked before
  // words.
  files.map.resize(126);
  EXPECT_EQ(MessageOf(DecodeResults(files, layout, picture)),
            "Bad results: bmp.map is 126 bytes, not 128");
}

// The views, each held against what it must show, computed here on its own.
class ResultViewsTest : public ::testing::Test {
 protected:
  // Converts once for the whole suite. The tests share this object and must leave it unchanged.
  static void SetUpTestSuite() { converted_ = new Converted(Convert(PhotoLikePicture(6))); }
  static void TearDownTestSuite() { delete converted_; }

  static ViewImage Draw(ResultView view) {
    const ViewSize size = ViewSizeAt(3);
    ViewImage image{size.width, size.height, {}};
    DrawView(view, converted_->result, converted_->original, image);
    return image;
  }
  static uint32_t ResultAt(int32_t x, int32_t y) {
    return Shown(converted_->result.pixels[static_cast<size_t>(y * kPictureWidth + x)]);
  }
  // The loaded rows store blue, green, red, hence p[2] for red. Unlike Shown, this keeps the full
  // 8-bit values.
  static uint32_t OriginalAt(int32_t x, int32_t y) {
    const uint8_t* p = converted_->original.rows.data() + PixelOffset(converted_->original, x, y);
    return 0xFF000000u | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }
  // Counts the pixels of the area (width x height at left, top) that differ from the source
  // scaled into it.
  template <typename Source>
  static int32_t Mismatches(const ViewImage& image, int32_t left, int32_t top, int32_t width,
                            int32_t height, Source source) {
    int32_t count = 0;
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        // Scaling is by truncation to the source pixel. At width 1056 three columns share one
        // pixel; at height 792, rows 0 to 3 show source row 0 and row 4 shows row 1, as 896 / 792
        // = 1.
        count += image.At(left + x, top + y) != source(352 * x / width, 224 * y / height);
      }
    }
    return count;
  }

  static inline Converted* converted_ = nullptr;
};

TEST_F(ResultViewsTest, the_window_is_four_by_three) {
  EXPECT_EQ(ViewSizeAt(3).width, 1056);
  EXPECT_EQ(ViewSizeAt(3).height, 792);
  // Cross-multiplied, so the ratio is checked exactly without division.
  EXPECT_EQ(ViewSizeAt(2).width * 3, ViewSizeAt(2).height * 4);
}

TEST_F(ResultViewsTest, result_original_and_both_are_the_pictures_scaled) {
  EXPECT_EQ(Mismatches(Draw(ResultView::kResult), 0, 0, 1056, 792, ResultAt), 0);
  EXPECT_EQ(Mismatches(Draw(ResultView::kOriginal), 0, 0, 1056, 792, OriginalAt), 0);
  const ViewImage both = Draw(ResultView::kSideBySide);
  // Each half is 528 x 396, centred with (792 - 396) / 2 = 198 black rows above and below. Rows
  // 197 and 594, sampled further down, are the black rows that touch the pictures.
  EXPECT_EQ(Mismatches(both, 0, 198, 528, 396, OriginalAt), 0);
  EXPECT_EQ(Mismatches(both, 528, 198, 528, 396, ResultAt), 0);
  EXPECT_EQ(both.At(0, 197), 0xFF000000u);
  EXPECT_EQ(both.At(1055, 594), 0xFF000000u);
}

TEST_F(ResultViewsTest, palettes_show_every_entry_in_its_swatch) {
  // Swatches of 46 pixels from (206, 51): palette p entry e centred at (229 + 46 e, 74 + 46 p).
  const ViewImage image = Draw(ResultView::kPalettes);
  const ResultPicture& result = converted_->result;
  for (int32_t p = 0; p < kRegionCount; ++p) {
    for (int32_t e = 0; e < kPaletteEntries; ++e) {
      // Sampling the centre, 23 pixels in from the swatch's corner, leaves its edges free to be
      // drawn differently. The palettes lie in one flat array, 16 entries each.
      EXPECT_EQ(image.At(229 + 46 * e, 74 + 46 * p), Shown(result.palettes[16 * p + e]))
          << "palette " << p << " entry " << e;
    }
  }
}

TEST_F(ResultViewsTest, tile_grid_outlines_the_cells_and_names_their_palettes) {
  const ViewImage image = Draw(ResultView::kTileGrid);
  // Cell (r, c) starts at column 24 c and row ceil(792 x 8 r / 224); its lower right part is
  // the picture, its first column and row the grid.
  int32_t mismatches = 0;
  for (int32_t r = 0; r < kMapRows; ++r) {
    // Adding 223 before dividing by 224 rounds up. For r = 1, 6336 / 224 is 28.3, so the cell
    // starts at row 29, the first window row that maps back to picture row 8.
    const int32_t top = (8 * r * 792 + 223) / 224;
    for (int32_t c = 0; c < kMapColumns; ++c) {
      const int32_t left = 24 * c;
      // An offset of 20 stays inside the cell, which is 24 wide and at least 28 high.
      mismatches += image.At(left, top + 20) != 0xFF808080u;
      mismatches += image.At(left + 20, top) != 0xFF808080u;
      mismatches +=
          image.At(left + 20, top + 20) != ResultAt((left + 20) / 3, (top + 20) * 224 / 792);
      mismatches += image.At(left + 1, top + 1) != 0xFF000000u;  // the label's box
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The label of the top left cell, palette 0: the glyph of '0' drawn from (2, 2).
  int32_t lit = 0;
  for (int32_t y = 2; y < 10; ++y) {
    for (int32_t x = 2; x < 10; ++x) lit += image.At(x, y) == 0xFFE0E0E0u;
  }
  // Only a minimum of lit pixels is required, so the glyph's exact shape is left open.
  EXPECT_GT(lit, 8);
}

}  // namespace
}  // namespace pcebg::test
