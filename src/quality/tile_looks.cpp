// The looks of cells and tiles, the distinct tiles of a result and the choices of every cell
// (tile_looks.h).
#include "quality/tile_looks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pcebg::quality {
namespace {

// The weights of the look: each of the four points of a row (and of a column) is the centre of
// two pixels, and takes the pixels around it by a Gaussian of sigma 1 pixel, inside the cell.
struct LookWeights {
  std::array<std::array<float, kTileSize>, kBlocksPerRow> w{};
};

LookWeights MakeLookWeights() {
  LookWeights weights;
  for (int32_t p = 0; p < kBlocksPerRow; ++p) {
    const float centre = static_cast<float>(kBlock * p) + 0.5f;
    float sum = 0;
    for (int32_t x = 0; x < kTileSize; ++x) {
      const float d = static_cast<float>(x) - centre;
      // exp(-d^2 / 2) for d = 0.5, 1.5, 2.5, 3.5 ..., without a library function
      const float e = d * d;
      const float w = e < 0.3f ? 0.8825f : e < 2.3f ? 0.3247f : e < 6.3f ? 0.0439f : 0.0022f;
      weights.w[static_cast<size_t>(p)][static_cast<size_t>(x)] = w;
      sum += w;
    }
    for (float& w : weights.w[static_cast<size_t>(p)]) w /= sum;
  }
  return weights;
}

const LookWeights kLookWeights = MakeLookWeights();

// The weight of each pixel of a cell at each point of the look.
struct PixelWeights {
  std::array<std::array<FloatLanes, kLookPoints / kLanes>, kCellPixels> w{};
};

PixelWeights MakePixelWeights() {
  PixelWeights weights;
  for (int32_t y = 0; y < kTileSize; ++y) {
    for (int32_t x = 0; x < kTileSize; ++x) {
      for (int32_t q = 0; q < kBlocksPerRow; ++q) {
        for (int32_t p = 0; p < kBlocksPerRow; ++p) {
          const int32_t point = q * kBlocksPerRow + p;
          weights.w[static_cast<size_t>(y * kTileSize + x)][static_cast<size_t>(point / kLanes)]
                   [point % kLanes] =
              kLookWeights.w[static_cast<size_t>(q)][static_cast<size_t>(y)] *
              kLookWeights.w[static_cast<size_t>(p)][static_cast<size_t>(x)];
        }
      }
    }
  }
  return weights;
}

const PixelWeights kPixelWeights = MakePixelWeights();

}  // namespace

// The look of 64 colours, in rows of 8.
Look LookOf(const float* l, const float* a, const float* b) {
  Look look;
  const std::array<const float*, 3> planes = {l, a, b};
  for (int32_t k = 0; k < 3; ++k) {
    // Each row's four points, then each column of them.
    std::array<std::array<float, kBlocksPerRow>, kTileSize> rows{};
    for (int32_t y = 0; y < kTileSize; ++y) {
      for (int32_t p = 0; p < kBlocksPerRow; ++p) {
        float sum = 0;
        for (int32_t x = 0; x < kTileSize; ++x) {
          sum += kLookWeights.w[static_cast<size_t>(p)][static_cast<size_t>(x)] *
                 planes[static_cast<size_t>(k)][y * kTileSize + x];
        }
        rows[static_cast<size_t>(y)][static_cast<size_t>(p)] = sum;
      }
    }
    for (int32_t q = 0; q < kBlocksPerRow; ++q) {
      for (int32_t p = 0; p < kBlocksPerRow; ++p) {
        float sum = 0;
        for (int32_t y = 0; y < kTileSize; ++y) {
          sum += kLookWeights.w[static_cast<size_t>(q)][static_cast<size_t>(y)] *
                 rows[static_cast<size_t>(y)][static_cast<size_t>(p)];
        }
        At(look, k * kLookPoints + q * kBlocksPerRow + p) = sum;
      }
    }
  }
  return look;
}

