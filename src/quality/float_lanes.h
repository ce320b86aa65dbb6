// Four floats worked on at once (the compiler's vector types, which GCC and Clang lower to the
// machine's vector instructions or to plain ones), for the searches over a palette's 16 entries
// that run once per pixel. Each lane is plain IEEE float arithmetic, so the results are the same
// on every machine.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace pcebg::quality {

constexpr int32_t kLanes = 4;
using FloatLanes = float __attribute__((vector_size(kLanes * sizeof(float))));
using IntLanes = int32_t __attribute__((vector_size(kLanes * sizeof(int32_t))));

inline FloatLanes LoadLanes(const float* from) {
  FloatLanes lanes;
  std::memcpy(&lanes, from, sizeof(lanes));
  return lanes;
}
inline void StoreLanes(FloatLanes lanes, float* to) { std::memcpy(to, &lanes, sizeof(lanes)); }

inline FloatLanes Lower(FloatLanes x, FloatLanes y) { return x < y ? x : y; }
inline IntLanes Lower(IntLanes x, IntLanes y) { return x < y ? x : y; }
inline FloatLanes Higher(FloatLanes x, FloatLanes y) { return x > y ? x : y; }

// The lowest of the four lanes, in every lane.
inline FloatLanes LowestLane(FloatLanes x) {
  x = Lower(x, __builtin_shufflevector(x, x, 2, 3, 0, 1));
  return Lower(x, __builtin_shufflevector(x, x, 1, 0, 3, 2));
}
inline IntLanes LowestLane(IntLanes x) {
  x = Lower(x, __builtin_shufflevector(x, x, 2, 3, 0, 1));
  return Lower(x, __builtin_shufflevector(x, x, 1, 0, 3, 2));
}

// The number of the first of N x 4 values that are not negative that is the lowest: lane j of
// group k is value 4k + j. Each value's number is put into its lowest bits, which values that
// are not negative leave in order, so that lane-wise minimums find both at once (values within
// a few millionths of each other count as equal).
template <size_t N>
int32_t FirstLowest(const std::array<FloatLanes, N>& values) {
  constexpr int32_t kNumbers = static_cast<int32_t>(N) * kLanes;
  static_assert((kNumbers & (kNumbers - 1)) == 0);
  const IntLanes high = IntLanes{} + ~(kNumbers - 1);
  const auto tagged = [&](size_t k) {
    const IntLanes numbers = IntLanes{0, 1, 2, 3} + static_cast<int32_t>(kLanes * k);
    return std::bit_cast<FloatLanes>((std::bit_cast<IntLanes>(values[k]) & high) | numbers);
  };
  FloatLanes lowest = tagged(0);
  for (size_t k = 1; k < N; ++k) lowest = Lower(lowest, tagged(k));
  return std::bit_cast<IntLanes>(LowestLane(lowest))[0] & (kNumbers - 1);
}

}  // namespace pcebg::quality
