// The dither of the kept tiles of --max-tiles: each round leaves the squared error of the
// blurred picture no higher than it found it, and the field that it keeps from round to round
// (the error convolved with the twice-blurred Gaussian) is the one a count from scratch gives,
// after the cells have taken other tiles and the tiles' pixels have moved.
#include "quality/tile_dither.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quality/tile_looks.h"

namespace pcebg::quality {
namespace {

constexpr PictureSize kSize{32, 24};  // 4 x 3 cells
constexpr int32_t kReach = kDitherReach;
constexpr int32_t kTiles = 4;

// A number from 0 to 1 that follows from n, the same on every run.
float Pseudo(uint32_t n) {
  n = n * 2654435761u + 12345u;
  n ^= n >> 13;
  n *= 2246822519u;
  n ^= n >> 16;
  return static_cast<float>(n % 10007u) / 10006.0f;
}

struct Scene {
  std::vector<Planes<kCellPixels>> targets;
  CellGroups groups;
  TileLooks looks;
  std::vector<std::array<uint8_t, kCellPixels>> patterns;
};

// Two palettes, of 16 and of 11 entries; targets of smooth shading and grain; tiles of entries
// that both palettes hold.
Scene MakeScene() {
  Scene scene;
  for (size_t p = 0; p < 2; ++p) {
    scene.looks.taken[p] = true;
    scene.looks.sizes[p] = p == 0 ? 16 : 11;
    for (size_t e = 0; e < kEntries; ++e) {
      const auto n = static_cast<uint32_t>(p * 100 + e);
      scene.looks.entries[p][e] = {100 * Pseudo(n), 80 * Pseudo(n + 50) - 40,
                                   80 * Pseudo(n + 70) - 40};
    }
  }
  const int32_t cells = kSize.Cells();
  scene.targets.resize(static_cast<size_t>(cells));
  for (int32_t c = 0; c < cells; ++c) {
    scene.groups.push_back(static_cast<uint8_t>(c % 2));
    for (size_t i = 0; i < kCellPixels; ++i) {
      const auto n = static_cast<uint32_t>(c * 64 + static_cast<int32_t>(i));
      const float shade = static_cast<float>(c % kSize.Columns() * 8 + i % 8) / kSize.width;
      scene.targets[static_cast<size_t>(c)].l[i] = 30 + 40 * shade + 10 * Pseudo(n);
      scene.targets[static_cast<size_t>(c)].a[i] = 20 * shade - 10 + 5 * Pseudo(n + 9999);
      scene.targets[static_cast<size_t>(c)].b[i] = 10 - 20 * shade + 5 * Pseudo(n + 7777);
    }
  }
  for (int32_t t = 0; t < kTiles; ++t) {
    auto& pattern = scene.patterns.emplace_back();
    for (size_t i = 0; i < kCellPixels; ++i) {
      pattern[i] = static_cast<uint8_t>(11 * Pseudo(static_cast<uint32_t>(5000 + t * 64) + i));
    }
  }
  return scene;
}

// Every pixel's error (shown less target) in the picture, l, a and b.
std::vector<std::array<float, 3>> Errors(const Scene& scene, const std::vector<int32_t>& tileOf) {
  std::vector<std::array<float, 3>> error(static_cast<size_t>(kSize.Pixels()));
  for (size_t c = 0; c < tileOf.size(); ++c) {
    const auto& pattern = scene.patterns[static_cast<size_t>(tileOf[c])];
    for (size_t i = 0; i < kCellPixels; ++i) {
      const Colour& shown = scene.looks.entries[scene.groups[c]][pattern[i]];
      const Planes<kCellPixels>& target = scene.targets[c];
      const size_t x = c % kSize.Columns() * 8 + i % 8;
      const size_t y = c / kSize.Columns() * 8 + i / 8;
      error[y * kSize.width + x] = {shown.l - target.l[i], shown.a - target.a[i],
                                    shown.b - target.b[i]};
    }
  }
  return error;
}

float Twice(int32_t dx, int32_t dy) {  // the twice-blurred Gaussian, to its reach
  if (std::abs(dx) > kReach || std::abs(dy) > kReach) return 0;
  return std::exp(-static_cast<float>(dx * dx + dy * dy) / 4);
}

// The error convolved with the twice-blurred Gaussian at (x, y).
std::array<float, 3> FieldAt(const std::vector<std::array<float, 3>>& error, int32_t x, int32_t y) {
  std::array<float, 3> sum{};
  for (int32_t v = 0; v < kSize.height; ++v) {
    for (int32_t u = 0; u < kSize.width; ++u) {
      const float w = Twice(u - x, v - y);
      for (size_t k = 0; k < 3; ++k)
        sum[k] += w * error[static_cast<size_t>(v * kSize.width + u)][k];
    }
  }
  return sum;
}

// The squared error of the blurred picture, as the dither counts it: the sum over pairs of
// pixels of their errors' product, weighed by the twice-blurred Gaussian.
double Cost(const Scene& scene, const std::vector<int32_t>& tileOf) {
  const auto error = Errors(scene, tileOf);
  double cost = 0;
  for (int32_t y = 0; y < kSize.height; ++y) {
    for (int32_t x = 0; x < kSize.width; ++x) {
      const auto field = FieldAt(error, x, y);
      const auto& e = error[static_cast<size_t>(y * kSize.width + x)];
      cost += e[0] * field[0] + e[1] * field[1] + e[2] * field[2];
    }
  }
  return cost;
}

void ExpectFieldAsCounted(const Scene& scene, const std::vector<int32_t>& tileOf,
                          const DitherField& field) {
  const auto error = Errors(scene, tileOf);
  for (int32_t y = -kReach; y < kSize.height + kReach; ++y) {
    for (int32_t x = -kReach; x < kSize.width + kReach; ++x) {
      const auto expected = FieldAt(error, x, y);
      const FloatLanes& kept = field.at[field.Of(x, y)];
      for (int32_t k = 0; k < 3; ++k) {
        ASSERT_NEAR(kept[k], expected[static_cast<size_t>(k)], 0.02f) << x << ", " << y;
      }
    }
  }
}

TEST(tile_dither_test, rounds_lower_the_blurred_error_and_keep_the_field_as_counted) {
  Scene scene = MakeScene();
  const std::vector<int32_t> first = {0, 1, 2, 3, 0, 1, 2, 3, 0, 0, 1, 1};
  const std::vector<int32_t> second = {0, 1, 2, 3, 1, 1, 2, 0, 0, 3, 1, 2};
  DitherField field;
  const double start = Cost(scene, first);
  DitherKeptTiles(kSize, scene.targets, first, {}, scene.groups, scene.looks, scene.patterns,
                  field);
  const double once = Cost(scene, first);
  EXPECT_LT(once, 0.9 * start);
  ExpectFieldAsCounted(scene, first, field);
  // A tile that a cell of the smaller palette takes never takes an entry past its 11.
  for (size_t c = 1; c < first.size(); c += 2) {
    for (const uint8_t index : scene.patterns[static_cast<size_t>(first[c])]) {
      EXPECT_LT(index, 11);
    }
  }
  const double moved = Cost(scene, second);
  DitherKeptTiles(kSize, scene.targets, second, first, scene.groups, scene.looks, scene.patterns,
                  field);
  EXPECT_LE(Cost(scene, second), moved);
  ExpectFieldAsCounted(scene, second, field);
}

}  // namespace
}  // namespace pcebg::quality
