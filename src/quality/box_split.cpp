// The split of a set of colours into boxes, for the first entries of a palette and the first
// groups of cells: always the box with the largest squared error next, at the mean of its widest
// coordinate, until there are as many boxes as asked for or no box can be split. The boxes'
// means are the centres.
#include <algorithm>
#include <vector>

#include "quality/quality_stages.h"

namespace pcebg::quality {
namespace {

// The number, sums and sums of squares of a set of colours, from which their mean and squared
// error follow.
struct Moments {
  double count = 0;
  std::array<double, 3> sum{};
  std::array<double, 3> squares{};

  void Add(float l, float a, float b) {
    count += 1;
    sum[0] += l;
    sum[1] += a;
    sum[2] += b;
    squares[0] += static_cast<double>(l) * l;
    squares[1] += static_cast<double>(a) * a;
    squares[2] += static_cast<double>(b) * b;
  }
  double Spread(size_t axis) const {
    return count > 0 ? std::max(0.0, squares[axis] - sum[axis] * sum[axis] / count) : 0;
  }
  double Error() const { return Spread(0) + Spread(1) + Spread(2); }
  Colour Mean() const {
    return {static_cast<float>(sum[0] / count), static_cast<float>(sum[1] / count),
            static_cast<float>(sum[2] / count)};
  }
  Moments Minus(const Moments& part) const {
    Moments rest;
    rest.count = count - part.count;
    for (size_t i = 0; i < 3; ++i) {
      rest.sum[i] = sum[i] - part.sum[i];
      rest.squares[i] = squares[i] - part.squares[i];
    }
    return rest;
  }
};

// Puts the members whose coordinate is below `below` first, in their order, then the others in
// theirs; returns how many are below. Every member is written to both sides' next place and the
// side's count moves on by the comparison, so that no branch depends on the colours.
int32_t PartitionBelow(const float* coordinate, float below, int32_t* members, int32_t n,
                       int32_t* scratch) {
  int32_t low = 0;
  int32_t high = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t m = members[i];
    const int32_t is = coordinate[static_cast<size_t>(m)] < below ? 1 : 0;
    members[low] = m;
    scratch[high] = m;
    low += is;
    high += 1 - is;
  }
  std::copy_n(scratch, high, members + low);
  return low;
}

}  // namespace

int32_t SplitIntoBoxes(const float* l, const float* a, const float* b, std::span<int32_t> members,
                       int32_t boxes, std::array<Colour, kMaxBoxes>& centres) {
  const auto n = static_cast<int32_t>(members.size());
  if (n == 0) return 0;
  std::vector<int32_t> scratch(members.size());  // room for the splits
  const float* axes[3] = {l, a, b};
  std::array<int32_t, kMaxBoxes> begin{};
  std::array<int32_t, kMaxBoxes> end{};
  std::array<Moments, kMaxBoxes> moments{};
  std::array<bool, kMaxBoxes> whole{};  // boxes that cannot be split
  const auto measure = [&](int32_t from, int32_t to) {
    Moments m;
    for (int32_t i = from; i < to; ++i) {
      const auto at = static_cast<size_t>(members[i]);
      m.Add(l[at], a[at], b[at]);
    }
    return m;
  };
  int32_t count = 1;
  end[0] = n;
  moments[0] = measure(0, n);
  while (count < boxes) {
    int32_t widest = -1;
    for (int32_t box = 0; box < count; ++box) {
      const Moments& m = moments[static_cast<size_t>(box)];
      if (whole[static_cast<size_t>(box)] || m.count < 2 || m.Error() <= 0) continue;
      if (widest < 0 || m.Error() > moments[static_cast<size_t>(widest)].Error()) widest = box;
    }
    if (widest < 0) break;
    const auto w = static_cast<size_t>(widest);
    size_t axis = 0;
    for (size_t k = 1; k < 3; ++k) {
      if (moments[w].Spread(k) > moments[w].Spread(axis)) axis = k;
    }
    const float* coordinate = axes[axis];
    const auto mean = static_cast<float>(moments[w].sum[axis] / moments[w].count);
    const int32_t split = PartitionBelow(coordinate, mean, members.data() + begin[w],
                                         end[w] - begin[w], scratch.data()) +
                          begin[w];
    if (split == begin[w] || split == end[w]) {
      whole[w] = true;  // the rounding of the mean left nothing to split on
      continue;
    }
    const auto next = static_cast<size_t>(count++);
    begin[next] = split;
    end[next] = end[w];
    end[w] = split;
    const Moments all = moments[w];
    moments[w] = measure(begin[w], end[w]);
    moments[next] = all.Minus(moments[w]);
  }
  for (int32_t box = 0; box < count; ++box)
    centres[static_cast<size_t>(box)] = moments[static_cast<size_t>(box)].Mean();
  return count;
}

}  // namespace pcebg::quality
