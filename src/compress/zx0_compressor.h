// The "classic" ZX0 compressor: the stream that the PC Engine's zx0_to_vdc and zx0_to_ram
// routines decompress, to RAM or to VRAM through a RAM ring buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pcebg {

// The largest offset that the format can name, and the reach of a 2 KiB VRAM ring buffer.
inline constexpr int32_t kZx0MaxOffset = 32640;
inline constexpr int32_t kZx0VramOffset = 2048;

// `data` as a ZX0 stream whose copies reach back at most `maxOffset` bytes (1 to kZx0MaxOffset),
// the parse chosen for the fewest bits. The same data and limit always give the same bytes. An
// empty `data` gives an empty stream: the format itself has no way to say "nothing".
std::vector<uint8_t> CompressZx0(std::span<const uint8_t> data, int32_t maxOffset = kZx0MaxOffset);

}  // namespace pcebg
