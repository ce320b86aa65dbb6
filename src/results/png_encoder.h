// The PNG encoder of the rendered results: libspng's, loaded at run time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "run/messages.h"

namespace pcebg {

// {} when libspng can be loaded and has its encoder; else why not: kNoPngEncoder, or
// kOutOfMemory (ENOMEM) when the library is installed but the system refused the memory to map
// it. The failure stands in file slot `slot`.
RunFailure CheckPngEncoder(int32_t slot = 0);

// Encodes width x height 8-bit RGB pixels (rows top first) as a PNG file's bytes; else the
// failure: kOutOfMemory when the library or the encoding ran out of memory, kNoPngEncoder when
// the encoder is missing or refuses.
[[nodiscard]] RunFailure EncodePng(int32_t width, int32_t height, std::span<const uint8_t> rgb,
                                   std::vector<uint8_t>& png, int32_t slot = 0);

}  // namespace pcebg
