// The pixel pass: the checkerboard rounding, the background colour and "9bit.tmp".
#include "reduction/pixel_pass.h"

#include <gtest/gtest.h>

#include "preview/preview_screen.h"
#include "results/binary_file.h"
#include "run/console.h"
#include "run/run_driver.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

TEST(PixelPassTest, channel_rule_gives_the_level_of_each_value) {
  // The lowest and highest value of each level, on a plain and on a rounded pixel.
  const std::array<std::array<int32_t, 2>, 8> plain = {
      {{0, 31}, {32, 63}, {64, 95}, {96, 127}, {128, 159}, {160, 191}, {192, 223}, {224, 255}}};
  // The bounds of a rounded pixel lie 16 lower than those of a plain one, half a step of 32. Level
  // 0 is left with 16 values and level 7 gets 48, since 240 and above must stay at 7 and not reach
  // 8.
  const std::array<std::array<int32_t, 2>, 8> rounded = {
      {{0, 15}, {16, 47}, {48, 79}, {80, 111}, {112, 143}, {144, 175}, {176, 207}, {208, 255}}};
  for (int32_t level = 0; level < 8; ++level) {
    for (const int32_t v : plain[static_cast<size_t>(level)])
      EXPECT_EQ(ReduceChannel(v, false), level) << v;
    for (const int32_t v : rounded[static_cast<size_t>(level)])
      EXPECT_EQ(ReduceChannel(v, true), level) << v;
  }
  // The levels are 7, 1 and 0, and the code is 7 + 8 * 1 + 64 * 0 = 15: red has the lowest three
  // bits, then green, then blue.
  EXPECT_EQ(
      MakeColourCode(ReduceChannel(240, false), ReduceChannel(48, false), ReduceChannel(16, false)),
      15);
  // The same values on a rounded pixel give levels 7, 2 and 1, so 7 + 8 * 2 + 64 * 1 = 87.
  EXPECT_EQ(
      MakeColourCode(ReduceChannel(240, true), ReduceChannel(48, true), ReduceChannel(16, true)),
      87);
  // The rounded pixels are those whose x + y is odd, so neighbours in a row or a column alternate.
  EXPECT_FALSE(IsRoundedPixel(0, 0));
  EXPECT_TRUE(IsRoundedPixel(1, 0));
  EXPECT_TRUE(IsRoundedPixel(0, 1));
  EXPECT_FALSE(IsRoundedPixel(100, 60));
}

TEST(PixelPassTest, background_is_the_most_frequent_code_lowest_on_a_tie) {
  std::array<int32_t, kColourCodes> histogram{};
  // Codes 300 and 7 tie at 10, so the lower must win whichever was filled first; 511 has one pixel
  // fewer and must lose although it is the highest code.
  histogram[300] = 10;
  histogram[7] = 10;
  histogram[511] = 9;
  ColourCode colour = 0;
  int32_t count = 0;
  ChooseBackgroundColour(histogram, colour, count);
  EXPECT_EQ(colour, 7);
  EXPECT_EQ(count, 10);
}

struct BackgroundCase {
  std::array<uint8_t, 3> rgb;
  std::string line;
};

TEST(PixelPassTest, background_line_of_one_coloured_pictures) {
  // A picture has 352 * 224 = 78848 pixels. In the second case 224 is level 7 on both sorts of
  // pixel and 15 is still level 0 on a rounded one, so each pixel has the code 7 + 8 * 7 = 63.
  const std::vector<BackgroundCase> cases = {
      {{0, 0, 0}, " 0   78848 "},
      {{255, 224, 15}, " 63   78848 "},  // no channel rounds up: one code
      {{16, 0, 0}, " 0   39424 "},  // red rounds up on half the pixels: two codes, the lower wins
  };
  for (const BackgroundCase& c : cases) {
    TempDir dir;
    WriteFileBytes(dir / "p.bmp", EncodeBmp(FlatPicture(c.rgb)));
    const BinaryRun run = RunPcebg({"p.bmp"}, At(dir.path()));
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(Lines(run.output).at(0), c.line);
  }
}

