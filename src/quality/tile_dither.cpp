// The kept tiles dithered for the blurred picture (tile_dither.h).
//
// The error of a pixel is what it shows less its target; the blurred error is that error
// convolved with the Gaussian g, and the cost the sum of its squares. Moving pixel q by d
// changes the cost by 2 d . C(q) + |d|^2 A(0), where A is g convolved with itself (a Gaussian
// of sigma sqrt 2, scaled so that A(0) is 1) and C is the error convolved with A; once the move
// is made, C changes by A(r - q) d around q. The same pixel of two cells lies a multiple of 8
// pixels apart, beyond the reach of A, so the changes of the cells that share a tile add up.
#include "quality/tile_dither.h"

#include <algorithm>
#include <cmath>

namespace pcebg::quality {
namespace {

constexpr int32_t kReach = kDitherReach;  // A taken to 3 pixels from its centre
constexpr int32_t kTaps = 2 * kReach + 1;
constexpr int32_t kSweeps = 3;
constexpr size_t kEntryLanes = kEntries / kLanes;
// exp(-k^2 / 4) for k = -3 .. 3: one dimension of A, without a library function.
constexpr std::array<float, kTaps> kTap = {0.1053992f, 0.3678794f, 0.7788008f, 1.0f,
                                           0.7788008f, 0.3678794f, 0.1053992f};

constexpr std::array<float, kTaps * kTaps> MakeSpread() {
  std::array<float, kTaps * kTaps> spread{};
  for (size_t v = 0; v < kTaps; ++v) {
    for (size_t u = 0; u < kTaps; ++u) spread[v * kTaps + u] = kTap[v] * kTap[u];
  }
  return spread;
}
constexpr std::array<float, kTaps* kTaps> kSpread = MakeSpread();

using Field = DitherField;

// A palette's entries four at a time: twice their coordinates; for each entry f, |e|^2 - 2 e . f
// of every entry e; and the distance from each entry to the nearest other of the palette.
struct EntryLanes {
  std::array<FloatLanes, kEntryLanes> l{}, a{}, b{};
  std::array<std::array<FloatLanes, kEntryLanes>, kEntries> cross{};
  std::array<float, kEntries> nearest{};
};

EntryLanes LanesOf(const std::array<Colour, kEntries>& entries, int32_t size) {
  EntryLanes lanes;
  for (size_t e = 0; e < kEntries; ++e) {
    const Colour& x = entries[e];
    lanes.l[e / kLanes][e % kLanes] = 2 * x.l;
    lanes.a[e / kLanes][e % kLanes] = 2 * x.a;
    lanes.b[e / kLanes][e % kLanes] = 2 * x.b;
    float nearest = kFar;
    for (size_t f = 0; f < kEntries; ++f) {
      const Colour& y = entries[f];
      lanes.cross[f][e / kLanes][e % kLanes] =
          x.l * x.l + x.a * x.a + x.b * x.b - 2 * (x.l * y.l + x.a * y.a + x.b * y.b);
      if (f != e && f < static_cast<size_t>(size)) {
        nearest = std::min(nearest, SquaredDistance(x.l, x.a, x.b, y));
      }
    }
    lanes.nearest[e] = std::sqrt(nearest);
  }
  return lanes;
}

// The error of every pixel convolved with A: each row of the picture's error convolved along
// the row, then spread up and down its column.
Field ConvolvedError(PictureSize size, const std::vector<Planes<kCellPixels>>& targets,
                     const std::vector<int32_t>& tileOf, const CellGroups& groups,
                     const TileLooks& looks,
                     const std::vector<std::array<uint8_t, kCellPixels>>& patterns) {
  const int32_t columns = size.Columns();
  const int32_t width = size.width;
  Field field;
  field.stride = width + 2 * kReach;
  field.at.assign(static_cast<size_t>(field.stride * (size.height + 2 * kReach)), FloatLanes{});
  // One row of the error, with a border of 0 twice as wide as A's reach.
  std::vector<FloatLanes> error(static_cast<size_t>(width + 4 * kReach));
  std::vector<FloatLanes> along(static_cast<size_t>(field.stride));
  for (int32_t y = 0; y < size.height; ++y) {
    for (int32_t column = 0; column < columns; ++column) {
      const auto c = static_cast<size_t>(y / kTileSize * columns + column);
      const auto& pattern = patterns[static_cast<size_t>(tileOf[c])];
      const auto& entries = looks.entries[groups[c]];
      for (int32_t x = 0; x < kTileSize; ++x) {
        const auto n = static_cast<size_t>(y % kTileSize * kTileSize + x);
        const Colour& shown = entries[pattern[n]];
        error[static_cast<size_t>(2 * kReach + column * kTileSize + x)] = FloatLanes{
            shown.l - targets[c].l[n], shown.a - targets[c].a[n], shown.b - targets[c].b[n], 0};
      }
    }
    for (size_t x = 0; x < along.size(); ++x) {
      FloatLanes sum{};
      for (size_t k = 0; k < kTaps; ++k) sum += kTap[k] * error[x + k];
      along[x] = sum;
    }
    for (int32_t k = 0; k < kTaps; ++k) {
      FloatLanes* to = field.at.data() + field.Of(-kReach, y - kReach + k);
      const float w = kTap[static_cast<size_t>(k)];
      for (size_t x = 0; x < along.size(); ++x) to[x] += w * along[x];
    }
  }
  return field;
}

// Adds d times A around the field's place `at`.
void Spread(Field& field, size_t at, FloatLanes d) {
  const size_t corner = at - static_cast<size_t>(kReach * field.stride + kReach);
  FloatLanes* around = field.at.data() + corner;
  uint8_t* stale = field.stale.data() + corner;
  for (size_t v = 0; v < kTaps; ++v, around += field.stride, stale += field.stride) {
    for (size_t u = 0; u < kTaps; ++u) around[u] += kSpread[v * kTaps + u] * d;
    std::fill_n(stale, kTaps, 1);
  }
}

}  // namespace

void DitherKeptTiles(PictureSize size, const std::vector<Planes<kCellPixels>>& targets,
                     const std::vector<int32_t>& tileOf, std::span<const int32_t> before,
                     const CellGroups& groups, const TileLooks& looks,
                     std::vector<std::array<uint8_t, kCellPixels>>& patterns, Field& field) {
  const int32_t columns = size.Columns();
  if (before.empty()) {
    field = ConvolvedError(size, targets, tileOf, groups, looks, patterns);
    field.stale.assign(field.at.size(), 1);
  }
  // A cell that takes another tile changes the field where the tiles differ, and what each of
  // its pixels weighs in its new tile.
  for (size_t c = 0; c < before.size(); ++c) {
    if (before[c] == tileOf[c]) continue;
    const auto cell = static_cast<int32_t>(c);
    const size_t at = field.Of(cell % columns * kTileSize, cell / columns * kTileSize);
    for (size_t y = 0; y < kTileSize; ++y) {
      std::fill_n(field.stale.begin() +
                      static_cast<std::ptrdiff_t>(at + y * static_cast<size_t>(field.stride)),
                  kTileSize, 1);
    }
    const auto& entries = looks.entries[groups[c]];
    const auto& from = patterns[static_cast<size_t>(before[c])];
    const auto& to = patterns[static_cast<size_t>(tileOf[c])];
    for (size_t i = 0; i < kCellPixels; ++i) {
      if (from[i] == to[i]) continue;
      const Colour& x = entries[to[i]];
      const Colour& y = entries[from[i]];
      Spread(field, at + i / kTileSize * static_cast<size_t>(field.stride) + i % kTileSize,
             FloatLanes{x.l - y.l, x.a - y.a, x.b - y.b, 0});
    }
  }
  std::vector<EntryLanes> lanes(kPalettes);
  for (size_t p = 0; p < kPalettes; ++p) {
    if (looks.taken[p]) lanes[p] = LanesOf(looks.entries[p], std::max(looks.sizes[p], 1));
  }
  // The cells that take each tile, in order of palette: where each starts in the field and its
  // number; and the palettes among them, each with how many cells take it and where they end.
  struct Taker {
    size_t at;
    int32_t cell;
  };
  struct Share {
    uint8_t palette;
    float count;
    size_t end;
  };
  std::vector<std::vector<Taker>> takers(patterns.size());
  std::vector<std::vector<Share>> shares(patterns.size());
  {
    std::vector<int32_t> order(tileOf.size());
    for (size_t c = 0; c < order.size(); ++c) order[c] = static_cast<int32_t>(c);
    std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
      return groups[static_cast<size_t>(x)] < groups[static_cast<size_t>(y)];
    });
    for (const int32_t cell : order) {
      const auto t = static_cast<size_t>(tileOf[static_cast<size_t>(cell)]);
      const uint8_t p = groups[static_cast<size_t>(cell)];
      takers[t].push_back({field.Of(cell % columns * kTileSize, cell / columns * kTileSize), cell});
      if (shares[t].empty() || shares[t].back().palette != p) shares[t].push_back({p, 0, 0});
      shares[t].back().count += 1;
      shares[t].back().end = takers[t].size();
    }
  }
  std::array<FloatLanes, kPalettes> sums{};
  for (int32_t sweep = 0; sweep < kSweeps; ++sweep) {
    bool changed = false;
    for (size_t t = 0; t < patterns.size(); ++t) {
      const auto& cells = takers[t];
      if (cells.empty()) continue;
      // Entries that some taker's palette lacks are never chosen.
      std::array<FloatLanes, kEntryLanes> barred{};
      for (const Share& share : shares[t]) {
        for (auto e = static_cast<size_t>(std::max(looks.sizes[share.palette], 1)); e < kEntries;
             ++e) {
          barred[e / kLanes][e % kLanes] = kFar;
        }
      }
      auto& pattern = patterns[t];
      for (int32_t i = 0; i < kCellPixels; ++i) {
        const uint8_t from = pattern[static_cast<size_t>(i)];
        const auto offset = static_cast<size_t>(i / kTileSize * field.stride + i % kTileSize);
        // A pixel is looked at again once the field has changed at one of its cells.
        uint8_t stale = 0;
        for (const Taker& taker : cells) {
          stale |= field.stale[taker.at + offset];
          field.stale[taker.at + offset] = 0;
        }
        if (stale == 0) continue;
        // The n cells of a palette change the cost by 2 d . S + n |d|^2, S the sum of their C:
        // at least |d| (n |d| - 2 |S|). No entry can do better where, in every palette, the
        // nearest other entry lies too far from the shown one.
        float bound = 0;
        size_t first = 0;
        for (size_t g = 0; g < shares[t].size(); ++g) {
          const Share& share = shares[t][g];
          FloatLanes sum{};
          for (size_t k = first; k < share.end; ++k) sum += field.at[cells[k].at + offset];
          first = share.end;
          sums[g] = sum;
          const float squared = sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2];
          const float reach = std::sqrt(squared);
          const float step = lanes[share.palette].nearest[from];
          bound += share.count * step >= reach ? step * (share.count * step - 2 * reach)
                                               : -squared / share.count;
        }
        if (bound >= 0) continue;
        std::array<FloatLanes, kEntryLanes> change = barred;
        for (size_t g = 0; g < shares[t].size(); ++g) {
          const FloatLanes& sum = sums[g];
          const EntryLanes& entry = lanes[shares[t][g].palette];
          const auto& cross = entry.cross[from];
          const float n = shares[t][g].count;
          for (size_t j = 0; j < kEntryLanes; ++j) {
            change[j] +=
                entry.l[j] * sum[0] + entry.a[j] * sum[1] + entry.b[j] * sum[2] + n * cross[j];
          }
        }
        const float stay =
            change[from / kLanes][from % kLanes] - barred[from / kLanes][from % kLanes];
        const float best =
            LowestLane(Lower(Lower(change[0], change[1]), Lower(change[2], change[3])))[0];
        if (!(best < stay)) continue;
        int32_t to = 0;
        while (change[static_cast<size_t>(to / kLanes)][to % kLanes] != best) ++to;
        changed = true;
        pattern[static_cast<size_t>(i)] = static_cast<uint8_t>(to);
        first = 0;
        for (const Share& share : shares[t]) {
          const Colour& x = looks.entries[share.palette][static_cast<size_t>(to)];
          const Colour& y = looks.entries[share.palette][from];
          const FloatLanes d = {x.l - y.l, x.a - y.a, x.b - y.b, 0};
          for (size_t k = first; k < share.end; ++k) {
            Spread(field, cells[k].at + offset, d);
          }
          first = share.end;
        }
      }
    }
    if (!changed) break;
  }
}

}  // namespace pcebg::quality