Tiles FindTiles(const uint8_t* indices, int32_t cellCount) {
  Tiles tiles;
  std::vector<int32_t> order(static_cast<size_t>(cellCount));
  for (int32_t c = 0; c < cellCount; ++c) order[static_cast<size_t>(c)] = c;
  const auto compare = [&](int32_t x, int32_t y) {
    return std::memcmp(indices + static_cast<size_t>(x) * kCellPixels,
                       indices + static_cast<size_t>(y) * kCellPixels, kCellPixels);
  };
  std::sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
    const int k = compare(x, y);
    return k != 0 ? k < 0 : x < y;
  });
  tiles.tileOf.resize(static_cast<size_t>(cellCount));
  const std::array<uint8_t, kCellPixels> blank{};
  for (size_t i = 0; i < order.size(); ++i) {
    const int32_t c = order[i];
    if (i == 0 || compare(order[i - 1], c) != 0) {
      auto& pattern = tiles.patterns.emplace_back();
      std::memcpy(pattern.data(), indices + static_cast<size_t>(c) * kCellPixels, kCellPixels);
      tiles.hasBlank = tiles.hasBlank || pattern == blank;
    }
    tiles.tileOf[static_cast<size_t>(c)] = tiles.Count() - 1;
  }
  return tiles;
}

// A look is linear in the colours: the weight of each entry at each point, then the entries'
// colours in each palette.
void TileLooks::Add(const std::array<uint8_t, kCellPixels>& pattern) {
  ++count;
  for (size_t p = 0; p < kPalettes; ++p) {
    if (!taken[p]) continue;
    looks[p].resize(static_cast<size_t>(count));
    means[p].resize(static_cast<size_t>(count));
  }
  Replace(count - 1, pattern);
}

void TileLooks::Keep(std::span<const int32_t> tiles) {
  count = static_cast<int32_t>(tiles.size());
  for (size_t p = 0; p < kPalettes; ++p) {
    if (!taken[p]) continue;
    for (size_t k = 0; k < tiles.size(); ++k) {
      looks[p][k] = looks[p][static_cast<size_t>(tiles[k])];
      means[p][k] = means[p][static_cast<size_t>(tiles[k])];
    }
    looks[p].resize(tiles.size());
    means[p].resize(tiles.size());
  }
}

namespace {

constexpr size_t kPointLanes = kLookPoints / kLanes;

// The weight of each entry of a pattern at each point of its look, the entries used side by
// side.
struct EntryWeights {
  std::array<std::array<FloatLanes, kPointLanes>, kEntries> weight{};
  std::array<uint8_t, kEntries> list{};
  size_t n = 0;
};

EntryWeights WeightsOf(const std::array<uint8_t, kCellPixels>& pattern) {
  EntryWeights w;
  std::array<bool, kEntries> used{};
  for (size_t i = 0; i < kCellPixels; ++i) {
    auto& to = w.weight[pattern[i]];
    used[pattern[i]] = true;
    for (size_t q = 0; q < kPointLanes; ++q) to[q] += kPixelWeights.w[i][q];
  }
  for (size_t e = 0; e < kEntries; ++e) {
    if (used[e]) w.weight[w.n] = w.weight[e], w.list[w.n++] = static_cast<uint8_t>(e);
  }
  return w;
}

// A coordinate at a time, its four lanes of points summed over the entries.
void LookWith(const EntryWeights& w, const std::array<Colour, kEntries>& entries, Look& look) {
  for (size_t k = 0; k < 3; ++k) {
    std::array<FloatLanes, kPointLanes> sum{};
    for (size_t u = 0; u < w.n; ++u) {
      const Colour& colour = entries[w.list[u]];
      const float v = k == 0 ? colour.l : k == 1 ? colour.a : colour.b;
      for (size_t q = 0; q < kPointLanes; ++q) sum[q] += v * w.weight[u][q];
    }
    for (size_t q = 0; q < kPointLanes; ++q) look.lanes[k * kPointLanes + q] = sum[q];
  }
}

}  // namespace