TEST(PixelPassTest, colour_code_file_holds_the_rounded_codes_for_every_header_kind) {
  const RgbPicture picture = NoisePicture(21);
  const std::vector<ColourCode> rounded = RoundedColourCodes(picture);
  std::vector<uint8_t> expected;
  for (const ColourCode c : rounded) {
    // The file has two bytes for each code, the low one first: code 300 is stored as 44, 1.
    expected.push_back(static_cast<uint8_t>(c & 255));
    expected.push_back(static_cast<uint8_t>(c >> 8));
  }
  for (const BmpKind kind : {BmpKind::kClassic, BmpKind::kVersion5, BmpKind::kTopDown}) {
    TempDir dir;
    WriteFileBytes(dir / "p.bmp", EncodeBmp(picture, kind));
    ASSERT_EQ(RunPcebg({"p.bmp"}, At(dir.path())).status, 0);
    EXPECT_EQ(ReadFileBytes(dir / "9bit.tmp"), expected) << static_cast<int>(kind);
  }
}

TEST(PixelPassTest, header_bytes_are_not_read_beyond_the_checked_fields) {
  const RgbPicture picture = PhotoLikePicture(4);
  std::vector<uint8_t> bytes = EncodeBmp(picture);
  TempDir a;
  WriteFileBytes(a / "p.bmp", bytes);
  ASSERT_EQ(RunPcebg({"p.bmp"}, At(a.path())).status, 0);
  // In a BMP with a 40-byte information header these bytes belong to the file size, a reserved
  // field, the image size, the resolution and the colour counts. The XOR changes each byte
  // whatever it held; the data offset, dimensions, depth and compression stay intact.
  for (const size_t at : {2, 6, 34, 38, 42, 46, 50, 53}) bytes[at] ^= 0x5A;
  TempDir b;
  WriteFileBytes(b / "p.bmp", bytes);
  ASSERT_EQ(RunPcebg({"p.bmp"}, At(b.path())).status, 0);
  const RunFiles x = ReadRunFiles(a.path());
  const RunFiles y = ReadRunFiles(b.path());
  EXPECT_EQ(x.colourCodes, y.colourCodes);
  EXPECT_EQ(x.tileSet, y.tileSet);
  EXPECT_EQ(x.map, y.map);
}

TEST(PixelPassTest, preview_shows_the_top_left_of_the_reduced_picture) {
  const FrameReading reading;
  const RgbPicture picture = NoisePicture(9);
  const std::vector<uint8_t> bytes = EncodeBmp(picture);
  static Picture loaded;
  ASSERT_FALSE(LoadPictureFromBytes(bytes.data(), bytes.size(), loaded));
  SetUpPreview();
  pcebg::Run run(Storage::kMemory);
  run.files.OpenMemory(kColourCodeSlot, {});
  ASSERT_FALSE(RunPixelPass(run, loaded));
  const std::string line = run.console.TakeText();
  // Each character but the last of the line takes one glyph's width on the screen.
  const int32_t textWidth = kGlyphSize * static_cast<int32_t>(line.size() - 1);
  const std::vector<ColourCode> rounded = RoundedColourCodes(picture);
  const PreviewScreen& screen = ThePreviewScreen();
  for (int32_t y = 0; y < kScreenHeight; ++y) {
    for (int32_t x = 0; x < kScreenWidth; ++x) {
      if (y < kGlyphSize && x < textWidth) continue;  // the background line is drawn over it
      // The two arrays have different row lengths: the frame steps by the screen's width and the
      // codes by the picture's, which is what makes this the top left corner.
      ASSERT_EQ(screen.frame[static_cast<size_t>(y * kScreenWidth + x)],
                PreviewIndexOf(rounded[static_cast<size_t>(y * kPictureWidth + x)]))
          << x << ", " << y;
    }
  }
}

}  // namespace
}  // namespace pcebg::test
