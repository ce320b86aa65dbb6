// Region colour reduction: a Region's colours by frequency behind the BackgroundColour, merged
// down to at most 16.
#pragma once

#include <cstdint>

#include "reduction/colour_buckets.h"
#include "reduction/conversion_types.h"
#include "run/run.h"

namespace pcebg {

// The whole reduction of Region (R, C): reset, list, merge, and the palette size line. The region
// histogram is the Region's counts from the pixel pass.
// The buckets are the reduction's working space, made once for all the Regions of a run.
void ReduceRegion(Run& run, int32_t regionRow, int32_t regionColumn, ColourBuckets& buckets);

// Slot 0 the BackgroundColour with count 0, then the Region's other colours by count
// descending, lowest ColourCode first among equal counts.
// The buckets hold the colours by count, for MergeColours.
void BuildColourList(ColourCode backgroundColour, RegionTables& region, ColourBuckets& buckets);

// Brings a list longer than 16 down to 16, updating the counts and the RemapTable, which holds
// every colour as itself when it starts (as ReduceRegion sets it).
void MergeColours(RegionTables& region, ColourBuckets& buckets);

// The squared distance of two ColourCodes over their channel levels, 0..147.
constexpr int32_t ColourDistance(ColourCode a, ColourCode b) {
  const int32_t red = RedLevel(a) - RedLevel(b);
  const int32_t green = GreenLevel(a) - GreenLevel(b);
  const int32_t blue = BlueLevel(a) - BlueLevel(b);
  return red * red + green * green + blue * blue;
}

}  // namespace pcebg
