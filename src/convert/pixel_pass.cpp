// The pixel pass: checkerboard rounding to 512 colours, ColourCodeFile and the background line.
#include "pixel_pass.h"

#include "../preview/preview_screen.h"
#include "binary_file.h"
#include "console.h"

namespace pcebg {
namespace {

constexpr int32_t kChannelValues = 256;
constexpr int32_t kCodeRowBytes = 2 * kPictureWidth;

// ReduceChannel of every channel value, plain ones first, then rounded ones: three lookups per
// pixel instead of three tests and additions.
struct LevelTable {
  std::array<uint8_t, 2 * kChannelValues> level{};
};

constexpr LevelTable MakeLevelTable() {
  LevelTable table;
  for (int32_t v = 0; v < kChannelValues; ++v) {
    table.level[static_cast<size_t>(v)] = static_cast<uint8_t>(ReduceChannel(v, false));
    table.level[static_cast<size_t>(kChannelValues + v)] =
        static_cast<uint8_t>(ReduceChannel(v, true));
  }
  return table;
}

constexpr LevelTable kLevels = MakeLevelTable();

// The levels of the plain or the rounded pixels.
const uint8_t* LevelsOf(bool rounded) {
  return kLevels.level.data() + (rounded ? kChannelValues : 0);
}

// The ColourCode of a pixel from its blue, green and red bytes.
ColourCode ReducePixel(const uint8_t* bgr, const uint8_t* levels) {
  return MakeColourCode(levels[bgr[2]], levels[bgr[1]], levels[bgr[0]]);
}

// A row's ColourCodes as ColourCodeFile holds them, low byte first.
void WriteCodeRow(const std::array<ColourCode, kPictureWidth>& codes) {
  std::array<uint8_t, kCodeRowBytes> bytes;
  uint8_t* out = bytes.data();
  for (const ColourCode code : codes) {
    *out++ = static_cast<uint8_t>(code);
    *out++ = static_cast<uint8_t>(code >> 8);
  }
  WriteBlockNext(kColourCodeSlot, bytes);
}

}  // namespace

void ChooseBackgroundColour(const std::array<int32_t, kColourCodes>& histogram, ColourCode& colour,
                            int32_t& count) {
  int32_t best = 0;
  colour = 0;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    if (histogram[static_cast<size_t>(c)] > best) {
      best = histogram[static_cast<size_t>(c)];
      colour = static_cast<ColourCode>(c);
    }
  }
  count = best;
}

void RunPixelPass(const Picture& picture, RunState& state, bool printBackgroundLine) {
  std::array<int32_t, kColourCodes>& histogram = state.region.histogram;
  histogram.fill(0);
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    const uint8_t* row = picture.rows.data() + PixelOffset(picture, 0, y);
    std::array<ColourCode, kPictureWidth> codes;
    // The checkerboard alternates along the row: pixels go in pairs, the first of each pair
    // rounded as pixel 0 of the row, the second as pixel 1.
    const uint8_t* evenLevels = LevelsOf(IsRoundedPixel(0, y));
    const uint8_t* oddLevels = LevelsOf(IsRoundedPixel(1, y));
    static_assert(kPictureWidth % 2 == 0);
    for (int32_t x = 0; x < kPictureWidth; x += 2) {
      const uint8_t* pair = row + kBytesPerPixel * x;
      const ColourCode even = ReducePixel(pair, evenLevels);
      const ColourCode odd = ReducePixel(pair + kBytesPerPixel, oddLevels);
      ++histogram[even];
      ++histogram[odd];
      codes[static_cast<size_t>(x)] = even;
      codes[static_cast<size_t>(x) + 1] = odd;
    }
    ShowRow(0, y, codes);
    WriteCodeRow(codes);
    RefreshPreview();
  }
  PresentPreview();
  ChooseBackgroundColour(histogram, state.backgroundColour, state.backgroundCount);
  if (printBackgroundLine) PrintBackgroundLine(state.backgroundColour, state.backgroundCount);
}

}  // namespace pcebg
