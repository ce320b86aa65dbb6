// The PNG decoder's sample arithmetic, shared with its tests.
#pragma once

#include <cstdint>

namespace pcebg {

constexpr uint32_t kMaxSample16 = 65535;
constexpr uint32_t kMaxSample8 = 255;

// The 8-bit sample nearest to a 16-bit one (65535 maps to 255).
constexpr uint8_t RoundSampleToEightBits(uint16_t sample) {
  return static_cast<uint8_t>((sample * kMaxSample8 + kMaxSample16 / 2) / kMaxSample16);
}

}  // namespace pcebg
