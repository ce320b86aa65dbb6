// Colours in Oklab, the perceptual space in which the sprite palettes are fitted and dithered.
#pragma once

#include <cstdint>

#include "reduction/conversion_types.h"

namespace pcebg {

// A colour in Oklab, the perceptual space that the fitting measures in.
struct SpriteLab {
  float l = 0;
  float a = 0;
  float b = 0;
};
SpriteLab LabOfRgb(uint32_t rgb);      // of a colour 0xRRGGBB
SpriteLab LabOfCode(ColourCode code);  // of the colour that the hardware shows
inline float LabDistance(const SpriteLab& p, const SpriteLab& q) {
  const float dl = p.l - q.l;
  const float da = p.a - q.a;
  const float db = p.b - q.b;
  return dl * dl + da * da + db * db;
}

}  // namespace pcebg
