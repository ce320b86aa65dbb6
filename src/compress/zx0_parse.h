// The parse of the ZX0 compressor: which runs of literals and which copies make up the stream.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace pcebg {

// One command of a ZX0 stream. A run of literals is always followed by a copy; a copy from the
// last offset always follows a run of literals.
struct Zx0Command {
  enum class Kind : uint8_t { kLiterals, kLastOffset, kNewOffset };
  Kind kind;
  uint32_t length;
  uint32_t offset;  // For the copies.
};

// The commands that spell `data` (not empty) in about the fewest bits, no copy reaching back more
// than `maxOffset` bytes.
std::vector<Zx0Command> ParseZx0(std::span<const uint8_t> data, uint32_t maxOffset);

// The bits of the interlaced Elias gamma code of `value` (at least 1).
constexpr int32_t GammaBits(uint32_t value) {
  return 2 * static_cast<int32_t>(std::bit_width(value)) - 1;
}

}  // namespace pcebg
