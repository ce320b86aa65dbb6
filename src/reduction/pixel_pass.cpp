// The pixel pass: checkerboard rounding to 512 colours, ColourCodeFile and the background line.
#include "reduction/pixel_pass.h"

#include <bit>
#include <cstring>
#include <span>

#include "preview/preview_screen.h"
#include "results/binary_file.h"
#include "run/console.h"

namespace pcebg {
namespace {

constexpr int32_t kChannelValues = 256;

// ReduceChannel of every channel value, each level already in its place in a ColourCode: a
// pixel's code is three lookups joined, for the plain pixels or for the rounded ones.
struct ChannelCodes {
  std::array<ColourCode, kChannelValues> red, green, blue;
};

constexpr ChannelCodes MakeChannelCodes(bool rounded) {
  ChannelCodes codes{};
  for (int32_t v = 0; v < kChannelValues; ++v) {
    const int32_t level = ReduceChannel(v, rounded);
    codes.red[static_cast<size_t>(v)] = MakeColourCode(level, 0, 0);
    codes.green[static_cast<size_t>(v)] = MakeColourCode(0, level, 0);
    codes.blue[static_cast<size_t>(v)] = MakeColourCode(0, 0, level);
  }
  return codes;
}

constexpr std::array<ChannelCodes, 2> kChannelCodes = {MakeChannelCodes(false),
                                                       MakeChannelCodes(true)};

// The ColourCode of a pixel from its blue, green and red bytes.
ColourCode ReducePixel(const uint8_t* bgr, const ChannelCodes& codes) {
  return static_cast<ColourCode>(codes.red[bgr[2]] | codes.green[bgr[1]] | codes.blue[bgr[0]]);
}

// The ColourCodes of pixels first to end (an even count) of a row, counted in counts. The
// checkerboard alternates along the row: pixels go in pairs, the first of each pair rounded as
// pixel 0 of the row, the second as pixel 1.
template <typename Counts>
void ReducePairs(const uint8_t* row, int32_t y, int32_t first, int32_t end, Counts& counts,
                 ColourCode* codes) {
  const ChannelCodes& evenCodes = kChannelCodes[IsRoundedPixel(0, y) ? 1 : 0];
  const ChannelCodes& oddCodes = kChannelCodes[IsRoundedPixel(1, y) ? 1 : 0];
  for (int32_t x = first; x < end; x += 2) {
    const uint8_t* pair = row + kBytesPerPixel * x;
    const ColourCode even = ReducePixel(pair, evenCodes);
    const ColourCode odd = ReducePixel(pair + kBytesPerPixel, oddCodes);
    ++counts[even];
    ++counts[odd];
    codes[x] = even;
    codes[x + 1] = odd;
  }
}

// A row's ColourCodes as ColourCodeFile holds them, low byte first.
void WriteCodeRow(BinaryFile& file, std::span<const ColourCode> codes) {
  std::array<uint8_t, 2 * kLargestPictureWidth> bytes;
  const std::span<uint8_t> row(bytes.data(), 2 * codes.size());
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(row.data(), codes.data(), row.size());
  } else {
    uint8_t* out = row.data();
    for (const ColourCode code : codes) {
      *out++ = static_cast<uint8_t>(code);
      *out++ = static_cast<uint8_t>(code >> 8);
    }
  }
  file.WriteBlockNext(row);
}

// The BackgroundColour and its count: the most frequent colour, or the one the options name.
void ChooseColourZero(const std::array<int32_t, kColourCodes>& histogram,
                      std::optional<ColourCode> colourZero, RunState& state) {
  ChooseBackgroundColour(histogram, state.backgroundColour, state.backgroundCount);
  if (!colourZero) return;
  state.backgroundColour = *colourZero;
  state.backgroundCount = histogram[*colourZero];
}

// The pass over a picture of another size than the Regions' (a reduction that needs no Regions):
// the same ColourCodes row by row, counted for the whole picture alone.
RunFailure RunPixelPassOfAnySize(Picture& picture, RunState& state, BinaryFile& codeFile,
                                 std::optional<ColourCode> colourZero) {
  std::array<int32_t, kColourCodes>& histogram = state.pictureHistogram;
  histogram.fill(0);
  std::array<ColourCode, kLargestPictureWidth> codes;
  for (int32_t y = 0; y < picture.height; ++y) {
    RunFailure failure;
    const uint8_t* row = PictureRow(picture, y, failure);
    if (row == nullptr) return failure;
    ReducePairs(row, y, 0, picture.width, histogram, codes.data());
    const std::span<const ColourCode> shown(codes.data(), static_cast<size_t>(picture.width));
    ShowRow(0, y, shown);
    WriteCodeRow(codeFile, shown);
    RefreshPreview();
  }
  PresentPreview();
  ChooseColourZero(histogram, colourZero, state);
  return {};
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

RunFailure RunPixelPass(Run& run, Picture& picture, bool printBackgroundLine,
                        std::optional<ColourCode> colourZero) {
  RunState& state = run.state;
  BinaryFile& codeFile = run.files[kColourCodeSlot];
  if (!picture.Size().IsRegionGrid()) {
    RunFailure failure = RunPixelPassOfAnySize(picture, state, codeFile, colourZero);
    if (!failure && printBackgroundLine) {
      run.console.PrintBackgroundLine(state.backgroundColour, state.backgroundCount);
    }
    return failure;
  }
  // Each pixel is counted in its Region's counts; the whole picture's counts are their sums.
  for (auto& counts : state.regionCounts) counts.fill(0);
  static_assert(kPictureWidth % 16 == 0);
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    RunFailure failure;
    const uint8_t* row = PictureRow(picture, y, failure);
    if (row == nullptr) return failure;
    std::array<ColourCode, kPictureWidth> codes;
    static_assert(kRegionWidth % 2 == 0);
    for (int32_t regionColumn = 0; regionColumn < kRegionColumns; ++regionColumn) {
      auto& counts = state.regionCounts[static_cast<size_t>(kRegionColumns * (y / kRegionHeight) +
                                                            regionColumn)];
      const int32_t first = kRegionWidth * regionColumn;
      const int32_t end = first + kRegionWidth;
      ReducePairs(row, y, first, end, counts, codes.data());
    }
    ShowRow(0, y, codes);
    WriteCodeRow(codeFile, codes);
    RefreshPreview();
  }
  PresentPreview();
  std::array<int32_t, kColourCodes>& histogram = state.pictureHistogram;
  histogram.fill(0);
  for (const auto& counts : state.regionCounts) {
    for (int32_t c = 0; c < kColourCodes; ++c)
      histogram[static_cast<size_t>(c)] += counts[static_cast<size_t>(c)];
  }
  ChooseColourZero(histogram, colourZero, state);
  if (printBackgroundLine)
    run.console.PrintBackgroundLine(state.backgroundColour, state.backgroundCount);
  return {};
}

}  // namespace pcebg
