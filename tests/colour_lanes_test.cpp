// The loops of the quality reduction that run once per pixel give the same bits eight lanes at a
// time as four: the working space of colours, the nearest palette entry of a cell's pixels
// (which a plain search, one pixel and one entry at a time, also finds) and the error diffusion.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "quality/quality_reduction.h"
#include "quality/quality_stages.h"

namespace pcebg::quality {
namespace {

void SkipWithoutEightLanes() {
  if (MachineLanes() != Lanes::kEight) GTEST_SKIP() << "this processor has no AVX2";
}

// Light values across [0, 1]: both ends, the neighbourhood of CIELAB's threshold, the light of
// every hardware level and random ones.
std::vector<float> LightValues() {
  std::vector<float> values = {
      0.0f,  1.0f, 0.008856f, std::nextafter(0.008856f, 0.0f), std::nextafter(0.008856f, 1.0f),
      1e-7f, 0.5f};
  for (int32_t level = 0; level < 8; ++level) values.push_back(static_cast<float>(level) / 7.0f);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> any(0.0f, 1.0f);
  while (values.size() < 600) values.push_back(any(random));
  return values;
}

TEST(ColourLanesTest, eight_lanes_give_the_working_space_of_four) {
  SkipWithoutEightLanes();
  const std::vector<float> values = LightValues();
  // Every triple of three runs of the values against each other, 8 colours a call and in one
  // long call.
  std::mt19937 random(11);
  std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
  constexpr int32_t kColours = 4096;
  std::vector<float> red(kColours), green(kColours), blue(kColours);
  for (int32_t i = 0; i < kColours; ++i) {
    const auto at = static_cast<size_t>(i);
    red[at] = values[at % values.size()];
    green[at] = values[pick(random)];
    blue[at] = i % 5 == 0 ? red[at] : values[pick(random)];
  }
  std::array<std::vector<float>, 3> four, eight;
  for (auto* planes : {&four, &eight}) {
    for (auto& plane : *planes) plane.assign(kColours, -1.0f);
  }
  ToWorkingSpace(red.data(), green.data(), blue.data(), kColours, four[0].data(), four[1].data(),
                 four[2].data(), Lanes::kFour);
  for (int32_t i = 0; i < kColours; i += 8) {
    const auto at = static_cast<size_t>(i);
    ToWorkingSpace(red.data() + at, green.data() + at, blue.data() + at, 8, eight[0].data() + at,
                   eight[1].data() + at, eight[2].data() + at, Lanes::kEight);
  }
  for (size_t p = 0; p < 3; ++p) {
    for (size_t i = 0; i < kColours; ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(four[p][i]), std::bit_cast<uint32_t>(eight[p][i]))
          << "coordinate " << p << " of colour " << i << " (" << red[i] << ", " << green[i] << ", "
          << blue[i] << ")";
    }
  }
}

// The nearest entry of a colour, one entry at a time: distances that differ only in their lowest
// 4 bits count as equal, and the lower entry wins then.
uint8_t PlainNearest(const Planes<kEntries>& at, int32_t entries, float x, float y, float z) {
  uint32_t best = 0;
  uint8_t nearest = 0;
  for (int32_t k = 0; k < entries; ++k) {
    const auto n = static_cast<size_t>(k);
    const float dl = x - at.l[n];
    const float da = y - at.a[n];
    const float db = z - at.b[n];
    const uint32_t d = std::bit_cast<uint32_t>(dl * dl + da * da + db * db) & ~15u;
    if (k == 0 || d < best) {
      best = d;
      nearest = static_cast<uint8_t>(k);
    }
  }
  return nearest;
}

TEST(ColourLanesTest, nearest_entries_are_those_of_a_plain_search_at_every_width) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> coordinate(-60.0f, 100.0f);
  std::uniform_int_distribution<int32_t> entryCount(1, kEntries);
  std::vector<Lanes> widths = {Lanes::kFour};
  if (MachineLanes() == Lanes::kEight) widths.push_back(Lanes::kEight);
  for (int32_t round = 0; round < 300; ++round) {
    Planes<kEntries> at;
    const int32_t entries = entryCount(random);
    for (size_t k = 0; k < kEntries; ++k) {
      // Some entries repeat an earlier one, so that their distances tie.
      const size_t from = k > 0 && k % 3 == 0 ? k / 2 : k;
      at.l[k] = from == k ? coordinate(random) : at.l[from];
      at.a[k] = from == k ? coordinate(random) : at.a[from];
      at.b[k] = from == k ? coordinate(random) : at.b[from];
    }
    Planes<kCellPixels> colours;
    for (size_t i = 0; i < kCellPixels; ++i) {
      // Random colours, the entries themselves and the midpoints between two of them.
      const auto k = static_cast<size_t>(entryCount(random) - 1);
      const auto j = static_cast<size_t>(entryCount(random) - 1);
      const int32_t kind = static_cast<int32_t>(i % 3);
      colours.l[i] =
          kind == 0 ? coordinate(random) : (at.l[k] + (kind == 1 ? at.l[k] : at.l[j])) / 2;
      colours.a[i] =
          kind == 0 ? coordinate(random) : (at.a[k] + (kind == 1 ? at.a[k] : at.a[j])) / 2;
      colours.b[i] =
          kind == 0 ? coordinate(random) : (at.b[k] + (kind == 1 ? at.b[k] : at.b[j])) / 2;
    }
    for (const Lanes lanes : widths) {
      SpreadLanes spread;
      SpreadOverLanes(at, entries, lanes, spread);
      std::array<uint8_t, kCellPixels> indices{};
      NearestEntries(spread, colours.l.data(), colours.a.data(), colours.b.data(), indices.data());
      for (size_t i = 0; i < kCellPixels; ++i) {
        ASSERT_EQ(indices[i], PlainNearest(at, entries, colours.l[i], colours.a[i], colours.b[i]))
            << "round " << round << ", colour " << i << ", "
            << (lanes == Lanes::kEight ? "eight" : "four") << " lanes";
      }
    }
  }
}