void TileLooks::Replace(int32_t tile, const std::array<uint8_t, kCellPixels>& pattern) {
  const EntryWeights w = WeightsOf(pattern);
  for (size_t p = 0; p < kPalettes; ++p) {
    if (!taken[p]) continue;
    Look& look = looks[p][static_cast<size_t>(tile)];
    LookWith(w, entries[p], look);
    means[p][static_cast<size_t>(tile)] = MeanOf(look);
  }
}

std::array<Look, kPalettes> TileLooks::LooksIn(const std::array<uint8_t, kCellPixels>& pattern,
                                               const std::array<int32_t, kPalettes>& wanted) const {
  const EntryWeights w = WeightsOf(pattern);
  std::array<Look, kPalettes> out{};
  for (size_t p = 0; p < kPalettes; ++p) {
    if (wanted[p] > 0) LookWith(w, entries[p], out[p]);
  }
  return out;
}

void TileLooks::ReplaceAll(const std::vector<std::array<uint8_t, kCellPixels>>& patterns,
                           std::span<const int32_t> tiles, Workers& workers) {
  if (tiles.empty()) return;
  workers.ForEachPart([&](int32_t part) {
    for (size_t k = PartStart(tiles.size(), part); k < PartStart(tiles.size(), part + 1); ++k) {
      Replace(tiles[k], patterns[static_cast<size_t>(tiles[k])]);
    }
  });
}

TileLooks LookAtTiles(const Tiles& tiles, const ShownPalettes& shown, const CellGroups& groups,
                      int32_t cellCount, const HardwareColours& hardware, int32_t room,
                      Workers& workers) {
  TileLooks looks;
  for (int32_t c = 0; c < cellCount; ++c) looks.taken[groups[static_cast<size_t>(c)]] = true;
  for (size_t p = 0; p < kPalettes; ++p) {
    looks.sizes[p] = shown.sizes[p];
    for (size_t e = 0; e < kEntries; ++e) looks.entries[p][e] = hardware.Of(shown.palettes[p][e]);
  }
  looks.count = tiles.Count();
  for (size_t p = 0; p < kPalettes; ++p) {
    if (!looks.taken[p]) continue;
    // Room that is never written costs no page.
    looks.looks[p].reserve(static_cast<size_t>(looks.count + room));
    looks.means[p].reserve(static_cast<size_t>(looks.count + room));
    looks.looks[p].resize(static_cast<size_t>(looks.count));
    looks.means[p].resize(static_cast<size_t>(looks.count));
  }
  std::vector<int32_t> all(static_cast<size_t>(looks.count));
  for (int32_t t = 0; t < looks.count; ++t) all[static_cast<size_t>(t)] = t;
  looks.ReplaceAll(tiles.patterns, all, workers);
  return looks;
}

// A tile that shows the mean of some cells' pixels in a palette: its entries diffused from
// pixel to pixel (Floyd and Steinberg's weights, in turn from left and from right) in the
// working space.
std::array<uint8_t, kCellPixels> MakeTile(const Planes<kCellPixels>& mean, const TileLooks& looks,
                                          uint8_t palette) {
  std::array<uint8_t, kCellPixels> pattern{};
  std::array<Colour, kCellPixels + 2 * kTileSize> error{};
  const auto& entries = looks.entries[palette];
  const int32_t size = std::max(looks.sizes[palette], 1);
  for (int32_t y = 0; y < kTileSize; ++y) {
    const bool forward = (y & 1) == 0;
    for (int32_t i = 0; i < kTileSize; ++i) {
      const int32_t x = forward ? i : kTileSize - 1 - i;
      const auto at = static_cast<size_t>(y * kTileSize + x);
      const Colour& e = error[at];
      const Colour target = {mean.l[at] + e.l, mean.a[at] + e.a, mean.b[at] + e.b};
      int32_t best = 0;
      float nearest = kFar;
      for (int32_t k = 0; k < size; ++k) {
        const float d =
            SquaredDistance(target.l, target.a, target.b, entries[static_cast<size_t>(k)]);
        if (d < nearest) nearest = d, best = k;
      }
      pattern[at] = static_cast<uint8_t>(best);
      const Colour& shown = entries[static_cast<size_t>(best)];
      const Colour left = {target.l - shown.l, target.a - shown.a, target.b - shown.b};
      const int32_t step = forward ? 1 : -1;
      const auto give = [&](int32_t gx, int32_t gy, float w) {
        if (gx < 0 || gx >= kTileSize || gy >= kTileSize) return;
        Colour& to = error[static_cast<size_t>(gy * kTileSize + gx)];
        to.l += w * left.l;
        to.a += w * left.a;
        to.b += w * left.b;
      };
      give(x + step, y, 7.0f / 16);
      give(x - step, y + 1, 3.0f / 16);
      give(x, y + 1, 5.0f / 16);
      give(x + step, y + 1, 1.0f / 16);
    }
  }
  return pattern;
}

