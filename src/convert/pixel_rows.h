// The ColourCodes of a whole row of pixels at once, for the pixel pass: 16 pixels at a time with
// the vector instructions of x86-64 processors that have SSSE3, else none.
#pragma once

#include <cstdint>

#include "conversion_types.h"

namespace pcebg {

// Whether ReduceRowVector can run here (a vector unit with SSSE3); decided once.
bool HaveRowVector();

// The ColourCodes of `pixels` pixels of row y (a multiple of 16) from their blue, green and red
// bytes, with the checkerboard rounding of row y, into codes: exactly the codes of ReduceChannel,
// pixel by pixel. Only where HaveRowVector() says so.
void ReduceRowVector(const uint8_t* bgr, int32_t pixels, int32_t y, ColourCode* codes);

}  // namespace pcebg