// A picture of smooth colour with noise over it, or of noise alone.
Picture MakePicture(int32_t width, int32_t height, int32_t smooth, uint32_t seed) {
  Picture picture;
  picture.SetSize(width, height);
  picture.rows.resize(picture.PixelBytes());
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> noise(-128, 127);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      for (int32_t c = 0; c < kBytesPerPixel; ++c) {
        const int32_t base = smooth * ((x * (c + 1) + y * (3 - c)) % 256) / 100;
        const int32_t value = base + noise(random) * (100 - smooth) / 100;
        picture.rows[static_cast<size_t>((y * width + x) * kBytesPerPixel + c)] =
            static_cast<uint8_t>(std::clamp(value, 0, 255));
      }
    }
  }
  return picture;
}

TEST(ColourLanesTest, eight_lanes_diffuse_the_error_as_four) {
  SkipWithoutEightLanes();
  const HardwareColours hardware = LoadHardwareColours();
  for (const auto& [width, height, smooth, palettes] :
       {std::array<int32_t, 4>{352, 224, 90, 16}, std::array<int32_t, 4>{352, 224, 0, 16},
        std::array<int32_t, 4>{64, 48, 60, 3}, std::array<int32_t, 4>{128, 8, 80, 1}}) {
    const Picture picture = MakePicture(width, height, smooth, 3);
    PictureRows rows(picture);
    const PaletteChoice choice = FitToPoints(rows, true, palettes, hardware, std::nullopt);
    const CellIndices four = MapWithErrorDiffusion(rows, choice, nullptr, Lanes::kFour);
    const CellIndices eight = MapWithErrorDiffusion(rows, choice, nullptr, Lanes::kEight);
    EXPECT_EQ(four, eight) << width << " x " << height << ", smooth " << smooth;
  }
}

}  // namespace
}  // namespace pcebg::quality
