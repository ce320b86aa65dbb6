// The sprite palettes: each hardware sprite shows its pixels with one palette of 15 colours
// (entry 0 is transparent), fitted to the sheet's colours or taken from an indexed sheet.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "reduction/conversion_types.h"
#include "run/messages.h"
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

// The class of each frame pixel that the cover keeps apart: an indexed sheet's palette, or one
// class for every opaque pixel of a sheet whose palettes are fitted.
std::vector<int16_t> PixelClasses(const FramePixels& frame, bool indexed);

// An indexed sheet's palettes: index 16 p + e is entry e of palette p, each channel of its colour
// at its nearest hardware level. Refuses a sheet whose palettes do not fit in `room`.
[[nodiscard]] RunFailure TakeIndexedPalettes(const SheetFrames& frames, int32_t room,
                                             std::vector<HardwareSprite>& sprites,
                                             std::vector<SpritePalette>& palettes);

// At most `room` palettes fitted to the sprites' colours: palettes that show every sprite
// exactly when its colours allow it, else ones close to them in a perceptual colour space. With
// --quality each pixel takes the nearest entry of its sprite's palette; the dither modes dither.
void FitSpritePalettes(SpriteFit fit, int32_t room, std::vector<HardwareSprite>& sprites,
                       std::vector<SpritePalette>& palettes);

// The hardware level 0..7 nearest to an 8-bit channel value, the lower on a tie.
int32_t NearestSpriteLevel(int32_t value);

// A colour in Oklab, the perceptual space that the fitting measures in.
struct SpriteLab {
  float l = 0;
  float a = 0;
  float b = 0;
};
SpriteLab LabOfRgb(uint32_t rgb);      // of a colour 0xRRGGBB
SpriteLab LabOfCode(ColourCode code);  // of the colour that the hardware shows
inline float LabDistance(const SpriteLab& p, const SpriteLab& q) {
  const float dl = p.l - q.l;
  const float da = p.a - q.a;
  const float db = p.b - q.b;
  return dl * dl + da * da + db * db;
}

}  // namespace pcebg
