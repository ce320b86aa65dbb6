// The colours of a Region's list grouped by their counts: one bucket per count, each holding its
// colours in the order they were added. Walking the buckets from the highest count down, each
// from its first colour on, gives the order of the list.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "conversion_types.h"

namespace pcebg {

class ColourBuckets {
 public:
  static constexpr int32_t kNone = -1;

  // Empties every bucket.
  void Clear() { occupied_.fill(0); }

  // Adds a colour behind the others of its count (1 .. the pixels of a Region).
  void Append(ColourCode colour, int32_t count) {
    const auto c = static_cast<size_t>(count);
    next_[colour] = kNone;
    if (!IsOccupied(count)) {
      occupied_[c / 64] |= uint64_t{1} << (c % 64);
      head_[c] = static_cast<int16_t>(colour);
      previous_[colour] = kNone;
    } else {
      next_[static_cast<size_t>(tail_[c])] = static_cast<int16_t>(colour);
      previous_[colour] = tail_[c];
    }
    tail_[c] = static_cast<int16_t>(colour);
  }

  // Takes a colour out of the bucket of its count. Its own links stay as they were, so that the
  // colour that stood before it can still be found.
  void Remove(ColourCode colour, int32_t count) {
    const auto c = static_cast<size_t>(count);
    const int16_t before = previous_[colour];
    const int16_t after = next_[colour];
    if (before != kNone) {
      next_[static_cast<size_t>(before)] = after;
    } else {
      head_[c] = after;
    }
    if (after != kNone) {
      previous_[static_cast<size_t>(after)] = before;
    } else {
      tail_[c] = before;
    }
    if (head_[c] == kNone) occupied_[c / 64] &= ~(uint64_t{1} << (c % 64));
  }

  int32_t First(int32_t count) const { return head_[static_cast<size_t>(count)]; }
  int32_t Last(int32_t count) const { return tail_[static_cast<size_t>(count)]; }
  int32_t Next(ColourCode colour) const { return next_[colour]; }
  int32_t Previous(ColourCode colour) const { return previous_[colour]; }

  // The lowest count above `count` that has colours, or kNone.
  int32_t CountAbove(int32_t count) const {
    int32_t c = count + 1;
    if (c > kRegionPixels) return kNone;
    auto word = static_cast<size_t>(c / 64);
    uint64_t bits = occupied_[word] & (~uint64_t{0} << (c % 64));
    while (bits == 0) {
      if (++word == occupied_.size()) return kNone;
      bits = occupied_[word];
    }
    return static_cast<int32_t>(64 * word) + std::countr_zero(bits);
  }

  // The highest count below `count` that has colours, or kNone.
  int32_t CountBelow(int32_t count) const {
    const int32_t c = count - 1;
    if (c < 0) return kNone;
    auto word = static_cast<size_t>(c / 64);
    uint64_t bits = occupied_[word] & (~uint64_t{0} >> (63 - c % 64));
    while (bits == 0) {
      if (word-- == 0) return kNone;
      bits = occupied_[word];
    }
    return static_cast<int32_t>(64 * word) + 63 - std::countl_zero(bits);
  }

 private:
  bool IsOccupied(int32_t count) const {
    const auto c = static_cast<size_t>(count);
    return ((occupied_[c / 64] >> (c % 64)) & 1) != 0;
  }

  static constexpr size_t kWords = (kRegionPixels + 1 + 63) / 64;
  std::array<uint64_t, kWords> occupied_{};
  std::array<int16_t, kRegionPixels + 1> head_{};  // valid where the count's bit is set
  std::array<int16_t, kRegionPixels + 1> tail_{};
  std::array<int16_t, kColourCodes> next_{};
  std::array<int16_t, kColourCodes> previous_{};
};

}  // namespace pcebg
