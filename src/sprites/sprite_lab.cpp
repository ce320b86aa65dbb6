// Colours in Oklab, the perceptual space in which the sprite palettes are fitted and dithered.
#include "sprites/sprite_lab.h"

#include <cmath>

namespace pcebg {
namespace {

float Linear(int32_t value) {
  const float v = static_cast<float>(value) / 255.0f;
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

SpriteLab LabOfLinear(float r, float g, float b) {
  const float l = std::cbrt(0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b);
  const float m = std::cbrt(0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b);
  const float s = std::cbrt(0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b);
  return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
          1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
          0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

}  // namespace

SpriteLab LabOfRgb(uint32_t rgb) {
  return LabOfLinear(Linear(static_cast<int32_t>((rgb >> 16) & 0xFF)),
                     Linear(static_cast<int32_t>((rgb >> 8) & 0xFF)),
                     Linear(static_cast<int32_t>(rgb & 0xFF)));
}

SpriteLab LabOfCode(ColourCode code) {
  return LabOfLinear(Linear(DisplayedValue(RedLevel(code))),
                     Linear(DisplayedValue(GreenLevel(code))),
                     Linear(DisplayedValue(BlueLevel(code))));
}

}  // namespace pcebg
