// The sprite palettes: an indexed sheet's own, or fitted to the sprites' colours. Terms:
//   code    one of the 512 hardware colours, which every pixel is first rounded to
//   group   the sprites that share one palette, with the codes of their pixels and how often
// The fitting first packs the sprites' codes into palettes as they are, fullest sprite first,
// each into the palette it adds fewest colours to. Where that leaves a sprite without room, the
// groups are made from the packing, their palettes by weighted k-means in Oklab, and then each
// sprite moves to the palette that shows it best and the palettes are fitted again.
#include "sprites/sprite_colours.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "sprites/sprite_dither.h"
#include "sprites/sprite_lab.h"

namespace pcebg {
namespace {

constexpr int32_t kRefinements = 3;
constexpr int32_t kMeansRounds = 8;

using Lab = SpriteLab;
constexpr auto Distance = LabDistance;

// The nearest hardware level of every 8-bit channel value.
using LevelTable = std::array<uint8_t, 256>;

LevelTable MakeLevelTable() {
  LevelTable levels{};
  for (int32_t v = 0; v < 256; ++v) {
    levels[static_cast<size_t>(v)] = static_cast<uint8_t>(NearestLevel(v));
  }
  return levels;
}

ColourCode CodeOfPixel(const LevelTable& levels, uint32_t rgb) {
  return MakeColourCode(levels[(rgb >> 16) & 0xFF], levels[(rgb >> 8) & 0xFF], levels[rgb & 0xFF]);
}

// The codes of some pixels and how many of each, in code order.
using CodeList = std::vector<std::pair<ColourCode, int32_t>>;

// The sprites of one palette: how many of their pixels have each code.
struct Group {
  std::array<int32_t, kColourCodes> weights{};
  int32_t codes = 0;  // the codes of weight above 0
  void Add(const CodeList& list) {
    for (const auto& [code, count] : list) {
      codes += weights[code] == 0 ? 1 : 0;
      weights[code] += count;
    }
  }
};

struct Fitting {
  CodeLabs labs;
  std::vector<CodeList> spriteCodes;              // each sprite's codes
  std::vector<std::vector<ColourCode>> palettes;  // the colours of each palette, 15 at most
  std::vector<ColourCode> used;                   // the codes of any sprite, in code order
};

// For every code that a sprite has, the palette's nearest colour and how far it is.
struct Nearest {
  std::array<float, kColourCodes> distance{};
  std::array<uint8_t, kColourCodes> place{};
};

Nearest NearestIn(const Fitting& fit, const std::vector<ColourCode>& palette) {
  Nearest nearest;
  for (const ColourCode code : fit.used) {
    float least = std::numeric_limits<float>::max();
    for (size_t e = 0; e < palette.size(); ++e) {
      const float d = Distance(fit.labs[static_cast<size_t>(code)], fit.labs[palette[e]]);
      if (d < least) {
        least = d;
        nearest.place[static_cast<size_t>(code)] = static_cast<uint8_t>(e);
      }
    }
    nearest.distance[static_cast<size_t>(code)] = least;
  }
  return nearest;
}

// What showing the codes with the palette's nearest colours costs.
float CostWith(const Nearest& nearest, const CodeList& codes) {
  float cost = 0;
  for (const auto& [code, count] : codes)
    cost += nearest.distance[code] * static_cast<float>(count);
  return cost;
}

// Up to 15 codes for a group: its own when they are few enough, else weighted k-means from the
// heaviest codes spread apart, each centre snapped to its nearest code.
std::vector<ColourCode> FitPalette(const Fitting& fit, const Group& group) {
  std::vector<ColourCode> codes;
  for (int32_t code = 0; code < kColourCodes; ++code) {
    if (group.weights[static_cast<size_t>(code)] > 0)
      codes.push_back(static_cast<ColourCode>(code));
  }
  if (codes.size() <= static_cast<size_t>(kSpritePaletteColours)) return codes;
  std::vector<Lab> centres;
  std::vector<float> nearest(codes.size(), std::numeric_limits<float>::max());
  while (centres.size() < static_cast<size_t>(kSpritePaletteColours)) {
    size_t pick = 0;
    float most = -1;
    for (size_t i = 0; i < codes.size(); ++i) {
      const float weight = static_cast<float>(group.weights[codes[i]]) * std::min(nearest[i], 1e6f);
      if (weight > most) most = weight, pick = i;
    }
    centres.push_back(fit.labs[codes[pick]]);
    for (size_t i = 0; i < codes.size(); ++i) {
      nearest[i] = std::min(nearest[i], Distance(fit.labs[codes[i]], centres.back()));
    }
  }
  // Each code's centre in the round before: a round that gives every code the centre it had
  // makes the centres it had, and so does every round after it.
  std::vector<uint8_t> centreOf(codes.size(), UINT8_MAX);
  for (int32_t round = 0; round < kMeansRounds; ++round) {
    std::vector<Lab> sums(centres.size());
    std::vector<float> weights(centres.size(), 0);
    bool moved = false;
    for (size_t i = 0; i < codes.size(); ++i) {
      const ColourCode code = codes[i];
      size_t best = 0;
      float least = Distance(fit.labs[code], centres[0]);
      for (size_t c = 1; c < centres.size(); ++c) {
        const float d = Distance(fit.labs[code], centres[c]);
        if (d < least) least = d, best = c;
      }
      moved |= centreOf[i] != best;
      centreOf[i] = static_cast<uint8_t>(best);
      const float w = static_cast<float>(group.weights[code]);
      sums[best].l += w * fit.labs[code].l;
      sums[best].a += w * fit.labs[code].a;
      sums[best].b += w * fit.labs[code].b;
      weights[best] += w;
    }
    if (!moved) break;
    for (size_t c = 0; c < centres.size(); ++c) {
      if (weights[c] > 0) {
        centres[c] = {sums[c].l / weights[c], sums[c].a / weights[c], sums[c].b / weights[c]};
      }
    }
  }
  std::vector<ColourCode> palette;
  for (const Lab& centre : centres) {
    const ColourCode code = fit.labs.Nearest(centre);
    if (std::find(palette.begin(), palette.end(), code) == palette.end()) palette.push_back(code);
  }
  return palette;
}

// Packs the sprites' codes as they are, fullest sprite first; false when some sprite finds no
// room. Every sprite gets a palette either way: where none has room, the one that holds most of
// its pixels' codes.
bool PackExactly(const Fitting& fit, int32_t room, std::vector<HardwareSprite>& sprites,
                 std::vector<Group>& groups) {
  std::vector<size_t> order(sprites.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return fit.spriteCodes[a].size() > fit.spriteCodes[b].size();
  });
  bool exact = true;
  for (const size_t s : order) {
    const CodeList& codes = fit.spriteCodes[s];
    int32_t chosen = -1;
    int32_t fewestAdded = std::numeric_limits<int32_t>::max();
    for (size_t p = 0; p < groups.size(); ++p) {
      int32_t added = 0;
      for (const auto& entry : codes) added += groups[p].weights[entry.first] == 0 ? 1 : 0;
      if (groups[p].codes + added <= kSpritePaletteColours && added < fewestAdded) {
        fewestAdded = added;
        chosen = static_cast<int32_t>(p);
      }
    }
    if (chosen < 0 && static_cast<int32_t>(groups.size()) < room) {
      chosen = static_cast<int32_t>(groups.size());
      groups.emplace_back();
    }
    if (chosen < 0 || codes.size() > static_cast<size_t>(kSpritePaletteColours)) exact = false;
    if (chosen < 0) {
      int32_t fewestMissing = std::numeric_limits<int32_t>::max();
      for (size_t p = 0; p < groups.size(); ++p) {
        int32_t missing = 0;
        for (const auto& [code, count] : codes) missing += groups[p].weights[code] == 0 ? count : 0;
        if (missing < fewestMissing) fewestMissing = missing, chosen = static_cast<int32_t>(p);
      }
    }
    sprites[s].palette = chosen;
    groups[static_cast<size_t>(chosen)].Add(codes);
  }
  return exact;
}

}  // namespace

