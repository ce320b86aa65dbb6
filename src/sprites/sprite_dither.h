// The dither modes for sprites: each opaque pixel of a hardware sprite to an entry of its
// palette, so that the entries mix to the pixels' colours.
#pragma once

#include <vector>

#include "reduction/conversion_types.h"
#include "sprites/hardware_sprite.h"

namespace pcebg {

// Sets each sprite's entries from its pixels and its palette's colours (palettes[p][i] is entry
// i + 1 of palette p). --dither=ordered mixes the two nearest colours by an 8 x 8 pattern fixed
// to the frame; --dither diffuses the error, serpentine, within the sprite's opaque pixels, with
// the error clamped and errors too small to see dropped. A pixel of a palette colour takes it.
void DitherSprites(SpriteFit fit, const std::vector<std::vector<ColourCode>>& palettes,
                   std::vector<HardwareSprite>& sprites);

}  // namespace pcebg
