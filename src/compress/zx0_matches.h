// The match finder of the ZX0 compressor: for each position, the copies from earlier data that
// the parse may choose, found in a binary tree of the earlier positions that start with the same
// two bytes, ordered by the bytes that follow.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pcebg {

// A copy of `length` bytes from `offset` bytes back.
struct Zx0Match {
  uint32_t length;
  uint32_t offset;
};

// The number of equal bytes at `a` and `b` (a < b), at most `limit`.
uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t limit);

class Zx0MatchFinder {
 public:
  // Copies reach back at most `maxOffset` bytes and are at most `maxLength` long.
  Zx0MatchFinder(std::span<const uint8_t> data, uint32_t maxOffset, uint32_t maxLength);

  // The copies at `position`: in `matches` each longer and from farther back than the one
  // before, each the nearest of its length that the search met; in `others` the first two
  // farther ones it met that were no longer than the longest before them. Then
  // `position` joins the trees. Positions are asked for in increasing order, each once; Skip
  // stands for those not asked for.
  void Find(uint32_t position, std::vector<Zx0Match>& matches, std::vector<Zx0Match>& others);
  void Skip(uint32_t position);

 private:
  // Searches `position`'s tree, then makes `position` its root; records copies when asked.
  void Walk(uint32_t position, std::vector<Zx0Match>* matches, std::vector<Zx0Match>* others);

  std::span<const uint8_t> data_;
  uint32_t maxOffset_;
  uint32_t maxLength_;
  std::vector<int32_t> root_;      // The latest position with each pair of bytes, -1 for none.
  std::vector<int32_t> children_;  // Per position: the trees of older positions that sort before
                                   // it and after it, -1 for none.
};

}  // namespace pcebg