std::vector<int16_t> PixelClasses(const FramePixels& frame, bool indexed) {
  std::vector<int16_t> classes(frame.size(), kNoClass);
  for (size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] == kTransparentPixel) continue;
    classes[i] = indexed ? static_cast<int16_t>(frame[i] / kSpriteEntries) : 0;
  }
  return classes;
}

RunFailure TakeIndexedPalettes(const SheetFrames& frames, int32_t room,
                               std::vector<HardwareSprite>& sprites,
                               std::vector<SpritePalette>& palettes) {
  int32_t used = 0;
  for (HardwareSprite& sprite : sprites) {
    sprite.entries.assign(sprite.pixels.size(), 0);
    sprite.palette = 0;
    for (size_t i = 0; i < sprite.pixels.size(); ++i) {
      if (sprite.pixels[i] == kTransparentPixel) continue;
      // The cover keeps each sprite to one palette.
      sprite.palette = static_cast<int32_t>(sprite.pixels[i] / kSpriteEntries);
      sprite.entries[i] = static_cast<uint8_t>(sprite.pixels[i] % kSpriteEntries);
    }
    used = std::max(used, sprite.palette + 1);
  }
  if (used > room) {
    return Fail(Failure::kSpritePalettesPast, 0, {std::to_string(used), std::to_string(room)});
  }
  palettes.assign(static_cast<size_t>(used), SpritePalette{});
  for (int32_t p = 0; p < used; ++p) {
    for (int32_t e = 1; e < kSpriteEntries; ++e) {
      const size_t index = static_cast<size_t>(p * kSpriteEntries + e);
      if (index >= frames.colours.size()) break;
      const SheetColour& c = frames.colours[index];
      palettes[static_cast<size_t>(p)][static_cast<size_t>(e)] =
          MakeColourCode(NearestLevel(c[0]), NearestLevel(c[1]), NearestLevel(c[2]));
    }
  }
  return {};
}

