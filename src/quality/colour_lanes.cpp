// The two loops of the quality reduction that run once per pixel, four lanes at a time or, on a
// processor with AVX2, eight: the working space of colours given as light, and the nearest
// palette entry of each of a cell's pixels. Both widths run the same code on the same IEEE
// operations in each lane (no fused multiply-add), so they give the same bits; the wider one does
// half the instructions.
//
// The working space: XYZ of the light, CIELAB's f of each (a cube root by a first guess and two
// Newton steps, or the line below the threshold), L, a and b, and the chroma compressed.
#include <bit>
#include <cmath>
#include <cstring>

#include "quality/quality_stages.h"

#if defined(__x86_64__) && defined(__clang__)
#define PCEBG_EIGHT_LANES 1
#elif defined(__x86_64__) && defined(__GNUC__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define PCEBG_EIGHT_LANES 1
#endif

namespace pcebg::quality {
namespace {

template <typename F>
F Load(const float* from) {
  F lanes;
  std::memcpy(&lanes, from, sizeof(lanes));
  return lanes;
}

template <typename F>
void Store(F lanes, float* to) {
  std::memcpy(to, &lanes, sizeof(lanes));
}

// Light to XYZ, each row divided by the D65 white's coordinate.
constexpr float kXr = 0.412453f / 0.95047f;
constexpr float kXg = 0.357580f / 0.95047f;
constexpr float kXb = 0.180423f / 0.95047f;
constexpr float kYr = 0.212671f;
constexpr float kYg = 0.715160f;
constexpr float kYb = 0.072169f;
constexpr float kZr = 0.019334f / 1.08883f;
constexpr float kZg = 0.119193f / 1.08883f;
constexpr float kZb = 0.950227f / 1.08883f;
// CIELAB's f: the cube root above the threshold, a line below.
constexpr float kThreshold = 0.008856f;
constexpr float kSlope = 7.787f;
constexpr float kOffset = 16.0f / 116.0f;
// What a float's bits divided by 3 need added to give a cube root within a few percent.
constexpr float kCubeRootBias = 709921077.0f;
constexpr int32_t kCubeRootSteps = 2;
constexpr float kChromaCompression = 0.015f;

// Cube roots, a lane each: dividing a float's bits by 3 divides its exponent by 3, a first guess
// within a few percent (divided in floating point; its rounding does not matter), which two
// Newton steps make exact to a few millionths.
template <typename F>
F CubeRoot(F x) {
  using I = IntsOf<F>;
  const I bits = std::bit_cast<I>(x);
  const F guess = __builtin_convertvector(bits, F) * (1.0f / 3.0f) + kCubeRootBias;
  F y = std::bit_cast<F>(__builtin_convertvector(guess, I));
  for (int32_t step = 0; step < kCubeRootSteps; ++step)
    y = (2.0f * y + x / (y * y)) * (1.0f / 3.0f);
  return y;
}

// CIELAB's f: both sides are worked out and one is chosen.
template <typename F>
F LabF(F t) {
  const F threshold = F{} + kThreshold;
  const F root = CubeRoot(t > threshold ? t : threshold);
  return t > threshold ? root : kSlope * t + kOffset;
}

template <typename F>
void ConvertLanes(const float* red, const float* green, const float* blue, int32_t n, float* toL,
                  float* toA, float* toB) {
  for (int32_t i = 0; i < n; i += kWidth<F>) {
    const auto at = static_cast<size_t>(i);
    const F r = Load<F>(red + at);
    const F g = Load<F>(green + at);
    const F b = Load<F>(blue + at);
    const F fx = LabF(kXr * r + kXg * g + kXb * b);
    const F fy = LabF(kYr * r + kYg * g + kYb * b);
    const F fz = LabF(kZr * r + kZg * g + kZb * b);
    const F ca = 500.0f * (fx - fy);
    const F cb = 200.0f * (fy - fz);
    const F squared = ca * ca + cb * cb;
    F chroma;
    for (size_t lane = 0; lane < static_cast<size_t>(kWidth<F>); ++lane)
      chroma[lane] = std::sqrt(squared[lane]);
    const F squeeze = 1.0f / (1.0f + kChromaCompression * chroma);
    Store(116.0f * fy - 16.0f, toL + at);
    Store(ca * squeeze, toA + at);
    Store(cb * squeeze, toB + at);
  }
}

// The nearest entry of each of a cell's 64 colours, by squared distance, each entry's distance
// tagged with its number in its lowest bits (float_lanes.h), so that one lane-wise minimum finds
// both; the lowest entry wins a tie.
template <typename F>
void NearestOfCell(const SpreadLanes& spread, const float* x, const float* y, const float* z,
                   uint8_t* indices) {
  using I = IntsOf<F>;
  constexpr auto kN = static_cast<size_t>(kWidth<F>);
  static_assert((kEntries & (kEntries - 1)) == 0);
  for (size_t i = 0; i < kCellPixels; i += kN) {
    const F l = Load<F>(x + i);
    const F a = Load<F>(y + i);
    const F b = Load<F>(z + i);
    // The entries' spread lanes lie on whole vectors.
    const auto entry = [&](const std::array<float, kEntries * kMostLanes>& at, size_t k) {
      return *static_cast<const F*>(__builtin_assume_aligned(at.data() + k * kN, sizeof(F)));
    };
    const auto tagged = [&](size_t k, I tag) {
      const F dl = l - entry(spread.l, k);
      const F da = a - entry(spread.a, k);
      const F db = b - entry(spread.b, k);
      const F d = dl * dl + da * da + db * db;
      return std::bit_cast<F>((std::bit_cast<I>(d) & ~(kEntries - 1)) | tag);
    };
    I tag{};
    F lowest = tagged(0, tag);
    for (size_t k = 1; k < static_cast<size_t>(spread.entries); ++k) {
      tag += 1;
      const F d = tagged(k, tag);
      lowest = lowest < d ? lowest : d;
    }
    const I nearest = std::bit_cast<I>(lowest) & (kEntries - 1);
    for (size_t lane = 0; lane < kN; ++lane)
      indices[i + lane] = static_cast<uint8_t>(nearest[lane]);
  }
}

// Each entry's coordinates in `width` lanes, entry k from k * width on.
template <size_t kWidthOf>
void SpreadWidth(const Planes<kEntries>& at, SpreadLanes& spread) {
  for (size_t k = 0; k < kEntries; ++k) {
    for (size_t lane = 0; lane < kWidthOf; ++lane) {
      spread.l[k * kWidthOf + lane] = at.l[k];
      spread.a[k * kWidthOf + lane] = at.a[k];
      spread.b[k * kWidthOf + lane] = at.b[k];
    }
  }
}

#ifdef PCEBG_EIGHT_LANES
[[gnu::target("avx2"), gnu::flatten]] void ConvertEight(const float* red, const float* green,
                                                        const float* blue, int32_t n, float* toL,
                                                        float* toA, float* toB) {
  ConvertLanes<EightFloats>(red, green, blue, n, toL, toA, toB);
}

[[gnu::target("avx2"), gnu::flatten]] void NearestOfCellEight(const SpreadLanes& spread,
                                                              const float* x, const float* y,
                                                              const float* z, uint8_t* indices) {
  NearestOfCell<EightFloats>(spread, x, y, z, indices);
}
#endif

}  // namespace

Lanes MachineLanes() {
#ifdef PCEBG_EIGHT_LANES
  // What the C library found of the processor at start-up (no instruction asks it again), and
  // that the system keeps the wide registers.
#ifdef __clang__
  // Clang cannot read the C library's header as C++ (it names `_Bool`); the compiler's runtime
  // found the same at start-up, the wide registers' state included.
  static const Lanes lanes = __builtin_cpu_supports("avx2") ? Lanes::kEight : Lanes::kFour;
#else
  static const Lanes lanes = CPU_FEATURE_ACTIVE(AVX2) ? Lanes::kEight : Lanes::kFour;
#endif
  return lanes;
#else
  return Lanes::kFour;
#endif
}

void ToWorkingSpace(const float* red, const float* green, const float* blue, int32_t n, float* toL,
                    float* toA, float* toB, Lanes lanes) {
#ifdef PCEBG_EIGHT_LANES
  if (lanes == Lanes::kEight) {
    ConvertEight(red, green, blue, n, toL, toA, toB);
    return;
  }
#endif
  (void)lanes;
  ConvertLanes<FloatLanes>(red, green, blue, n, toL, toA, toB);
}

void SpreadOverLanes(const Planes<kEntries>& at, int32_t entries, Lanes lanes,
                     SpreadLanes& spread) {
  spread.lanes = lanes;
  spread.entries = entries;
  if (lanes == Lanes::kEight) {
    SpreadWidth<kMostLanes>(at, spread);
  } else {
    SpreadWidth<kLanes>(at, spread);
  }
}

void NearestEntries(const SpreadLanes& spread, const float* x, const float* y, const float* z,
                    uint8_t* indices) {
#ifdef PCEBG_EIGHT_LANES
  if (spread.lanes == Lanes::kEight) {
    NearestOfCellEight(spread, x, y, z, indices);
    return;
  }
#endif
  NearestOfCell<FloatLanes>(spread, x, y, z, indices);
}

}  // namespace pcebg::quality
