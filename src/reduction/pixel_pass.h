// The pixel pass: every pixel reduced to a ColourCode, the whole-picture counts and the
// BackgroundColour.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "readers/picture_file.h"
#include "reduction/conversion_types.h"
#include "run/run.h"

namespace pcebg {

// Reads the picture once, writes ColourCodeFile (slot 2), draws the preview, chooses the
// BackgroundColour and prints the background line (unless a later pass prints its own). Fails
// only when the picture's rows are read from its file and the file fails.
// With colourZero, that colour is the BackgroundColour, whatever the counts say.
[[nodiscard]] RunFailure RunPixelPass(Run& run, Picture& picture, bool printBackgroundLine = true,
                                      std::optional<ColourCode> colourZero = std::nullopt);

// The level 0..7 of a channel value: truncated on a plain pixel, rounded half up (capped at 7)
// on a rounded pixel.
constexpr int32_t ReduceChannel(int32_t value, bool rounded) {
  if (rounded && (value & 16) != 0 && value < 224) value += 32;
  return (value & 224) >> 5;
}

// The pixels of the checkerboard whose channels are rounded: those with x + y odd.
constexpr bool IsRoundedPixel(int32_t x, int32_t y) { return ((x ^ y) & 1) != 0; }

// The most frequent ColourCode, the lowest on a tie, and its count.
void ChooseBackgroundColour(const std::array<int32_t, kColourCodes>& histogram, ColourCode& colour,
                            int32_t& count);

}  // namespace pcebg
