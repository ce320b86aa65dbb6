// The preview screen: palette, palette index of a ColourCode, clipping and the text grid.
#include "preview/preview_screen.h"

#include <gtest/gtest.h>

#include "preview/font8x8.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

// Entries run row by row from the top: on a screen 320 points wide, (0, 1) is entry 320. Nothing
// here checks the point, so callers pass only points on the screen.
uint8_t FrameAt(int32_t x, int32_t y) {
  return ThePreviewScreen().frame[static_cast<size_t>(y * kScreenWidth + x)];
}

TEST(PreviewScreenTest, palette_entries) {
  SetUpPreview();
  struct Case {
    int32_t index;
    uint8_t red, green, blue;
  };
  // Red sits in index bits 0-2, green in bits 3-5 and blue in bits 6-7, so red and green rise in
  // steps of 9 and blue in steps of 21 up to 63. In the last case red 2, green 3 and blue 1 give
  // 18, 27 and 21.
  for (const Case& c : std::vector<Case>{{0, 0, 0, 0},
                                         {7, 63, 0, 0},
                                         {56, 0, 63, 0},
                                         {192, 0, 0, 63},
                                         {255, 63, 63, 63},
                                         {15, 63, 9, 0},
                                         {64 + 8 * 3 + 2, 18, 27, 21}}) {
    const PaletteEntry& e = ThePreviewScreen().palette[static_cast<size_t>(c.index)];
    EXPECT_EQ(e.red, c.red) << c.index;
    EXPECT_EQ(e.green, c.green) << c.index;
    EXPECT_EQ(e.blue, c.blue) << c.index;
  }
}

TEST(PreviewScreenTest, palette_index_of_colour_codes) {
  // Blue loses its lowest bit: 87 is 64 + 23, and its blue level 1 becomes 0, which leaves 23,
  // while 448 with blue 7 becomes 3 * 64 = 192.
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {0, 0}, {511, 255}, {64, 0}, {128, 64}, {448, 192}, {7, 7}, {56, 56}, {87, 23}, {15, 15}};
  for (const auto& [code, index] : cases) EXPECT_EQ(PreviewIndexOf(code), index) << code;
}

TEST(PreviewScreenTest, show_pixel_draws_inside_the_screen_only) {
  const FrameReading reading;
  SetUpPreview();
  for (int32_t i = 0; i < kScreenPixels; ++i)
    ASSERT_EQ(ThePreviewScreen().frame[static_cast<size_t>(i)], 0);
  ShowPixel(511, 319, 199);
  EXPECT_EQ(FrameAt(319, 199), 255);
  const auto before = ThePreviewScreen().frame;
  // Unclipped, (320, 0) would land on the entry of (0, 1) and (-1, 5) on that of (319, 4), both
  // inside the frame, so the whole frame is compared.
  for (const auto& [x, y] :
       std::vector<std::pair<int16_t, int16_t>>{{320, 0}, {0, 200}, {351, 223}, {-1, 5}, {5, -1}}) {
    ShowPixel(511, x, y);
  }
  EXPECT_EQ(ThePreviewScreen().frame, before);
}

TEST(PreviewScreenTest, text_goes_into_the_grid_in_the_text_colour) {
  const FrameReading reading;
  SetUpPreview();
  DrawText("A");
  DrawLineEnd();
  DrawText(" B");
  const Glyph& a = GlyphOf('A');
  const Glyph& b = GlyphOf('B');
  for (int32_t gy = 0; gy < kGlyphSize; ++gy) {
    for (int32_t gx = 0; gx < kGlyphSize; ++gx) {
      // Bit 7 of a glyph row is its leftmost point.
      const bool setA = (a[static_cast<size_t>(gy)] >> (7 - gx)) & 1;
      const bool setB = (b[static_cast<size_t>(gy)] >> (7 - gx)) & 1;
      EXPECT_EQ(FrameAt(gx, gy), setA ? kTextColour : kTextBackground);
      EXPECT_EQ(FrameAt(8 + gx, 8 + gy), setB ? kTextColour : kTextBackground);  // row 1, column 1
    }
  }
  EXPECT_EQ(ThePreviewScreen().textRow, 1);
  EXPECT_EQ(ThePreviewScreen().textColumn, 2);
  // Text beyond the 40 columns is dropped rather than wrapped.
  DrawText(std::string(60, 'W'));
  // Columns 2 to 39 take 38 of the 60 letters; wrapped, the other 22 would begin at text row 2,
  // which is y = 16.
  EXPECT_EQ(FrameAt(0, 16), 0);
}

// The drawing tests above keep a FrameReading alive; here there is none, and even the text
// position must stay where it was.
TEST(PreviewScreenTest, without_a_presenter_nothing_is_drawn) {
  SetUpPreview();
  const auto before = ThePreviewScreen().frame;
  ShowPixel(511, 10, 10);
  const std::array<uint16_t, 3> codes = {511, 511, 511};
  ShowRow(0, 0, codes);
  DrawText("A");
  DrawLineEnd();
  EXPECT_EQ(ThePreviewScreen().frame, before);
  EXPECT_EQ(ThePreviewScreen().textRow, 0);
}

}  // namespace
}  // namespace pcebg::test