void FitSpritePalettes(SpriteFit mode, int32_t room, std::vector<HardwareSprite>& sprites,
                       std::vector<SpritePalette>& palettes) {
  Fitting fit;
  const LevelTable levels = MakeLevelTable();
  std::array<int32_t, kColourCodes> counts{};
  std::array<bool, kColourCodes> used{};
  for (const HardwareSprite& sprite : sprites) {
    counts.fill(0);
    for (const uint32_t pixel : sprite.pixels) {
      if (pixel != kTransparentPixel) ++counts[CodeOfPixel(levels, pixel)];
    }
    CodeList codes;
    for (int32_t code = 0; code < kColourCodes; ++code) {
      if (counts[static_cast<size_t>(code)] > 0) {
        codes.emplace_back(static_cast<ColourCode>(code), counts[static_cast<size_t>(code)]);
        used[static_cast<size_t>(code)] = true;
      }
    }
    fit.spriteCodes.push_back(std::move(codes));
  }
  for (int32_t code = 0; code < kColourCodes; ++code) {
    if (used[static_cast<size_t>(code)]) fit.used.push_back(static_cast<ColourCode>(code));
  }
  std::vector<Group> groups;
  const bool exact = PackExactly(fit, std::max(room, 1), sprites, groups);
  for (const Group& group : groups) fit.palettes.push_back(FitPalette(fit, group));
  // Each sprite to the palette that shows it best, and each palette fitted to its sprites again.
  for (int32_t round = 0; !exact && round < kRefinements; ++round) {
    std::vector<Nearest> nearest;
    for (const std::vector<ColourCode>& palette : fit.palettes) {
      nearest.push_back(NearestIn(fit, palette));
    }
    std::vector<Group> regrouped(groups.size());
    for (size_t s = 0; s < sprites.size(); ++s) {
      float least = std::numeric_limits<float>::max();
      for (size_t p = 0; p < fit.palettes.size(); ++p) {
        const float cost = CostWith(nearest[p], fit.spriteCodes[s]);
        if (cost < least) least = cost, sprites[s].palette = static_cast<int32_t>(p);
      }
      regrouped[static_cast<size_t>(sprites[s].palette)].Add(fit.spriteCodes[s]);
    }
    groups = std::move(regrouped);
    for (size_t p = 0; p < groups.size(); ++p) {
      if (groups[p].codes > 0) fit.palettes[p] = FitPalette(fit, groups[p]);
    }
  }
  palettes.assign(fit.palettes.size(), SpritePalette{});
  for (size_t p = 0; p < fit.palettes.size(); ++p) {
    std::copy(fit.palettes[p].begin(), fit.palettes[p].end(), palettes[p].begin() + 1);
  }
  if (mode != SpriteFit::kQuality) {
    DitherSprites(mode, fit.palettes, sprites);
    return;
  }
  std::vector<Nearest> nearest;
  for (const std::vector<ColourCode>& palette : fit.palettes) {
    nearest.push_back(NearestIn(fit, palette));
  }
  for (HardwareSprite& sprite : sprites) {
    const Nearest& entries = nearest[static_cast<size_t>(sprite.palette)];
    sprite.entries.assign(sprite.pixels.size(), 0);
    for (size_t i = 0; i < sprite.pixels.size(); ++i) {
      if (sprite.pixels[i] == kTransparentPixel) continue;
      sprite.entries[i] =
          static_cast<uint8_t>(entries.place[CodeOfPixel(levels, sprite.pixels[i])] + 1);
    }
  }
}

}  // namespace pcebg
