// The tile budget of --max-tiles (tile_budget.h).
//
// (The looks, tiles and choices: tile_looks.h.)
//
// Every cell is given its nearest choices. Then, until the budget is met, the tile is dropped
// whose cells lose least by moving to their next best kept choice. With --quality and
// --dither=ordered the kept tiles are picked again, each from the choices of the cells that
// take it and a tile made for them, as the one nearest all of them; every cell
// is then mapped to the kept tile whose look in its palette is nearest its own. With --dither,
// three rounds of: every cell mapped so (its look plus the error that the cells before it
// carried to it), then the kept tiles dithered again for the cells that take them
// (tile_dither.h).
#include "quality/tile_budget.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "quality/float_lanes.h"
#include "quality/tile_dither.h"
#include "quality/tile_looks.h"

namespace pcebg::quality {

namespace {

// A cell is shown as near as may be to a mix of the picture and of the full result, whose tiles
// carry the error diffused from their neighbours.
constexpr float kShownShare = 0.5f;
constexpr int32_t kPickRounds = 2;   // rounds of picking the kept tiles again
constexpr int32_t kPickChoices = 8;  // of each cell, the choices that may replace its tile
// Rounds of mapping the cells and dithering the kept tiles.
constexpr int32_t kDitherRounds = 3;
// The carried error of a cell, on each coordinate, and the share of it that is carried on.
constexpr float kMaxCarried = 12.0f;
constexpr float kCarriedShare = 0.5f;

// The kept tiles after dropping, one at a time, the tile whose cells lose least by moving to
// their next best kept choice, until `budget` are left. A cell whose choices are all dropped
// is left out of the losses; the last map finds it a tile among all the kept ones.
std::vector<bool> DropTiles(const Choices& choices, int32_t tileCount, int32_t budget) {
  const auto cellCount = static_cast<int32_t>(choices.tile.size() / kChoices);
  std::vector<bool> kept(static_cast<size_t>(tileCount), true);
  std::vector<int32_t> best(static_cast<size_t>(cellCount), -1);
  std::vector<int32_t> second(static_cast<size_t>(cellCount), -1);
  std::vector<float> loss(static_cast<size_t>(tileCount), 0);
  std::vector<int32_t> touched;  // the tiles whose loss a step changed
  const auto lossOf = [&](int32_t c) {
    const auto row = static_cast<size_t>(c * kChoices);
    const int32_t b = best[static_cast<size_t>(c)];
    const int32_t s = second[static_cast<size_t>(c)];
    // With no second choice left, the cell would move past its last choice.
    const float next =
        s >= 0 ? choices.cost[row + static_cast<size_t>(s)] : 2 * choices.cost[row + kChoices - 1];
    return next - choices.cost[row + static_cast<size_t>(b)];
  };
  const auto rank = [&](int32_t c) {
    const auto row = static_cast<size_t>(c * kChoices);
    int32_t b = -1, s = -1;
    for (int32_t i = 0; i < kChoices && s < 0; ++i) {
      const int32_t t = choices.tile[row + static_cast<size_t>(i)];
      if (t < 0 || !kept[static_cast<size_t>(t)]) continue;
      (b < 0 ? b : s) = i;
    }
    best[static_cast<size_t>(c)] = b;
    second[static_cast<size_t>(c)] = s;
    if (b < 0) return;
    const int32_t t = choices.tile[row + static_cast<size_t>(b)];
    loss[static_cast<size_t>(t)] += lossOf(c);
    touched.push_back(t);
  };
  for (int32_t c = 0; c < cellCount; ++c) rank(c);
  // The lowest loss on top (the lowest tile on a tie); an entry whose loss has changed since, or
  // whose tile is dropped, is passed over.
  using Entry = std::pair<float, int32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> lowest;
  for (int32_t t = 0; t < tileCount; ++t) lowest.emplace(loss[static_cast<size_t>(t)], t);
  for (int32_t left = tileCount; left > budget; --left) {
    while (!kept[static_cast<size_t>(lowest.top().second)] ||
           lowest.top().first != loss[static_cast<size_t>(lowest.top().second)]) {
      lowest.pop();
    }
    const int32_t drop = lowest.top().second;
    lowest.pop();
    touched.clear();
    kept[static_cast<size_t>(drop)] = false;
    for (int32_t u = choices.usersFrom[static_cast<size_t>(drop)];
         u < choices.usersFrom[static_cast<size_t>(drop) + 1]; ++u) {
      const int32_t c = choices.users[static_cast<size_t>(u)];
      const auto row = static_cast<size_t>(c * kChoices);
      const int32_t b = best[static_cast<size_t>(c)];
      const int32_t s = second[static_cast<size_t>(c)];
      const bool isBest = b >= 0 && choices.tile[row + static_cast<size_t>(b)] == drop;
      const bool isSecond = s >= 0 && choices.tile[row + static_cast<size_t>(s)] == drop;
      if (!isBest && !isSecond) continue;
      if (b >= 0) {
        const int32_t t = choices.tile[row + static_cast<size_t>(b)];
        loss[static_cast<size_t>(t)] -= lossOf(c);
        touched.push_back(t);
      }
      rank(c);
    }
    for (const int32_t t : touched) lowest.emplace(loss[static_cast<size_t>(t)], t);
  }
  return kept;
}

// Every cell given the kept tile whose look in its palette is nearest its own (the lowest tile
// on a tie); with a carry, the error of each cell's mean colour goes on to its neighbours (half
// to the next cell of its row, a quarter each to the cell below and the one below behind), row
// by row in turn from left and from right. The tiles of each palette are sought in order of
// their mean lightness, outwards from the cell's, until the difference in lightness alone puts
// the rest beyond the nearest found.
std::vector<int32_t> MapCells(const std::vector<Look>& cellLooks, const CellGroups& groups,
                              const TileLooks& looks, PictureSize size, bool carry,
                              Workers& workers) {
  const int32_t columns = size.Columns();
  std::array<std::vector<std::pair<float, int32_t>>, kPalettes> byLight;
  workers.ForEachPart([&](int32_t part) {
    for (auto p = static_cast<size_t>(part); p < kPalettes; p += kParts) {
      if (!looks.taken[p]) continue;
      for (int32_t t = 0; t < looks.Count(); ++t) {
        byLight[p].emplace_back(looks.MeanIn(static_cast<uint8_t>(p), t).l, t);
      }
      std::sort(byLight[p].begin(), byLight[p].end());
    }
  });
  // The nearest tile to cell c's look moved by the error carried to it, and the mean of that.
  const auto nearestTile = [&](size_t c, const Colour& error, Colour& mean) {
    const uint8_t p = groups[c];
    Look target = cellLooks[c];
    for (int32_t q = 0; q < kLookPoints; ++q) {
      At(target, q) += error.l;
      At(target, kLookPoints + q) += error.a;
      At(target, 2 * kLookPoints + q) += error.b;
    }
    mean = MeanOf(target);
    const auto& tiles = byLight[p];
    const auto from = static_cast<size_t>(
        std::lower_bound(tiles.begin(), tiles.end(), std::make_pair(mean.l, INT32_MIN)) -
        tiles.begin());
    int32_t best = tiles.empty() ? 0 : tiles.front().second;
    float nearest = kFar;
    constexpr float kPoints = kLookPoints;
    const auto look = [&](int32_t t) {
      if (SquaredMeanBound(mean, looks.MeanIn(p, t)) >= nearest * nearest) return;
      const float d = Distance(target, looks.Of(p, t));
      if (d < nearest || (d == nearest && t < best)) nearest = d, best = t;
    };
    for (size_t k = from; k < tiles.size(); ++k) {
      const float step = kPoints * (tiles[k].first - mean.l);
      if (step * step >= nearest * nearest) break;
      look(tiles[k].second);
    }
    for (size_t k = from; k > 0; --k) {
      const float step = kPoints * (mean.l - tiles[k - 1].first);
      if (step * step > nearest * nearest) break;
      look(tiles[k - 1].second);
    }
    return best;
  };
  std::vector<int32_t> chosen(cellLooks.size());
  std::vector<Colour> errors(static_cast<size_t>(size.Cells()));
  if (!carry) {
    // Without a carry the cells do not depend on each other: they are mapped in parts.
    workers.ForEachPart([&](int32_t part) {
      for (size_t c = PartStart(chosen.size(), part); c < PartStart(chosen.size(), part + 1); ++c) {
        Colour mean;
        chosen[c] = nearestTile(c, errors[c], mean);
      }
    });
    return chosen;
  }
  for (int32_t r = 0; r < size.Rows(); ++r) {
    const bool forward = (r & 1) == 0;
    for (int32_t i = 0; i < columns; ++i) {
      const int32_t column = forward ? i : columns - 1 - i;
      const auto c = static_cast<size_t>(r * columns + column);
      const uint8_t p = groups[c];
      Colour mean;
      const int32_t best = nearestTile(c, errors[c], mean);
      chosen[c] = best;
      const Colour shown = looks.MeanIn(p, best);
      const auto clamp = [](float v) { return std::clamp(v, -kMaxCarried, kMaxCarried); };
      const Colour left = {clamp(kCarriedShare * (mean.l - shown.l)),
                           clamp(kCarriedShare * (mean.a - shown.a)),
                           clamp(kCarriedShare * (mean.b - shown.b))};
      const auto give = [&](int32_t row, int32_t col, float weight) {
        if (row >= size.Rows() || col < 0 || col >= columns) return;
        Colour& to = errors[static_cast<size_t>(row * columns + col)];
        to.l += weight * left.l;
        to.a += weight * left.a;
        to.b += weight * left.b;
      };
      const int32_t step = forward ? 1 : -1;
      give(r, column + step, 0.5f);
      give(r + 1, column, 0.25f);
      give(r + 1, column - step, 0.25f);
    }
  }
  return chosen;
}

// Every cell given the nearest of its kept choices and of the kept tiles made since the choices
// were found (from `made` on), or where none of those is kept the nearest of the kept tiles.
std::vector<int32_t> TakeChoices(const std::vector<Look>& cellLooks, const CellGroups& groups,
                                 const TileLooks& looks, const Choices& choices, int32_t made,
                                 const std::vector<int32_t>& kept) {
  std::vector<bool> isKept(static_cast<size_t>(looks.Count()));
  std::vector<int32_t> madeKept;
  for (const int32_t t : kept) {
    isKept[static_cast<size_t>(t)] = true;
    if (t >= made) madeKept.push_back(t);
  }
  std::vector<int32_t> chosen(cellLooks.size(), -1);
  for (size_t c = 0; c < cellLooks.size(); ++c) {
    float nearest = kFar;
    for (size_t i = 0; i < kChoices && chosen[c] < 0; ++i) {
      const int32_t t = choices.tile[c * kChoices + i];
      if (t >= 0 && isKept[static_cast<size_t>(t)])
        chosen[c] = t, nearest = choices.cost[c * kChoices + i];
    }
    const auto& scan = chosen[c] < 0 ? kept : madeKept;
    const Colour mean = MeanOf(cellLooks[c]);
    for (const int32_t t : scan) {
      if (SquaredMeanBound(mean, looks.MeanIn(groups[c], t)) >= nearest * nearest) continue;
      const float d = Distance(cellLooks[c], looks.Of(groups[c], t));
      if (d < nearest) nearest = d, chosen[c] = t;
    }
  }
  return chosen;
}

// The kept tiles picked again: each is replaced by the tile, among its own, the first choices of
// the cells that take it and one made from the mean of their pixels in the palette that most of
// them take, whose looks lie nearest all of theirs. The tiles are weighed in parts on the
// workers' threads; the tiles made that win are added in the order of the tiles they replace.
std::vector<int32_t> PickAgain(const std::vector<Look>& cellLooks,
                               const std::vector<Planes<kCellPixels>>& cellPixels,
                               const CellGroups& groups, const Choices& choices,
                               const std::vector<int32_t>& chosen, Tiles& tiles, TileLooks& looks,
                               Workers& workers) {
  const int32_t count = looks.Count();
  std::vector<std::vector<int32_t>> takers(static_cast<size_t>(count));
  for (size_t c = 0; c < chosen.size(); ++c) {
    takers[static_cast<size_t>(chosen[c])].push_back(static_cast<int32_t>(c));
  }
  // Each tile's pick: a tile of the set, or (kMade) the tile made for its cells.
  constexpr int32_t kNone = -1;
  constexpr int32_t kMade = -2;
  std::vector<int32_t> picked(static_cast<size_t>(count), kNone);
  std::vector<std::array<uint8_t, kCellPixels>> made(static_cast<size_t>(count));
  workers.ForEachPart([&](int32_t part) {
    std::vector<int32_t> tried;
    for (auto t = static_cast<int32_t>(PartStart(static_cast<size_t>(count), part));
         t < static_cast<int32_t>(PartStart(static_cast<size_t>(count), part + 1)); ++t) {
      const auto& cells = takers[static_cast<size_t>(t)];
      if (cells.empty()) continue;
      const auto costOf = [&](const auto& lookOf, float most) {
        float sum = 0;
        for (const int32_t c : cells) {
          sum += Distance(cellLooks[static_cast<size_t>(c)], lookOf(c));
          if (sum >= most) break;
        }
        return sum;
      };
      tried.assign(1, t);
      for (const int32_t c : cells) {
        for (int32_t i = 0; i < kPickChoices; ++i) {
          const int32_t k = choices.tile[static_cast<size_t>(c * kChoices + i)];
          if (k >= 0) tried.push_back(k);
        }
      }
      std::sort(tried.begin(), tried.end());
      tried.erase(std::unique(tried.begin(), tried.end()), tried.end());
      int32_t best = t;
      float nearest = kFar;
      for (const int32_t k : tried) {
        const float sum = costOf(
            [&](int32_t c) -> const Look& { return looks.Of(groups[static_cast<size_t>(c)], k); },
            nearest);
        if (sum < nearest) nearest = sum, best = k;
      }
      std::array<int32_t, kPalettes> share{};
      Planes<kCellPixels> mean;
      for (const int32_t c : cells) {
        ++share[groups[static_cast<size_t>(c)]];
        const Planes<kCellPixels>& pixels = cellPixels[static_cast<size_t>(c)];
        for (size_t i = 0; i < kCellPixels; ++i) {
          mean.l[i] += pixels.l[i];
          mean.a[i] += pixels.a[i];
          mean.b[i] += pixels.b[i];
        }
      }
      const float scale = 1.0f / static_cast<float>(cells.size());
      for (size_t i = 0; i < kCellPixels; ++i) {
        mean.l[i] *= scale;
        mean.a[i] *= scale;
        mean.b[i] *= scale;
      }
      const auto palette =
          static_cast<uint8_t>(std::max_element(share.begin(), share.end()) - share.begin());
      auto& pattern = made[static_cast<size_t>(t)];
      pattern = MakeTile(mean, looks, palette);
      const std::array<Look, kPalettes> madeLooks = looks.LooksIn(pattern, share);
      const float madeCost = costOf(
          [&](int32_t c) -> const Look& { return madeLooks[groups[static_cast<size_t>(c)]]; },
          nearest);
      picked[static_cast<size_t>(t)] = madeCost < nearest ? kMade : best;
    }
  });
  std::vector<int32_t> kept;
  for (size_t t = 0; t < picked.size(); ++t) {
    if (picked[t] == kNone) continue;
    if (picked[t] == kMade) {
      tiles.patterns.push_back(made[t]);
      looks.Add(made[t]);
      kept.push_back(looks.Count() - 1);
    } else {
      kept.push_back(picked[t]);
    }
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

}  // namespace

void KeepTilesWithinBudget(const Picture& picture, const ShownPalettes& shown,
                           const CellGroups& groups, const HardwareColours& hardware,
                           Reduction reduction, int32_t budget, bool blankTile,
                           CellIndices& indices) {
  const int32_t cellCount = picture.Size().Cells();
  const Tiles full = FindTiles(indices.data(), cellCount);
  if (full.Count() + (blankTile && !full.hasBlank ? 1 : 0) <= budget) return;
  Workers workers;
  const bool dither = reduction == Reduction::kDither;
  // Picked again, the kept tiles may be replaced by tiles made for their cells: room for those.
  TileLooks looks = LookAtTiles(full, shown, groups, cellCount, hardware,
                                dither ? 0 : kPickRounds * budget, workers);
  // Each cell's target: the mean of its pixels and of its tile in the full result, as a look
  // and pixel by pixel.
  std::vector<Look> cellLooks(static_cast<size_t>(cellCount));
  std::vector<Planes<kCellPixels>> targets(static_cast<size_t>(cellCount));
  workers.ForEachPart([&](int32_t part) {
    for (auto at = PartStart(targets.size(), part); at < PartStart(targets.size(), part + 1);
         ++at) {
      const auto c = static_cast<int32_t>(at);
      Planes<kCellPixels>& pixels = targets[at];
      LoadCellPixels(picture, c, pixels);
      const uint8_t p = groups[at];
      const int32_t t = full.tileOf[at];
      const Look own = LookOf(pixels.l.data(), pixels.a.data(), pixels.b.data());
      for (size_t i = 0; i < kLookLanes; ++i) {
        cellLooks[at].lanes[i] =
            kShownShare * looks.Of(p, t).lanes[i] + (1 - kShownShare) * own.lanes[i];
      }
      const auto& pattern = full.patterns[static_cast<size_t>(t)];
      for (size_t i = 0; i < kCellPixels; ++i) {
        const Colour& colour = looks.entries[p][pattern[i]];
        pixels.l[i] = kShownShare * colour.l + (1 - kShownShare) * pixels.l[i];
        pixels.a[i] = kShownShare * colour.a + (1 - kShownShare) * pixels.a[i];
        pixels.b[i] = kShownShare * colour.b + (1 - kShownShare) * pixels.b[i];
      }
    }
  });
  const Choices choices = FindChoices(cellLooks, groups, looks, workers);
  const std::vector<bool> keptTiles =
      DropTiles(choices, full.Count(), budget - (blankTile ? 1 : 0));
  std::vector<int32_t> kept;
  for (int32_t t = 0; t < full.Count(); ++t) {
    if (keptTiles[static_cast<size_t>(t)]) kept.push_back(t);
  }
  Tiles tiles = full;
  if (!dither) {
    // --quality and --dither=ordered: the kept tiles picked again, twice.
    for (int32_t round = 0; round < kPickRounds; ++round) {
      const std::vector<int32_t> chosen =
          TakeChoices(cellLooks, groups, looks, choices, full.Count(), kept);
      kept = PickAgain(cellLooks, targets, groups, choices, chosen, tiles, looks, workers);
    }
  }
  looks.Keep(kept);
  std::vector<std::array<uint8_t, kCellPixels>> patterns;
  for (const int32_t t : kept) patterns.push_back(tiles.patterns[static_cast<size_t>(t)]);
  // Every cell mapped to its nearest kept tile; with a dither, rounds of that and the kept tiles
  // dithered for the cells that take them.
  std::vector<int32_t> chosen = MapCells(cellLooks, groups, looks, picture.Size(), dither, workers);
  std::vector<int32_t> before;
  DitherField field;
  for (int32_t round = 0; dither && round < kDitherRounds; ++round) {
    if (round > 0) chosen = MapCells(cellLooks, groups, looks, picture.Size(), dither, workers);
    const std::vector<std::array<uint8_t, kCellPixels>> dithered = patterns;
    DitherKeptTiles(picture.Size(), targets, chosen, before, groups, looks, patterns, field);
    // The last round's tiles are mapped no more: their looks are not needed.
    if (round + 1 == kDitherRounds) break;
    std::vector<int32_t> moved;
    for (size_t t = 0; t < patterns.size(); ++t) {
      if (patterns[t] != dithered[t]) moved.push_back(static_cast<int32_t>(t));
    }
    looks.ReplaceAll(patterns, moved, workers);
    before = chosen;
  }
  CellIndices mapped(indices.size());
  for (size_t c = 0; c < chosen.size(); ++c) {
    std::memcpy(mapped.data() + c * kCellPixels, patterns[static_cast<size_t>(chosen[c])].data(),
                kCellPixels);
  }
  indices = std::move(mapped);
}

}  // namespace pcebg::quality
