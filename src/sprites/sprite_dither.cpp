// Dithering the sprites' pixels to their palettes' entries, in Oklab.
#include "sprites/sprite_dither.h"

#include "sprites/sprite_lab.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

namespace pcebg {
namespace {

constexpr int32_t kPatternSize = 8;
// The 8 x 8 Bayer matrix: the order in which a mix of two colours turns its pixels over.
constexpr std::array<uint8_t, kPatternSize* kPatternSize> kBayer = {
    0,  32, 8,  40, 2,  34, 10, 42, 48, 16, 56, 24, 50, 18, 58, 26, 12, 44, 4,  36, 14, 46,
    6,  38, 60, 28, 52, 20, 62, 30, 54, 22, 3,  35, 11, 43, 1,  33, 9,  41, 51, 19, 59, 27,
    49, 17, 57, 25, 15, 47, 7,  39, 13, 45, 5,  37, 63, 31, 55, 23, 61, 29, 53, 21};
// The largest error, per Oklab axis, that a pixel passes on: no streaks from a colour that the
// palette cannot reach.
constexpr float kMostError = 0.08f;
// Errors below this (squared) are not seen, and passing them on would only speckle flat areas.
constexpr float kLeastError = 1e-5f;

struct PaletteLabs {
  std::vector<SpriteLab> entries;  // entry i + 1 at i
};

// The nearest entry (counted from 0) and the second nearest.
std::pair<size_t, size_t> TwoNearest(const PaletteLabs& palette, const SpriteLab& lab) {
  size_t first = 0;
  size_t second = 0;
  float firstDistance = std::numeric_limits<float>::max();
  float secondDistance = std::numeric_limits<float>::max();
  for (size_t e = 0; e < palette.entries.size(); ++e) {
    const float d = LabDistance(lab, palette.entries[e]);
    if (d < firstDistance) {
      second = first, secondDistance = firstDistance;
      first = e, firstDistance = d;
    } else if (d < secondDistance) {
      second = e, secondDistance = d;
    }
  }
  return {first, second};
}

// The Oklab colour of each pixel colour, worked out once for each colour.
class LabCache {
 public:
  const SpriteLab& Of(uint32_t rgb) {
    auto [it, added] = labs_.try_emplace(rgb);
    if (added) it->second = LabOfRgb(rgb);
    return it->second;
  }

 private:
  std::unordered_map<uint32_t, SpriteLab> labs_;
};

void OrderedDither(const PaletteLabs& palette, LabCache& cache, HardwareSprite& sprite) {
  const SpritePlace& place = sprite.place;
  for (int32_t y = 0; y < place.height; ++y) {
    for (int32_t x = 0; x < place.width; ++x) {
      const size_t at = static_cast<size_t>(y * place.width + x);
      if (sprite.pixels[at] == kTransparentPixel) continue;
      const SpriteLab& lab = cache.Of(sprite.pixels[at]);
      const auto [first, second] = TwoNearest(palette, lab);
      // How far along the way from the nearest colour to the second the pixel's colour lies.
      const SpriteLab& p = palette.entries[first];
      const SpriteLab& q = palette.entries[second];
      const float length = LabDistance(p, q);
      float along = 0;
      if (length > 0) {
        along = ((lab.l - p.l) * (q.l - p.l) + (lab.a - p.a) * (q.a - p.a) +
                 (lab.b - p.b) * (q.b - p.b)) /
                length;
      }
      const int32_t fx = (place.x + x) & (kPatternSize - 1);
      const int32_t fy = (place.y + y) & (kPatternSize - 1);
      const float threshold =
          (static_cast<float>(kBayer[static_cast<size_t>(fy * kPatternSize + fx)]) + 0.5f) /
          static_cast<float>(kPatternSize * kPatternSize);
      sprite.entries[at] = static_cast<uint8_t>((along > threshold ? second : first) + 1);
    }
  }
}

void DiffuseErrors(const PaletteLabs& palette, LabCache& cache, HardwareSprite& sprite) {
  const int32_t width = sprite.place.width;
  const int32_t height = sprite.place.height;
  // The errors of this row and the next, one pixel of margin on each side.
  std::vector<SpriteLab> here(static_cast<size_t>(width + 2));
  std::vector<SpriteLab> below(static_cast<size_t>(width + 2));
  auto pass = [](SpriteLab& to, const SpriteLab& error, float share) {
    to.l += error.l * share;
    to.a += error.a * share;
    to.b += error.b * share;
  };
  for (int32_t y = 0; y < height; ++y) {
    std::fill(below.begin(), below.end(), SpriteLab{});
    const bool leftward = y % 2 == 1;
    const int32_t step = leftward ? -1 : 1;
    for (int32_t i = 0; i < width; ++i) {
      const int32_t x = leftward ? width - 1 - i : i;
      const size_t at = static_cast<size_t>(y * width + x);
      if (sprite.pixels[at] == kTransparentPixel) continue;  // takes no error, passes none
      const size_t e = static_cast<size_t>(x + 1);
      const SpriteLab& lab = cache.Of(sprite.pixels[at]);
      const SpriteLab wanted = {lab.l + std::clamp(here[e].l, -kMostError, kMostError),
                                lab.a + std::clamp(here[e].a, -kMostError, kMostError),
                                lab.b + std::clamp(here[e].b, -kMostError, kMostError)};
      const size_t entry = TwoNearest(palette, wanted).first;
      sprite.entries[at] = static_cast<uint8_t>(entry + 1);
      const SpriteLab& shown = palette.entries[entry];
      const SpriteLab error = {wanted.l - shown.l, wanted.a - shown.a, wanted.b - shown.b};
      if (LabDistance(error, SpriteLab{}) < kLeastError) continue;
      // Floyd-Steinberg's shares: 7 ahead, 3 behind below, 5 below, 1 ahead below.
      pass(here[static_cast<size_t>(static_cast<int32_t>(e) + step)], error, 7.0f / 16);
      pass(below[static_cast<size_t>(static_cast<int32_t>(e) - step)], error, 3.0f / 16);
      pass(below[e], error, 5.0f / 16);
      pass(below[static_cast<size_t>(static_cast<int32_t>(e) + step)], error, 1.0f / 16);
    }
    std::swap(here, below);
  }
}

}  // namespace

void DitherSprites(SpriteFit fit, const std::vector<std::vector<ColourCode>>& palettes,
                   std::vector<HardwareSprite>& sprites) {
  std::vector<PaletteLabs> labs(palettes.size());
  for (size_t p = 0; p < palettes.size(); ++p) {
    for (const ColourCode code : palettes[p]) labs[p].entries.push_back(LabOfCode(code));
  }
  LabCache cache;
  for (HardwareSprite& sprite : sprites) {
    sprite.entries.assign(sprite.pixels.size(), 0);
    const PaletteLabs& palette = labs[static_cast<size_t>(sprite.palette)];
    if (fit == SpriteFit::kOrderedDither) {
      OrderedDither(palette, cache, sprite);
    } else {
      DiffuseErrors(palette, cache, sprite);
    }
  }
}

}  // namespace pcebg
