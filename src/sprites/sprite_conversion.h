// The sprite conversion as one call: a sheet to the bytes of spr.pat, spr.pal and spr.tab, and
// the counts that the header line gives.
#pragma once

#include <cstdint>

#include "run/messages.h"
#include "sprites/sprite_colours.h"
#include "sprites/sprite_patterns.h"
#include "sprites/sprite_sheet.h"

namespace pcebg {

struct SpriteOptions {
  FrameSize frame;
  SpriteFit fit = SpriteFit::kQuality;
  int32_t firstPalette = 0;  // --palettes FIRST-LAST: the sprite palettes the run may use
  int32_t lastPalette = kSpritePalettes - 1;
  int32_t spriteBase = kDefaultSpriteBase;  // --sprite-base: VRAM word address of spr.pat

  SpriteLayout Layout() const { return {frame, spriteBase, firstPalette}; }
};

// Cuts the sheet into frames, covers each frame of its kind with hardware sprites, makes their
// palettes and writes the three files' bytes. Refuses a bad frame size, a sheet of no whole
// frames, an indexed sheet whose sprite would mix palettes or whose palettes pass --palettes,
// and patterns past the end of VRAM.
[[nodiscard]] RunFailure ConvertSprites(const SheetPixels& sheet, const SpriteOptions& options,
                                        SpriteFiles& files);

// What the files hold: patterns of spr.pat, frames of spr.tab, palettes of spr.pal.
struct SpriteCounts {
  int32_t patterns = 0;
  int32_t frames = 0;
  int32_t palettes = 0;
  constexpr bool operator==(const SpriteCounts&) const = default;
};

// The counts of the files that ConvertSprites made (spr.tab read as far as it goes).
SpriteCounts CountSprites(const SpriteFiles& files);

}  // namespace pcebg
