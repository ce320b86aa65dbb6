// A hardware sprite as the sprite passes hand it on: where it stands in its frame, its pixels,
// and once the palettes are made its palette and the entry of each pixel.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "reduction/conversion_types.h"
#include "sprites/sprite_cover.h"
#include "sprites/sprite_sheet.h"

namespace pcebg {

// A hardware sprite of a frame: where it stands, the frame pixels it shows (kTransparentPixel
// elsewhere), and once the palettes are made its palette and the entry of each pixel.
struct HardwareSprite {
  int32_t frame = 0;
  SpritePlace place;
  std::vector<uint32_t> pixels;  // place.width x place.height, top row first
  int32_t palette = 0;           // counted from the first palette of the run
  std::vector<uint8_t> entries;  // place.width x place.height entries, 0 transparent
};

// The colours of a sprite palette; entry 0 is never shown.
using SpritePalette = std::array<ColourCode, kSpriteEntries>;

// How the palettes are made: fitted to the sheet's colours, or an indexed sheet's own.
enum class SpriteFit : int32_t { kQuality, kDither, kOrderedDither, kIndexed };

}  // namespace pcebg
