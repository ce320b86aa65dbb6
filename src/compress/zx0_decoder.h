// A careful decoder of "classic" ZX0 streams: every read and write is checked, and a damaged
// stream is refused rather than followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pcebg {

// What a decoded stream used: the farthest back any copy reached (0 when none did).
struct Zx0StreamFacts {
  int32_t largestOffset = 0;
};

// Decodes `stream` into `data` and returns true; returns false, `data` then undefined, when the
// stream ends early, goes on past its end marker, copies from before the start, names an offset
// the format cannot hold, or would decode to more than `maxSize` bytes. An empty stream is an
// empty `data`, as CompressZx0 writes it.
bool DecodeZx0(std::span<const uint8_t> stream, std::vector<uint8_t>& data,
               Zx0StreamFacts* facts = nullptr, size_t maxSize = size_t{1} << 24);

}  // namespace pcebg
