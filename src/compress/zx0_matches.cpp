// Each pair of first bytes has a binary tree of the positions that start with it: every position
// holds the older ones whose following bytes sort before its own on one side and those that sort
// after on the other, so that a walk down from the newest meets the longest copies, and the
// nearest of each length, first. Each new position becomes the root of its tree: the walk that
// searches splits the old tree into the two sides. Copies are compared up to kTreeLength bytes;
// the walk stops at the offset limit, cutting off what lies beyond, and after kSteps nodes.
#include "compress/zx0_matches.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pcebg {
namespace {

constexpr int32_t kSteps = 32;
constexpr uint32_t kTreeLength = 256;
// How many farther copies, no longer than a nearer one, one search gives at most.
constexpr size_t kOthers = 2;

uint32_t PairAt(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

}  // namespace

uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t length = 0;
  while (length + 8 <= limit) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a + length, 8);
    std::memcpy(&y, b + length, 8);
    if (x != y) {
      // The first byte that differs is the lowest in memory order.
      const uint64_t difference = x ^ y;
      if constexpr (std::endian::native == std::endian::little) {
        return length + static_cast<uint32_t>(std::countr_zero(difference)) / 8;
      } else {
        return length + static_cast<uint32_t>(std::countl_zero(difference)) / 8;
      }
    }
    length += 8;
  }
  while (length < limit && a[length] == b[length]) ++length;
  return length;
}

Zx0MatchFinder::Zx0MatchFinder(std::span<const uint8_t> data, uint32_t maxOffset,
                               uint32_t maxLength)
    : data_(data),
      maxOffset_(maxOffset),
      maxLength_(maxLength),
      root_(size_t{1} << 16, -1),
      children_(2 * data.size(), -1) {}

void Zx0MatchFinder::Find(uint32_t position, std::vector<Zx0Match>& matches,
                          std::vector<Zx0Match>& others) {
  matches.clear();
  others.clear();
  Walk(position, &matches, &others);
}

void Zx0MatchFinder::Skip(uint32_t position) { Walk(position, nullptr, nullptr); }

void Zx0MatchFinder::Walk(uint32_t position, std::vector<Zx0Match>* matches,
                          std::vector<Zx0Match>* others) {
  const auto size = static_cast<uint32_t>(data_.size());
  if (position + 1 >= size) return;
  const uint8_t* here = &data_[position];
  const uint32_t limit = std::min(kTreeLength, size - position);
  int32_t& root = root_[PairAt(here)];
  int32_t node = root;
  root = static_cast<int32_t>(position);
  // Where the next node that sorts before `here` goes, and the next that sorts after; and how
  // many bytes each side is known to share with `here`.
  int32_t* before = &children_[2 * size_t{position}];
  int32_t* after = &children_[2 * size_t{position} + 1];
  uint32_t beforeLength = 2;
  uint32_t afterLength = 2;
  uint32_t best = 1;
  for (int32_t step = 0;; ++step) {
    if (node < 0 || step == kSteps || position - static_cast<uint32_t>(node) > maxOffset_) {
      *before = -1;
      *after = -1;
      return;
    }
    const auto older = static_cast<uint32_t>(node);
    const uint8_t* there = &data_[older];
    uint32_t length = std::min(beforeLength, afterLength);
    length += CommonLength(there + length, here + length, limit - length);
    if (length <= best) {
      if (others && others->size() < kOthers) others->push_back({length, position - older});
    } else {
      best = length;
      if (matches) {
        uint32_t whole = length;
        if (length == kTreeLength) {
          // The tree compares no further; the copy may go on.
          whole += CommonLength(there + length, here + length,
                                std::min(maxLength_, size - position) - length);
        }
        matches->push_back({whole, position - older});
      }
    }
    int32_t* pair = &children_[2 * size_t{older}];
    if (length == limit) {
      // The same bytes as far as compared: `older`'s sides become `position`'s.
      *before = pair[0];
      *after = pair[1];
      return;
    }
    if (there[length] < here[length]) {
      *before = node;
      before = &pair[1];
      node = *before;
      beforeLength = length;
    } else {
      *after = node;
      after = &pair[0];
      node = *after;
      afterLength = length;
    }
  }
}

}  // namespace pcebg
