// The pixel pass: checkerboard rounding to 512 colours, ColourCodeFile and the background line.
#include "pixel_pass.h"

#include "../preview/preview_screen.h"
#include "binary_file.h"
#include "console.h"

namespace pcebg {
namespace {

// The ColourCode of a pixel from its blue, green and red bytes.
ColourCode ReducePixel(const uint8_t* bgr, bool rounded) {
  return MakeColourCode(ReduceChannel(bgr[2], rounded), ReduceChannel(bgr[1], rounded),
                        ReduceChannel(bgr[0], rounded));
}

void PrintBackgroundLine(const RunState& state) {
  PrintNumber(state.backgroundColour);
  PrintText(" ");
  PrintNumber(state.backgroundCount);
  EndLine();
}

}  // namespace

void ChooseBackgroundColour(const std::array<int32_t, kColourCodes>& histogram,
                            ColourCode& colour, int32_t& count) {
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

void RunPixelPass(const Picture& picture, RunState& state) {
  std::array<int32_t, kColourCodes>& histogram = state.region.histogram;
  histogram.fill(0);
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    const uint8_t* row = picture.rows.data() + PixelOffset(picture, 0, y);
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const ColourCode code = ReducePixel(row + kBytesPerPixel * x, IsRoundedPixel(x, y));
      ++histogram[code];
      WriteNext(kColourCodeSlot, 2, code);
      if (x < kScreenWidth && y < kScreenHeight) {
        ShowPixel(static_cast<int16_t>(code), static_cast<int16_t>(x), static_cast<int16_t>(y));
      }
    }
    RefreshPreview();
  }
  PresentPreview();
  ChooseBackgroundColour(histogram, state.backgroundColour, state.backgroundCount);
  PrintBackgroundLine(state);
}

}  // namespace pcebg
