// The tile budget of --max-tiles (tile_budget.h).
//
// (The looks, tiles and choices: tile_looks.h.)
//
// Every cell is given its nearest choices. Then, until the budget is met, the tile is dropped
// whose cells lose least by moving to their next best kept choice. Every cell is mapped to the
// kept tile whose look in its palette is nearest its own (with a dither, its own plus the error
// that the cells before it carried to it); with a dither the kept tiles are then dithered again
// for the cells that take them (tile_dither.h), and the cells mapped again, three times.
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

namespace pcebg {

RunFailure CheckTileBudget(std::optional<int32_t> maxTiles, const ResultLayout& layout) {
  if (!maxTiles || *maxTiles >= FewestBudgetTiles(layout)) return {};
  return Fail(Failure::kTileBudgetTooSmall, 0,
              {std::to_string(*maxTiles), std::to_string(FewestBudgetTiles(layout))});
}

namespace quality {

std::optional<int32_t> TileBudget(std::optional<int32_t> maxTiles, const ResultLayout& layout) {
  if (!maxTiles || *maxTiles > layout.Room()) return std::nullopt;
  return maxTiles;
}

namespace {

// A cell is shown as near as may be to a mix of the picture and of the full result, whose tiles
// carry the error diffused from their neighbours.
constexpr float kShownShare = 0.5f;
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
                              const TileLooks& looks, PictureSize size, bool carry) {
  const int32_t columns = size.Columns();
  std::array<std::vector<std::pair<float, int32_t>>, kPalettes> byLight;
  for (size_t p = 0; p < kPalettes; ++p) {
    if (!looks.taken[p]) continue;
    for (int32_t t = 0; t < looks.Count(); ++t) {
      byLight[p].emplace_back(looks.MeanIn(static_cast<uint8_t>(p), t).l, t);
    }
    std::sort(byLight[p].begin(), byLight[p].end());
  }
  std::vector<int32_t> chosen(cellLooks.size());
  std::vector<Colour> errors(static_cast<size_t>(size.Cells()));
  for (int32_t r = 0; r < size.Rows(); ++r) {
    const bool forward = (r & 1) == 0;
    for (int32_t i = 0; i < columns; ++i) {
      const int32_t column = forward ? i : columns - 1 - i;
      const auto c = static_cast<size_t>(r * columns + column);
      const uint8_t p = groups[c];
      Look target = cellLooks[c];
      const Colour error = errors[c];
      for (int32_t q = 0; q < kLookPoints; ++q) {
        At(target, q) += error.l;
        At(target, kLookPoints + q) += error.a;
        At(target, 2 * kLookPoints + q) += error.b;
      }
      const Colour mean = MeanOf(target);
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
      chosen[c] = best;
      if (!carry) continue;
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

}  // namespace

void KeepTilesWithinBudget(const Picture& picture, const ShownPalettes& shown,
                           const CellGroups& groups, const HardwareColours& hardware,
                           Reduction reduction, int32_t budget, bool blankTile,
                           CellIndices& indices) {
  const int32_t cellCount = picture.Size().Cells();
  const Tiles full = FindTiles(indices.data(), cellCount);
  if (full.Count() + (blankTile && !full.hasBlank ? 1 : 0) <= budget) return;
  TileLooks looks = LookAtTiles(full, shown, groups, cellCount, hardware);
  // Each cell's target: the mean of its pixels and of its tile in the full result, as a look
  // and pixel by pixel.
  std::vector<Look> cellLooks(static_cast<size_t>(cellCount));
  std::vector<Planes<kCellPixels>> targets(static_cast<size_t>(cellCount));
  for (int32_t c = 0; c < cellCount; ++c) {
    const auto at = static_cast<size_t>(c);
    Planes<kCellPixels>& pixels = targets[at];
    LoadCellPixels(picture, c, pixels);
    const uint8_t p = groups[at];
    const auto& pattern = full.patterns[static_cast<size_t>(full.tileOf[at])];
    for (size_t i = 0; i < kCellPixels; ++i) {
      const Colour& colour = looks.entries[p][pattern[i]];
      pixels.l[i] = kShownShare * colour.l + (1 - kShownShare) * pixels.l[i];
      pixels.a[i] = kShownShare * colour.a + (1 - kShownShare) * pixels.a[i];
      pixels.b[i] = kShownShare * colour.b + (1 - kShownShare) * pixels.b[i];
    }
    cellLooks[at] = LookOf(pixels.l.data(), pixels.a.data(), pixels.b.data());
  }
  const std::vector<bool> keptTiles =
      DropTiles(FindChoices(cellLooks, groups, looks), full.Count(), budget - (blankTile ? 1 : 0));
  Tiles kept;
  std::vector<int32_t> keptFull;
  for (int32_t t = 0; t < full.Count(); ++t) {
    if (!keptTiles[static_cast<size_t>(t)]) continue;
    kept.patterns.push_back(full.patterns[static_cast<size_t>(t)]);
    keptFull.push_back(t);
  }
  looks.Keep(keptFull);
  // Rounds of: every cell mapped to its nearest kept tile, then (with a dither) the kept tiles
  // dithered for the cells that take them and looked at again.
  const bool dither = reduction == Reduction::kDither;
  std::vector<int32_t> chosen;
  std::vector<int32_t> before;
  DitherField field;
  for (int32_t round = 0; round < (dither ? kDitherRounds : 1); ++round) {
    chosen = MapCells(cellLooks, groups, looks, picture.Size(), dither);
    if (!dither) break;
    const std::vector<std::array<uint8_t, kCellPixels>> dithered = kept.patterns;
    DitherKeptTiles(picture.Size(), targets, chosen, before, groups, looks, kept.patterns, field);
    for (int32_t t = 0; t < kept.Count(); ++t) {
      const auto& pattern = kept.patterns[static_cast<size_t>(t)];
      if (pattern != dithered[static_cast<size_t>(t)]) looks.Replace(t, pattern);
    }
    before = chosen;
  }
  CellIndices mapped(indices.size());
  for (size_t c = 0; c < chosen.size(); ++c) {
    std::memcpy(mapped.data() + c * kCellPixels,
                kept.patterns[static_cast<size_t>(chosen[c])].data(), kCellPixels);
  }
  indices = std::move(mapped);
}

}  // namespace quality
}  // namespace pcebg
