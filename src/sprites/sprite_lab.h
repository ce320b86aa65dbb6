// Colours in Oklab, the perceptual space in which the sprite palettes are fitted and dithered.
#pragma once

#include <array>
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

// The Oklab colours of the 512 codes, and the search for the code nearest a colour.
class CodeLabs {
 public:
  CodeLabs();

  const SpriteLab& operator[](size_t code) const { return labs_[code]; }

  // The code whose colour is nearest (LabDistance), the lowest code on a tie. The codes are
  // searched from the colour's lightness outward, each side only while the lightness alone
  // leaves a code as near as the nearest so far.
  ColourCode Nearest(const SpriteLab& lab) const;

 private:
  std::array<SpriteLab, kColourCodes> labs_;
  std::array<ColourCode, kColourCodes> byLightness_;  // the codes from the darkest up
};

}  // namespace pcebg
