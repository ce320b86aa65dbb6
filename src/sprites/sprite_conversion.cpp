// The sprite conversion: the sheet's frames, their covers, their palettes and the files' bytes.
#include "sprites/sprite_conversion.h"

#include <string>

#include "sprites/sprite_cover.h"

namespace pcebg {
namespace {

// The hardware sprites of a frame that is the first of its kind, each with the pixels it shows.
[[nodiscard]] RunFailure CoverSheetFrame(const SheetFrames& frames, int32_t f,
                                         std::vector<HardwareSprite>& sprites) {
  const FrameSize size = frames.size;
  const FramePixels& frame = frames.frames[static_cast<size_t>(f)];
  FrameCover cover;
  MixedPart mixed;
  if (!CoverFrame(PixelClasses(frame, frames.indexed), size, cover, mixed)) {
    // The frame number becomes its sheet corner, so that the message names a pixel of the sheet
    // and not of the frame: with 4 columns of 16 x 32 frames, frame 6 starts at 2 * 16 = 32 across
    // and 1 * 32 = 32 down.
    const int32_t left = f % frames.columns * size.width;
    const int32_t top = f / frames.columns * size.height;
    return BadPicture(Failure::kSpriteMixedPalettes,
                      {std::to_string(left + mixed.x), std::to_string(top + mixed.y),
                       std::to_string(mixed.first), std::to_string(mixed.second)});
  }
  for (size_t s = 0; s < cover.sprites.size(); ++s) {
    HardwareSprite sprite;
    sprite.frame = f;
    sprite.place = cover.sprites[s];
    const SpritePlace& place = sprite.place;
    sprite.pixels.assign(static_cast<size_t>(place.width * place.height), kTransparentPixel);
    for (int32_t y = 0; y < place.height; ++y) {
      for (int32_t x = 0; x < place.width; ++x) {
        const int32_t fx = place.x + x;
        const int32_t fy = place.y + y;
        // A sprite may reach past the frame's edge; its pixels there stay transparent.
        if (fx < 0 || fy < 0 || fx >= size.width || fy >= size.height) continue;
        const size_t at = static_cast<size_t>(fy * size.width + fx);
        // Where sprites overlap, the pixel goes to its owner alone, so the palette fitting counts
        // it once.
        if (cover.owner[at] != static_cast<int16_t>(s)) continue;
        sprite.pixels[static_cast<size_t>(y * place.width + x)] = frame[at];
      }
    }
    sprites.push_back(std::move(sprite));
  }
  return {};
}

// The low byte comes first: 0x34, 0x12 gives 0x1234. The caller makes sure that at + 1 is within
// the bytes.
int32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8);
}

}  // namespace

RunFailure ConvertSprites(const SheetPixels& sheet, const SpriteOptions& options,
                          SpriteFiles& files) {
  SheetFrames frames;
  if (RunFailure f = CutSheet(sheet, options.frame, frames)) return f;
  const std::vector<FrameCopy> copies = FindFrameCopies(frames);
  std::vector<HardwareSprite> sprites;
  for (size_t f = 0; f < copies.size(); ++f) {
    // Only a frame that is its own source gets sprites; a repeat reaches the encoder through its
    // entry in copies.
    if (copies[f].source != static_cast<int32_t>(f)) continue;
    if (RunFailure failure = CoverSheetFrame(frames, static_cast<int32_t>(f), sprites)) {
      return failure;
    }
  }
  // Both ends count: palettes 2 to 5 give room for 4.
  const int32_t room = options.lastPalette - options.firstPalette + 1;
  std::vector<SpritePalette> palettes;
  if (options.fit == SpriteFit::kIndexed) {
    if (RunFailure f = TakeIndexedPalettes(frames, room, sprites, palettes)) return f;
  } else {
    FitSpritePalettes(options.fit, room, sprites, palettes);
  }
  // Encoding comes after the palettes, which give each sprite its palette number and pixel
  // entries.
  if (RunFailure f = EncodeSprites(sprites, copies, options.Layout(), files)) return f;
  files.palettes = EncodeSpritePalettes(palettes);
  return {};
}

SpriteCounts CountSprites(const SpriteFiles& files) {
  SpriteCounts counts;
  counts.patterns = static_cast<int32_t>(files.patterns.size() / kPatternBytes);
  counts.palettes = static_cast<int32_t>(files.palettes.size() / (2 * kSpriteEntries));
  // Each frame is a word with its number of entries, then those entries. A frame without sprites
  // is a lone zero word and still counts, so four zero bytes are two frames.
  for (size_t at = 0; at + 2 <= files.table.size(); ++counts.frames) {
    at += 2 + static_cast<size_t>(Word(files.table, at)) * kSpriteEntryBytes;
  }
  return counts;
}

}  // namespace pcebg
