// The views of the result window, drawn into an image of the window's size: the result as the
// console shows it, the original picture, both side by side, the palettes, and the tile grid.
#pragma once

#include <cstdint>
#include <vector>

#include "readers/picture_file.h"
#include "results/result_picture.h"

namespace pcebg {

enum class ResultView : int32_t {
  kResult,      // the picture decoded from the three files, as the console shows it
  kOriginal,    // the picture as it was read
  kSideBySide,  // the original on the left, the result on the right
  kPalettes,    // the 16 palettes as rows of swatches; entries no pixel uses drawn smaller
  kTileGrid,    // the result with the map cells outlined and each cell's palette number
};
constexpr int32_t kResultViewCount = 5;

// 0xFFRRGGBB pixels, rows from the top.
struct ViewImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;

  uint32_t At(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The window's size at a scale: the picture's width times the scale, at the 4:3 shape of the
// television the console is shown on.
struct ViewSize {
  int32_t width = 0;
  int32_t height = 0;
};
constexpr ViewSize ViewSizeAt(int32_t scale) {
  return {kPictureWidth * scale, kPictureWidth * scale * 3 / 4};
}

// Draws the view over the whole image, whose size the caller sets. Pictures are scaled nearest
// neighbour: image column X of an area w wide shows picture column floor(352 X / w), and so for
// the rows. A channel at level L is shown as floor(L x 255 / 7).
void DrawView(ResultView view, const ResultPicture& result, const Picture& original,
              ViewImage& image);

}  // namespace pcebg
