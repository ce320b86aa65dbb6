// The result window's views, drawn in memory: the window only shows the image that they make.
#include "preview/result_views.h"

#include <algorithm>
#include <string>

#include "preview/font8x8.h"

namespace pcebg {
namespace {

// Alpha at full and no colour, so it is also black. Every colour is ORed with it to give the
// 0xFFRRGGBB form that the image holds.
constexpr uint32_t kOpaque = 0xFF000000u;
constexpr uint32_t kBlack = kOpaque;
constexpr uint32_t kLabelColour = 0xFFE0E0E0u;
constexpr uint32_t kGridColour = 0xFF808080u;
constexpr int32_t kGlyphBits = 8;

// The palettes view: a label column two swatches wide, then the 16 entries; a header row of entry
// numbers, then one row per palette.
constexpr int32_t kLabelUnits = 2;
constexpr int32_t kPaletteUnitsWide = kLabelUnits + kPaletteEntries;  // 18
// At a unit of 46 the scale is 46 / 20 = 2, so a glyph is 16 pixels wide; below 20 the division
// gives 0 and DrawPalettes raises it to 1.
constexpr int32_t kUnitsPerGlyphScale = 20;  // a glyph at scale s needs a swatch 20 s wide
constexpr int32_t kSwatchGapParts = 8;       // the gap around a swatch is 1/8 of its unit
constexpr int32_t kSmallSwatchParts = 4;     // an unused entry is inset by 1/4 of its unit
// The tile grid's labels: a glyph in a box one pixel wider on each side, drawn only in cells
// large enough to hold it.
constexpr int32_t kLabelBox = kGlyphBits + 2;
// A cell must be at least 12 pixels wide: one for the grid line, ten for the box, and one left
// over before the next line.
constexpr int32_t kSmallestLabelledCell = kLabelBox + 2;

struct Area {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The channels are not masked, so each must be 0 to 255 or it would spill into the one above.
constexpr uint32_t Argb(uint32_t red, uint32_t green, uint32_t blue) {
  return kOpaque | (red << 16) | (green << 8) | blue;
}

constexpr uint32_t ShownColour(ColourCode code) {
  return Argb(static_cast<uint32_t>(DisplayedValue(RedLevel(code))),
              static_cast<uint32_t>(DisplayedValue(GreenLevel(code))),
              static_cast<uint32_t>(DisplayedValue(BlueLevel(code))));
}

// Clips the area to the image, so callers may pass areas that are partly or wholly outside; an
// area without width or height draws nothing.
void Fill(ViewImage& image, Area area, uint32_t colour) {
  for (int32_t y = std::max(area.y, 0); y < std::min(area.y + area.height, image.height); ++y) {
    for (int32_t x = std::max(area.x, 0); x < std::min(area.x + area.width, image.width); ++x) {
      image.pixels[static_cast<size_t>(y) * image.width + x] = colour;
    }
  }
}

// Nearest neighbour: area column X shows source column floor(sourceWidth X / area width).
template <typename ColourAt>
void DrawScaled(ViewImage& image, Area area, int32_t sourceWidth, int32_t sourceHeight,
                ColourAt colourAt) {
  // Unlike Fill, nothing is clipped here: the area must lie inside the image, or the row pointer
  // writes outside its pixels.
  for (int32_t y = 0; y < area.height; ++y) {
    // Multiplying before dividing keeps the fraction until the end. As y stays below the area's
    // height, the result stays below sourceHeight: for 352 source columns in 1056, column 1055
    // shows 351.
    const int32_t sourceY = sourceHeight * y / area.height;
    uint32_t* row = image.pixels.data() + static_cast<size_t>(area.y + y) * image.width + area.x;
    for (int32_t x = 0; x < area.width; ++x)
      row[x] = colourAt(sourceWidth * x / area.width, sourceY);
  }
}

void DrawResult(ViewImage& image, Area area, const ResultPicture& result) {
  DrawScaled(image, area, result.width, result.height, [&](int32_t x, int32_t y) {
    return ShownColour(result.pixels[static_cast<size_t>(y) * result.width + x]);
  });
}

void DrawOriginal(ViewImage& image, Area area, const Picture& original) {
  DrawScaled(image, area, kPictureWidth, kPictureHeight, [&](int32_t x, int32_t y) {
    const uint8_t* pixel = original.rows.data() + PixelOffset(original, x, y);
    return Argb(pixel[2], pixel[1], pixel[0]);  // stored blue, green, red
  });
}

void DrawText(ViewImage& image, int32_t left, int32_t top, const std::string& text, int32_t scale,
              uint32_t colour) {
  for (size_t i = 0; i < text.size(); ++i) {
    const Glyph& glyph = GlyphOf(text[i]);
    const int32_t x0 = left + static_cast<int32_t>(i) * kGlyphBits * scale;
    for (int32_t gy = 0; gy < kGlyphBits; ++gy) {
      for (int32_t gx = 0; gx < kGlyphBits; ++gx) {
        // The highest bit of a glyph row is its leftmost pixel: gx 0 tests bit 7 and gx 7 tests
        // bit 0. Clear bits are skipped, so the background shows through.
        if (((glyph[static_cast<size_t>(gy)] >> (kGlyphBits - 1 - gx)) & 1) == 0) continue;
        Fill(image, {x0 + gx * scale, top + gy * scale, scale, scale}, colour);
      }
    }
  }
}

// The text centred in the area.
void DrawCentredText(ViewImage& image, Area area, const std::string& text, int32_t scale) {
  // Text larger than the area gets a negative offset and sticks out evenly on both sides; Fill
  // cuts it at the image's edges, not at the area's.
  const int32_t width = static_cast<int32_t>(text.size()) * kGlyphBits * scale;
  const int32_t height = kGlyphBits * scale;
  DrawText(image, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, text,
           scale, kLabelColour);
}

// Takes 0 to 15 only: 9 gives '9', 10 gives 'A', 15 gives 'F'.
char HexDigit(int32_t value) {
  return static_cast<char>(value < 10 ? '0' + value : 'A' + value - 10);
}

void DrawSideBySide(ViewImage& image, const ResultPicture& result, const Picture& original) {
  // Each half keeps the 4:3 shape and is centred vertically: 1056 x 792 gives two pictures of 528
  // x 396 from row 198. With an odd width the right half takes the spare column.
  const int32_t half = image.width / 2;
  const int32_t height = half * 3 / 4;
  const int32_t top = (image.height - height) / 2;
  DrawOriginal(image, {0, top, half, height}, original);
  DrawResult(image, {half, top, image.width - half, height}, result);
}

// Which palette entries some pixel shows, palette by palette of "bmp.pal".
std::vector<bool> UsedEntries(const ResultPicture& result) {
  std::vector<bool> used(result.palettes.size(), false);
  for (int32_t y = 0; y < result.height; ++y) {
    for (int32_t x = 0; x < result.width; ++x) {
      const size_t cell = static_cast<size_t>(y / kTileSize * result.Columns() + x / kTileSize);
      // The cells hold palette numbers that count from firstPalette, while `used` and
      // result.palettes count from 0. A cell number outside the stored palettes would index
      // outside `used`.
      const int32_t palette = result.cellPalettes[cell] - result.firstPalette;
      const uint8_t index = result.indices[static_cast<size_t>(y) * result.width + x];
      used[static_cast<size_t>(palette * kPaletteEntries + index)] = true;
    }
  }
  return used;
}

void DrawPalettes(ViewImage& image, const ResultPicture& result) {
  const int32_t palettes = static_cast<int32_t>(result.palettes.size()) / kPaletteEntries;
  // The largest square unit that fits both ways, with one row more than the palettes for the
  // header. With 16 palettes in 1056 x 792 it is min(1056 / 18, 792 / 17) = min(58, 46) = 46,
  // which leaves margins of 114 at the left and 5 at the top.
  const int32_t unit =
      std::min(image.width / kPaletteUnitsWide, image.height / std::max(1 + palettes, 2));
  const int32_t scale = std::max(1, unit / kUnitsPerGlyphScale);
  const int32_t left = (image.width - kPaletteUnitsWide * unit) / 2;
  const int32_t top = (image.height - (1 + palettes) * unit) / 2;
  const int32_t firstSwatch = left + kLabelUnits * unit;
  for (int32_t entry = 0; entry < kPaletteEntries; ++entry) {
    DrawCentredText(image, {firstSwatch + entry * unit, top, unit, unit},
                    std::string(1, HexDigit(entry)), scale);
  }
  const std::vector<bool> used = UsedEntries(result);
  const int32_t gap = unit / kSwatchGapParts;
  const int32_t inset = unit / kSmallSwatchParts;
  for (int32_t palette = 0; palette < palettes; ++palette) {
    const int32_t y = top + (1 + palette) * unit;
    DrawCentredText(image, {left, y, kLabelUnits * unit, unit},
                    std::to_string(result.firstPalette + palette), scale);
    for (int32_t entry = 0; entry < kPaletteEntries; ++entry) {
      const size_t at = static_cast<size_t>(palette * kPaletteEntries + entry);
      // At a unit of 46 a used entry has a margin of 5 and a side of 36, an unused one a margin of
      // 11 and a side of 24.
      const int32_t margin = used[at] ? gap : inset;
      Fill(image,
           {firstSwatch + entry * unit + margin, y + margin, unit - 2 * margin, unit - 2 * margin},
           ShownColour(result.palettes[at]));
    }
  }
}

// The first image column (or row) that shows source column (or row) `source` of `sourceSize`
// in `size`: the smallest X with floor(sourceSize X / size) >= source.
int32_t FirstShowing(int32_t source, int32_t sourceSize, int32_t size) {
  // Adding sourceSize - 1 rounds the division up. For source 3 of 8 in 20 it gives 67 / 8 = 8:
  // column 8 shows floor(64 / 20) = 3, while column 7 still shows 2.
  return (source * size + sourceSize - 1) / sourceSize;
}

void DrawTileGrid(ViewImage& image, const ResultPicture& result) {
  // The picture goes first because the lines and labels are painted over it.
  DrawResult(image, {0, 0, image.width, image.height}, result);
  for (int32_t column = 0; column < result.Columns(); ++column) {
    // The line takes the cell's own first column, found by the inverse of DrawScaled's mapping, so
    // it stays on the cell's edge even when the scale is not whole.
    const int32_t x = FirstShowing(column * kTileSize, result.width, image.width);
    Fill(image, {x, 0, 1, image.height}, kGridColour);
  }
  for (int32_t row = 0; row < result.Rows(); ++row) {
    const int32_t y = FirstShowing(row * kTileSize, result.height, image.height);
    Fill(image, {0, y, image.width, 1}, kGridColour);
  }
  // The first cell starts at 0, so the start of the second is the first one's width. In narrower
  // cells the view ends with the lines alone.
  if (FirstShowing(kTileSize, result.width, image.width) < kSmallestLabelledCell) return;
  for (int32_t row = 0; row < result.Rows(); ++row) {
    const int32_t y = FirstShowing(row * kTileSize, result.height, image.height) + 1;
    for (int32_t column = 0; column < result.Columns(); ++column) {
      const int32_t x = FirstShowing(column * kTileSize, result.width, image.width) + 1;
      const int32_t palette =
          result.cellPalettes[static_cast<size_t>(row * result.Columns() + column)];
      Fill(image, {x, y, kLabelBox, kLabelBox}, kBlack);
      // One hexadecimal digit fits the box, so palette 12 reads "C" here but "12" in the palettes
      // view. The number is the cell's own, without firstPalette taken off.
      DrawText(image, x + 1, y + 1, std::string(1, HexDigit(palette)), 1, kLabelColour);
    }
  }
}

}  // namespace

// Each view is drawn from scratch, with nothing kept between calls, so one image can serve for
// every switch of view.
void DrawView(ResultView view, const ResultPicture& result, const Picture& original,
              ViewImage& image) {
  // Sizes the buffer from the width and height already set, which the drawing functions rely on,
  // and clears the last view: the side-by-side and palettes views leave parts of the image
  // unpainted.
  image.pixels.assign(static_cast<size_t>(image.width) * image.height, kBlack);
  const Area whole{0, 0, image.width, image.height};
  switch (view) {
    case ResultView::kResult:
      DrawResult(image, whole, result);
      break;
    case ResultView::kOriginal:
      DrawOriginal(image, whole, original);
      break;
    case ResultView::kSideBySide:
      DrawSideBySide(image, result, original);
      break;
    case ResultView::kPalettes:
      DrawPalettes(image, result);
      break;
    case ResultView::kTileGrid:
      DrawTileGrid(image, result);
      break;
  }
}

}  // namespace pcebg
