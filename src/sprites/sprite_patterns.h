// The sprite files' bytes: "spr.pat" (the patterns), "spr.pal" (the palettes) and "spr.tab"
// (each frame's hardware sprites), from the hardware sprites and their palettes.
//
// Where the VDC looks for a sprite's patterns: SATB word 2 holds bits 15-5 of the VRAM word
// address of pattern n, (BASE + 64 n) >> 5, whose bit 0 the VDC ignores. A sprite 32 wide
// (CGX) ignores bit 1 too, and shows pattern n with bit 0 clear on the left and n + 1 on the
// right; one 32 tall (CGY 01) ignores bit 2, one 64 tall (CGY 11) bits 2 and 3, and each 16 rows
// further down it adds 2 to the pattern number. So the part in column c and row r of a sprite
// is pattern (n & ~m) + c + 2 r, where m is 1 for 32 wide, plus 2 for 32 tall or 6 for 64 tall:
//   16 x 16  n                any n
//   32 x 16  n, n+1           n even
//   16 x 32  n, n+2           n mod 4 is 0 or 1 (two such sprites share a block of 4)
//   32 x 32  n .. n+3         n a multiple of 4
//   16 x 64  n, n+2, n+4, n+6 n mod 8 is 0 or 1 (two share a block of 8)
//   32 x 64  n .. n+7         n a multiple of 8
// The bits are those of the VRAM address, so the numbering aligns the patterns counted from
// BASE / 64. A sprite flipped in X shows its right column on the left, each mirrored, and one
// flipped in Y its bottom row on top: the flip mirrors the whole sprite.
#pragma once

#include <cstdint>
#include <vector>

#include "run/messages.h"
#include "sprites/sprite_colours.h"
#include "sprites/sprite_sheet.h"

namespace pcebg {

// The VRAM word addresses: the end of VRAM, and the words of a pattern.
constexpr int32_t kVramWords = 0x8000;
constexpr int32_t kPatternWords = 64;
constexpr int32_t kDefaultSpriteBase = 0x4000;

// The bits of SATB word 3.
constexpr uint16_t kSpritePaletteBits = 0x000F;
constexpr uint16_t kSpriteInFront = 0x0080;
constexpr uint16_t kSpriteWide = 0x0100;  // CGX: 32 wide
constexpr uint16_t kSpriteFlipX = 0x0800;
constexpr uint16_t kSpriteTall32 = 0x1000;  // CGY 01
constexpr uint16_t kSpriteTall64 = 0x3000;  // CGY 11
constexpr uint16_t kSpriteHeightBits = 0x3000;
constexpr uint16_t kSpriteFlipY = 0x8000;
// The bytes of a spr.tab entry: Y offset, X offset, SATB words 2 and 3.
constexpr int32_t kSpriteEntryBytes = 8;

struct SpriteLayout {
  FrameSize frame;
  int32_t spriteBase = kDefaultSpriteBase;  // the VRAM word address of spr.pat, a multiple of 64
  int32_t firstPalette = 0;                 // spr.pal's palette 0 is sprite palette FIRST
};

struct SpriteFiles {
  std::vector<uint8_t> patterns;  // spr.pat
  std::vector<uint8_t> palettes;  // spr.pal
  std::vector<uint8_t> table;     // spr.tab
};

// The patterns of the sprites and the frames' entries of spr.tab. Sprites that show the same
// entries as an earlier one, as they are or mirrored, share its patterns; each frame that copies
// an earlier one takes that frame's entries, mirrored. `sprites` are those of the first frames
// of their kind, in frame order. Refuses patterns that pass the end of VRAM.
[[nodiscard]] RunFailure EncodeSprites(const std::vector<HardwareSprite>& sprites,
                                       const std::vector<FrameCopy>& copies,
                                       const SpriteLayout& layout, SpriteFiles& files);

// spr.pal: 16 VCE words for each palette, entry 0 (transparent) 0.
std::vector<uint8_t> EncodeSpritePalettes(const std::vector<SpritePalette>& palettes);

// One pattern from 16 x 16 entries, whose rows lie `stride` entries apart.
void EncodePattern(const uint8_t* entries, int32_t stride, uint8_t* pattern);

// The entry of pixel (x, y) of a pattern.
int32_t EntryInPattern(const uint8_t* pattern, int32_t x, int32_t y);

}  // namespace pcebg
