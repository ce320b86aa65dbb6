// The colours of a Region's list grouped by their counts: one bucket per count, each holding its
// colours in the order they were added. Walking the buckets from the highest count down, each
// from its first colour on, gives the order of the list.
//
// Each bucket is a ring of links through its colours and one node of its own, so that a colour
// goes in and out without a test of whether it is the first or the last of its bucket (tests
// that depend on the data alone, and whose branches would mostly be mispredicted).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "reduction/conversion_types.h"

namespace pcebg {

class ColourBuckets {
 public:
  static constexpr int32_t kNone = -1;

  // Empties every bucket.
  void Clear() { occupied_.fill(0); }

  // Adds a colour behind the others of its count (1 .. the pixels of a Region).
  void Append(ColourCode colour, int32_t count) {
    const int32_t bucket = BucketNode(count);
    const auto c = static_cast<size_t>(count);
    if (((occupied_[c / 64] >> (c % 64)) & 1) == 0) {
      next_[static_cast<size_t>(bucket)] = static_cast<int16_t>(bucket);
      previous_[static_cast<size_t>(bucket)] = static_cast<int16_t>(bucket);
      occupied_[c / 64] |= uint64_t{1} << (c % 64);
    }
    const int16_t last = previous_[static_cast<size_t>(bucket)];
    next_[colour] = static_cast<int16_t>(bucket);
    previous_[colour] = last;
    next_[static_cast<size_t>(last)] = static_cast<int16_t>(colour);
    previous_[static_cast<size_t>(bucket)] = static_cast<int16_t>(colour);
  }

  // Takes a colour out of its bucket. Its own links stay as they were, so that the colour that
  // stood before it can still be found.
  void Remove(ColourCode colour) {
    const auto before = static_cast<size_t>(previous_[colour]);
    const auto after = static_cast<size_t>(next_[colour]);
    next_[before] = static_cast<int16_t>(after);
    previous_[after] = static_cast<int16_t>(before);
    // A bucket left empty keeps its bit: the searches below pass over it.
  }

  // The first and the last colour of a bucket that has colours.
  int32_t First(int32_t count) const { return next_[static_cast<size_t>(BucketNode(count))]; }
  int32_t Last(int32_t count) const { return previous_[static_cast<size_t>(BucketNode(count))]; }

  // The colour after or before one in its bucket, kNone at the bucket's end.
  int32_t Next(ColourCode colour) const { return AsColour(next_[colour]); }
  int32_t Previous(ColourCode colour) const { return AsColour(previous_[colour]); }

  // The lowest count above `count` that has colours, or kNone.
  int32_t CountAbove(int32_t count) const {
    int32_t c = count;
    do {
      c = BucketAbove(c);
    } while (c != kNone && IsEmpty(c));
    return c;
  }

  // The highest count below `count` that has colours, or kNone.
  int32_t CountBelow(int32_t count) const {
    int32_t c = count;
    do {
      c = BucketBelow(c);
    } while (c != kNone && IsEmpty(c));
    return c;
  }

 private:
  // The lowest count above `count` whose bucket has been set up, or kNone.
  int32_t BucketAbove(int32_t count) const {
    const int32_t c = count + 1;
    if (c > kRegionPixels) return kNone;
    auto word = static_cast<size_t>(c / 64);
    uint64_t bits = occupied_[word] & (~uint64_t{0} << (c % 64));
    while (bits == 0) {
      if (++word == occupied_.size()) return kNone;
      bits = occupied_[word];
    }
    return static_cast<int32_t>(64 * word) + std::countr_zero(bits);
  }

  // The highest count below `count` whose bucket has been set up, or kNone.
  int32_t BucketBelow(int32_t count) const {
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

  bool IsEmpty(int32_t count) const {
    const auto bucket = static_cast<size_t>(BucketNode(count));
    return next_[bucket] == static_cast<int16_t>(bucket);
  }

  // The nodes 0 .. 511 are the colours, those from 512 on the buckets' own.
  static constexpr int32_t BucketNode(int32_t count) { return kColourCodes + count; }
  static constexpr int32_t AsColour(int16_t node) { return node < kColourCodes ? node : kNone; }

  static constexpr size_t kNodes = kColourCodes + kRegionPixels + 1;
  static constexpr size_t kWords = (kRegionPixels + 1 + 63) / 64;
  // A bucket's node is set up once its bit is set; its bucket may have been emptied since.
  std::array<uint64_t, kWords> occupied_{};
  std::array<int16_t, kNodes> next_{};
  std::array<int16_t, kNodes> previous_{};
};

}  // namespace pcebg
