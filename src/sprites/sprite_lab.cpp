// Colours in Oklab, the perceptual space in which the sprite palettes are fitted and dithered.
#include "sprites/sprite_lab.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>

namespace pcebg {
namespace {

// The n-th root of a positive x in double precision by Newton's method, from an estimate that
// divides the exponent bits: the program needs no libm (it links the C library alone).
double Root(double x, int32_t n) {
  if (x <= 0) return 0;
  constexpr int64_t kOne = int64_t{1023} << 52;  // the bits of 1.0
  const int64_t bits = std::bit_cast<int64_t>(x);
  double y = std::bit_cast<double>(kOne + (bits - kOne) / n);
  for (int32_t step = 0; step < 6; ++step) {
    double power = 1;
    for (int32_t i = 1; i < n; ++i) power *= y;
    y = ((n - 1) * y + x / power) / n;
  }
  return y;
}

float CubeRoot(float x) { return static_cast<float>(Root(x, 3)); }

float Linear(int32_t value) {
  const float v = static_cast<float>(value) / 255.0f;
  if (v <= 0.04045f) return v / 12.92f;
  // ((v + 0.055) / 1.055) to the power 2.4f: its square times the fifth root of its square,
  // times x to the power (2.4f - 2.4), which is 1 + (2.4f - 2.4) ln x to well within a float,
  // ln x taken from the exponent and mantissa bits.
  const double x = static_cast<double>((v + 0.055f) / 1.055f);
  constexpr double kExcess = static_cast<double>(2.4f) - 2.4;
  constexpr double kLn2 = 0.6931471805599453;
  const double log2 = static_cast<double>(std::bit_cast<int64_t>(x) - (int64_t{1023} << 52)) /
                      static_cast<double>(int64_t{1} << 52);
  return static_cast<float>(x * x * Root(x * x, 5) * (1 + kExcess * kLn2 * log2));
}

SpriteLab LabOfLinear(float r, float g, float b) {
  const float l = CubeRoot(0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b);
  const float m = CubeRoot(0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b);
  const float s = CubeRoot(0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b);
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

CodeLabs::CodeLabs() {
  for (int32_t code = 0; code < kColourCodes; ++code) {
    labs_[static_cast<size_t>(code)] = LabOfCode(static_cast<ColourCode>(code));
  }
  std::iota(byLightness_.begin(), byLightness_.end(), ColourCode{0});
  std::stable_sort(byLightness_.begin(), byLightness_.end(),
                   [&](ColourCode p, ColourCode q) { return labs_[p].l < labs_[q].l; });
}

ColourCode CodeLabs::Nearest(const SpriteLab& lab) const {
  // The distance is the squared lightness difference plus two more squares, so it is never
  // below the first: a code whose lightness difference squared is above the nearest distance so
  // far is farther, and so is every code beyond it on its side.
  auto up = std::lower_bound(byLightness_.begin(), byLightness_.end(), lab.l,
                             [&](ColourCode code, float l) { return labs_[code].l < l; });
  auto down = up;
  ColourCode best = 0;
  float least = std::numeric_limits<float>::max();
  const auto closer = [&](ColourCode code) {
    const float dl = lab.l - labs_[code].l;
    if (dl * dl > least) return false;
    const float d = LabDistance(lab, labs_[code]);
    if (d < least || (d == least && code < best)) least = d, best = code;
    return true;
  };
  bool upward = up != byLightness_.end();
  bool downward = down != byLightness_.begin();
  while (upward || downward) {
    if (upward) upward = closer(*up) && ++up != byLightness_.end();
    if (downward) downward = closer(*--down) && down != byLightness_.begin();
  }
  return best;
}

}  // namespace pcebg
