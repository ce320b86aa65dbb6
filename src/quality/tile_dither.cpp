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

namespace pcebg::quality {
namespace {

constexpr int32_t kReach = 4;  // A taken to 4 pixels from its centre
constexpr int32_t kTaps = 2 * kReach + 1;
constexpr int32_t kSweeps = 3;
constexpr size_t kEntryLanes = kEntries / kLanes;
// exp(-k^2 / 4) for k = -4 .. 4: one dimension of A, without a library function.
constexpr std::array<float, kTaps> kTap = {0.0183156f, 0.1053992f, 0.3678794f, 0.7788008f, 1.0f,
                                           0.7788008f, 0.3678794f, 0.1053992f, 0.0183156f};

constexpr std::array<float, kTaps * kTaps> MakeSpread() {
  std::array<float, kTaps * kTaps> spread{};
  for (size_t v = 0; v < kTaps; ++v) {
    for (size_t u = 0; u < kTaps; ++u) spread[v * kTaps + u] = kTap[v] * kTap[u];
  }
  return spread;
}
constexpr std::array<float, kTaps * kTaps> kSpread = MakeSpread();

// C over the picture and a border of kReach pixels: l, a and b of a pixel in the first three
// lanes.
struct Field {
  int32_t stride = 0;
  std::vector<FloatLanes> at;
  size_t Of(int32_t x, int32_t y) const {
    return static_cast<size_t>((y + kReach) * stride + x + kReach);
  }
};

// A palette's entries four at a time, and their squared lengths.
struct EntryLanes {
  std::array<FloatLanes, kEntryLanes> l{}, a{}, b{}, squared{};
};

// The error of every pixel convolved with A, a row and then a column at a time. The border
// of the error is 0 and twice as wide as A's reach, so that the sums need no bounds.
Field ConvolvedError(PictureSize size, const std::vector<Planes<kCellPixels>>& targets,
                     const std::vector<int32_t>& tileOf, const CellGroups& groups,
                     const TileLooks& looks,
                     const std::vector<std::array<uint8_t, kCellPixels>>& patterns) {
  const int32_t columns = size.Columns();
  const int32_t width = size.width;
  const int32_t height = size.height;
  Field error;
  error.stride = width + 4 * kReach;
  error.at.assign(static_cast<size_t>(error.stride * (height + 4 * kReach)), FloatLanes{});
  // The error's own field starts kReach pixels into the border.
  const auto shift = static_cast<size_t>(kReach * error.stride + kReach);
  for (size_t c = 0; c < tileOf.size(); ++c) {
    const int32_t left = static_cast<int32_t>(c) % columns * kTileSize;
    const int32_t top = static_cast<int32_t>(c) / columns * kTileSize;
    const auto& pattern = patterns[static_cast<size_t>(tileOf[c])];
    const auto& entries = looks.entries[groups[c]];
    for (int32_t i = 0; i < kCellPixels; ++i) {
      const Colour& shown = entries[pattern[static_cast<size_t>(i)]];
      const auto n = static_cast<size_t>(i);
      error.at[shift + error.Of(left + i % kTileSize, top + i / kTileSize)] =
          FloatLanes{shown.l - targets[c].l[n], shown.a - targets[c].a[n],
                     shown.b - targets[c].b[n], 0};
    }
  }
  // Row sums over the picture's rows (and the border's, which stay 0), then column sums.
  std::vector<FloatLanes> rows(error.at.size());
  const auto stride = static_cast<size_t>(error.stride);
  for (size_t at = kReach; at + kReach < error.at.size(); ++at) {
    FloatLanes sum{};
    for (size_t k = 0; k < kTaps; ++k) sum += kTap[k] * error.at[at + k - kReach];
    rows[at] = sum;
  }
  Field field;
  field.stride = width + 2 * kReach;
  field.at.resize(static_cast<size_t>(field.stride * (height + 2 * kReach)));
  for (int32_t y = -kReach; y < height + kReach; ++y) {
    for (int32_t x = -kReach; x < width + kReach; ++x) {
      const size_t centre = shift + error.Of(x, y);
      FloatLanes sum{};
      for (size_t k = 0; k < kTaps; ++k) sum += kTap[k] * rows[centre + (k - kReach) * stride];
      field.at[field.Of(x, y)] = sum;
    }
  }
  return field;
}

}  // namespace

void DitherKeptTiles(PictureSize size, const std::vector<Planes<kCellPixels>>& targets,
                     const std::vector<int32_t>& tileOf, const CellGroups& groups,
                     const TileLooks& looks,
                     std::vector<std::array<uint8_t, kCellPixels>>& patterns) {
  const int32_t columns = size.Columns();
  const int32_t rows = size.Rows();
  Field field = ConvolvedError(size, targets, tileOf, groups, looks, patterns);
  std::array<EntryLanes, kPalettes> lanes{};
  for (size_t p = 0; p < kPalettes; ++p) {
    for (size_t e = 0; e < kEntries; ++e) {
      const Colour& colour = looks.entries[p][e];
      lanes[p].l[e / kLanes][e % kLanes] = colour.l;
      lanes[p].a[e / kLanes][e % kLanes] = colour.a;
      lanes[p].b[e / kLanes][e % kLanes] = colour.b;
      lanes[p].squared[e / kLanes][e % kLanes] =
          colour.l * colour.l + colour.a * colour.a + colour.b * colour.b;
    }
  }
  // The cells that take each tile: where the cell starts in the field, its palette, its number.
  struct Taker {
    size_t at;
    uint8_t palette;
    int32_t cell;
  };
  std::vector<std::vector<Taker>> takers(patterns.size());
  for (size_t c = 0; c < tileOf.size(); ++c) {
    const auto cell = static_cast<int32_t>(c);
    takers[static_cast<size_t>(tileOf[c])].push_back(
        {field.Of(cell % columns * kTileSize, cell / columns * kTileSize), groups[c], cell});
  }
  // A tile is looked at again once the field has changed at one of its cells.
  std::vector<uint8_t> touched(tileOf.size(), 1);
  const auto touch = [&](int32_t cell, int32_t i) {
    const int32_t x = cell % columns * kTileSize + i % kTileSize;
    const int32_t y = cell / columns * kTileSize + i / kTileSize;
    const int32_t right = std::min(columns - 1, (x + kReach) / kTileSize);
    const int32_t bottom = std::min(rows - 1, (y + kReach) / kTileSize);
    for (int32_t r = std::max(0, y - kReach) / kTileSize; r <= bottom; ++r) {
      for (int32_t c = std::max(0, x - kReach) / kTileSize; c <= right; ++c) {
        touched[static_cast<size_t>(r * columns + c)] = 1;
      }
    }
  };
  for (int32_t sweep = 0; sweep < kSweeps; ++sweep) {
    bool changed = false;
    for (size_t t = 0; t < patterns.size(); ++t) {
      const auto& cells = takers[t];
      bool seen = false;
      for (const Taker& taker : cells) {
        seen = seen || touched[static_cast<size_t>(taker.cell)] != 0;
        touched[static_cast<size_t>(taker.cell)] = 0;
      }
      if (!seen) continue;
      // Entries that some taker's palette lacks are never chosen.
      std::array<FloatLanes, kEntryLanes> barred{};
      for (const Taker& taker : cells) {
        for (auto e = static_cast<size_t>(std::max(looks.sizes[taker.palette], 1)); e < kEntries;
             ++e) {
          barred[e / kLanes][e % kLanes] = kFar;
        }
      }
      auto& pattern = patterns[t];
      for (int32_t i = 0; i < kCellPixels; ++i) {
        const uint8_t from = pattern[static_cast<size_t>(i)];
        const auto offset = static_cast<size_t>(i / kTileSize * field.stride + i % kTileSize);
        std::array<FloatLanes, kEntryLanes> change = barred;
        for (const Taker& taker : cells) {
          const FloatLanes& at = field.at[taker.at + offset];
          const Colour& f = looks.entries[taker.palette][from];
          const float cl = at[0] - f.l, ca = at[1] - f.a, cb = at[2] - f.b;
          const float fixed =
              f.l * f.l + f.a * f.a + f.b * f.b - 2 * (f.l * at[0] + f.a * at[1] + f.b * at[2]);
          const EntryLanes& entry = lanes[taker.palette];
          for (size_t j = 0; j < kEntryLanes; ++j) {
            change[j] += 2 * (entry.l[j] * cl + entry.a[j] * ca + entry.b[j] * cb) +
                         entry.squared[j] + fixed;
          }
        }
        change[from / kLanes][from % kLanes] = 0;
        const float best =
            LowestLane(Lower(Lower(change[0], change[1]), Lower(change[2], change[3])))[0];
        if (best >= 0) continue;
        int32_t to = 0;
        while (change[static_cast<size_t>(to / kLanes)][to % kLanes] != best) ++to;
        changed = true;
        pattern[static_cast<size_t>(i)] = static_cast<uint8_t>(to);
        for (const Taker& taker : cells) {
          const Colour& x = looks.entries[taker.palette][static_cast<size_t>(to)];
          const Colour& y = looks.entries[taker.palette][from];
          const FloatLanes d = {x.l - y.l, x.a - y.a, x.b - y.b, 0};
          FloatLanes* around = field.at.data() + taker.at + offset -
                               static_cast<size_t>(kReach * field.stride + kReach);
          for (size_t v = 0; v < kTaps; ++v, around += field.stride) {
            for (size_t u = 0; u < kTaps; ++u) around[u] += kSpread[v * kTaps + u] * d;
          }
          touch(taker.cell, i);
        }
      }
    }
    if (!changed) break;
  }
}

}  // namespace pcebg::quality
