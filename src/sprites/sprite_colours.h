// The sprite palettes: each hardware sprite shows its pixels with one palette of 15 colours
// (entry 0 is transparent), fitted to the sheet's colours or taken from an indexed sheet.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "reduction/conversion_types.h"
#include "run/messages.h"
#include "sprites/hardware_sprite.h"
#include "sprites/sprite_cover.h"
#include "sprites/sprite_sheet.h"

namespace pcebg {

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

}  // namespace pcebg
