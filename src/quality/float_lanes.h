// Four floats worked on at once (the compiler's vector types, which GCC and Clang lower to the
// machine's vector instructions or to plain ones), for the searches over a palette's 16 entries
// that run once per pixel. Each lane is plain IEEE float arithmetic, so the results are the same
// on every machine.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pcebg::quality {

constexpr int32_t kLanes = 4;
using FloatLanes = float __attribute__((vector_size(kLanes * sizeof(float))));
using IntLanes = int32_t __attribute__((vector_size(kLanes * sizeof(int32_t))));

// Eight lanes, for the loops built for processors with AVX2. The tables that hold them are
// aligned as wide (alignas): the type's own alignment is that of four lanes where the processor
// is not known to have AVX.
constexpr size_t kMostLanes = 8;
using EightFloats = float __attribute__((vector_size(kMostLanes * sizeof(float))));

// The integer lanes that go with float lanes F (the type of their comparison), and their count.
template <typename F>
using IntsOf = decltype(F{} < F{});
template <typename F>
constexpr int32_t kWidth = static_cast<int32_t>(sizeof(F) / sizeof(float));

inline FloatLanes LoadLanes(const float* from) {
  FloatLanes lanes;
  std::memcpy(&lanes, from, sizeof(lanes));
  return lanes;
}
inline void StoreLanes(FloatLanes lanes, float* to) { std::memcpy(to, &lanes, sizeof(lanes)); }

inline FloatLanes Lower(FloatLanes x, FloatLanes y) { return x < y ? x : y; }
inline FloatLanes Higher(FloatLanes x, FloatLanes y) { return x > y ? x : y; }

// The lowest of the four lanes, in every lane.
inline FloatLanes LowestLane(FloatLanes x) {
  x = Lower(x, __builtin_shufflevector(x, x, 2, 3, 0, 1));
  return Lower(x, __builtin_shufflevector(x, x, 1, 0, 3, 2));
}

// Tagged distances: a candidate's number put into the lowest bits of its distance. Distances
// that are not negative keep their order that way (as floats and as integers), so that one
// lane-wise minimum finds both the lowest distance and its number. The distances lose those
// bits: two within a few millionths of each other count as equal, and the lower number wins.
template <int32_t kNumbers>
inline FloatLanes Tagged(FloatLanes distance, IntLanes number) {
  static_assert((kNumbers & (kNumbers - 1)) == 0, "the numbers fill the lowest bits");
  return std::bit_cast<FloatLanes>((std::bit_cast<IntLanes>(distance) & ~(kNumbers - 1)) | number);
}

// The number in a tagged distance, and the distance without it.
template <int32_t kNumbers>
inline IntLanes TagOf(FloatLanes tagged) {
  return std::bit_cast<IntLanes>(tagged) & (kNumbers - 1);
}
template <int32_t kNumbers>
inline FloatLanes Untagged(FloatLanes tagged) {
  return std::bit_cast<FloatLanes>(std::bit_cast<IntLanes>(tagged) & ~(kNumbers - 1));
}

}  // namespace pcebg::quality
