// The PNG encoder of the rendered results: libspng's, loaded at run time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pcebg {

// True when libspng can be loaded and has its encoder.
bool HavePngEncoder();

// Encodes width x height 8-bit RGB pixels (rows top first) as a PNG file's bytes; false when the
// encoder is missing or refuses.
[[nodiscard]] bool EncodePng(int32_t width, int32_t height, std::span<const uint8_t> rgb,
                             std::vector<uint8_t>& png);

}  // namespace pcebg