Choices FindChoices(const std::vector<Look>& cellLooks, const CellGroups& groups,
                    const TileLooks& looks, Workers& workers) {
  const auto cellCount = static_cast<int32_t>(cellLooks.size());
  const int32_t byMean = std::min(kByMean, looks.Count());
  const int32_t kept = std::min(kChoices, looks.Count());
  Choices choices;
  choices.tile.assign(static_cast<size_t>(cellCount * kChoices), -1);
  choices.cost.assign(choices.tile.size(), kFar);
  // Palette by palette, the tiles in order of the lightness of their means; for a cell, those
  // within a reach of its mean that holds at least byMean of them, and not too many more (the
  // reach starts from the last cell's and grows or shrinks until it does). Only the tiles whose
  // lightness alone lies within the reach are measured, four at a time. The byMean nearest are
  // the same whatever the reach it starts from, so that the cells are sought in parts on their
  // own.
  const auto count = static_cast<size_t>(looks.Count());
  const size_t whole = static_cast<size_t>(InWholeLanes(looks.Count())) / kLanes;
  struct ByLight {
    std::vector<FloatLanes> ml, ma, mb;
    std::vector<std::pair<float, int32_t>> tiles;
    std::vector<float> light;
  };
  std::vector<ByLight> byLight(kPalettes);
  std::vector<int32_t> cells;  // palette by palette
  std::vector<std::vector<int32_t>> cellsOf(kPalettes);
  for (int32_t c = 0; c < cellCount; ++c) cellsOf[groups[static_cast<size_t>(c)]].push_back(c);
  for (size_t p = 0; p < kPalettes; ++p)
    cells.insert(cells.end(), cellsOf[p].begin(), cellsOf[p].end());
  workers.ForEachPart([&](int32_t part) {
    for (auto p = static_cast<size_t>(part); p < kPalettes; p += kParts) {
      if (cellsOf[p].empty()) continue;
      const auto palette = static_cast<uint8_t>(p);
      ByLight& in = byLight[p];
      in.tiles.resize(count);
      for (size_t t = 0; t < count; ++t) {
        in.tiles[t] = {looks.MeanIn(palette, static_cast<int32_t>(t)).l, static_cast<int32_t>(t)};
      }
      std::sort(in.tiles.begin(), in.tiles.end());
      in.ml.resize(whole), in.ma.resize(whole), in.mb.resize(whole), in.light.resize(count);
      for (size_t k = 0; k < whole * kLanes; ++k) {
        // The lanes past the last tile lie far from every cell.
        const Colour m = k < count ? looks.MeanIn(palette, in.tiles[k].second) : Colour{kFar, 0, 0};
        if (k < count) in.light[k] = in.tiles[k].first;
        in.ml[k / kLanes][k % kLanes] = m.l;
        in.ma[k / kLanes][k % kLanes] = m.a;
        in.mb[k / kLanes][k % kLanes] = m.b;
      }
    }
  });
  workers.ForEachPart([&](int32_t part) {
    std::vector<FloatLanes> bounds(whole);
    std::vector<int32_t> inReach(count + 1);
    std::vector<std::pair<float, int32_t>> candidates;
    candidates.reserve(count);
    float reach = 0;
    std::vector<std::pair<float, int32_t>> near(static_cast<size_t>(byMean));
    for (size_t n = PartStart(cells.size(), part); n < PartStart(cells.size(), part + 1); ++n) {
      const int32_t c = cells[n];
      const uint8_t p = groups[static_cast<size_t>(c)];
      const ByLight& in = byLight[p];
      const Look& look = cellLooks[static_cast<size_t>(c)];
      const Colour mean = MeanOf(look);
      size_t first = 0;
      size_t end = 0;
      // The blocks of tiles whose lightness lies within the reach, measured.
      const auto measure = [&]() {
        const float span = std::sqrt(reach);
        first =
            static_cast<size_t>(std::lower_bound(in.light.begin(), in.light.end(), mean.l - span) -
                                in.light.begin()) /
            kLanes;
        end =
            (static_cast<size_t>(std::upper_bound(in.light.begin(), in.light.end(), mean.l + span) -
                                 in.light.begin()) +
             kLanes - 1) /
            kLanes;
        IntLanes within{};  // -1 in a lane for each tile within the reach
        for (size_t k = first; k < end; ++k) {
          const FloatLanes dl = in.ml[k] - mean.l;
          const FloatLanes da = in.ma[k] - mean.a;
          const FloatLanes db = in.mb[k] - mean.b;
          bounds[k] = dl * dl + da * da + db * db;
          within += bounds[k] <= reach;
        }
        return static_cast<size_t>(-(within[0] + within[1] + within[2] + within[3]));
      };
      for (int32_t tries = 0;; ++tries) {
        const size_t found = measure();
        if (found < near.size()) {
          reach = reach * 1.5f + 1;
        } else if (found > 2 * near.size() && tries < 12) {
          reach *= 0.7f;
        } else {
          break;
        }
      }
      size_t found = 0;
      for (size_t k = first; k < end; ++k) {
        const IntLanes inside = bounds[k] <= reach;
        if ((inside[0] | inside[1] | inside[2] | inside[3]) == 0) continue;
        for (size_t j = 0; j < kLanes; ++j) {
          inReach[found] = static_cast<int32_t>(k * kLanes + j);
          found += inside[j] != 0 ? 1 : 0;
        }
      }
      const float* bound = reinterpret_cast<const float*>(bounds.data());  // NOLINT: lanes
      candidates.clear();
      for (size_t k = 0; k < found; ++k) {
        const auto at = static_cast<size_t>(inReach[k]);
        candidates.emplace_back(bound[at], in.tiles[at].second);
      }
      std::nth_element(candidates.begin(), candidates.begin() + (byMean - 1), candidates.end());
      std::copy_n(candidates.begin(), byMean, near.begin());
      reach = candidates[static_cast<size_t>(byMean - 1)].first;
      for (auto& [distance, t] : near) distance = Distance(look, looks.Of(p, t));
      std::partial_sort(near.begin(), near.begin() + kept, near.end());
      for (int32_t i = 0; i < kept; ++i) {
        const auto at = static_cast<size_t>(c * kChoices + i);
        choices.cost[at] = near[static_cast<size_t>(i)].first;
        choices.tile[at] = near[static_cast<size_t>(i)].second;
      }
    }
  });
  choices.usersFrom.assign(static_cast<size_t>(looks.Count()) + 1, 0);
  for (const int32_t t : choices.tile) {
    if (t >= 0) ++choices.usersFrom[static_cast<size_t>(t) + 1];
  }
  for (size_t t = 0; t < static_cast<size_t>(looks.Count()); ++t) {
    choices.usersFrom[t + 1] += choices.usersFrom[t];
  }
  choices.users.resize(static_cast<size_t>(choices.usersFrom.back()));
  std::vector<int32_t> filled(choices.usersFrom.begin(), choices.usersFrom.end() - 1);
  for (size_t i = 0; i < choices.tile.size(); ++i) {
    const int32_t t = choices.tile[i];
    if (t < 0) continue;
    const auto c = static_cast<int32_t>(i / kChoices);
    int32_t& at = filled[static_cast<size_t>(t)];
    // A cell lists a tile once, and its choices come in cell order.
    choices.users[static_cast<size_t>(at++)] = c;
  }
  return choices;
}

}  // namespace pcebg::quality
