// Row work of the passes 16 bytes at a time, with the vector instructions of x86-64 processors
// that have SSSE3 (else none): the ColourCodes of a row of pixels for the pixel pass, and the bit
// planes of a Region's tiles for the encoder.
#pragma once

#include <cstdint>

#include "reduction/conversion_types.h"

namespace pcebg {

// Whether the functions below can run here (a vector unit with SSSE3); decided once.
bool HaveRowVector();

// The ColourCodes of `pixels` pixels of row y (a multiple of 16) from their blue, green and red
// bytes, with the checkerboard rounding of row y, into codes: exactly the codes of ReduceChannel,
// pixel by pixel. Only where HaveRowVector() says so.
void ReduceRowVector(const uint8_t* bgr, int32_t pixels, int32_t y, ColourCode* codes);

// The 77 TileRecords of a Region's palette indices, tile (ty, tx) at byte 32 (11 ty + tx) of
// records: exactly the bytes of the encoder's plane rule. Only where HaveRowVector() says so.
void EncodeRegionTilesVector(const RegionIndices& indices, uint8_t* records);

}  // namespace pcebg
