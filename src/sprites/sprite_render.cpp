// Reading the sprite files back into the frames that the hardware shows, and drawing them.
#include "sprites/sprite_render.h"

#include <algorithm>
#include <string>

#include "reduction/conversion_types.h"
#include "sprites/sprite_cover.h"

namespace pcebg {
namespace {

// Reads the three sprite files back into frames and lays frames out as one RGB picture.
// DecodeSpriteFiles checks the file sizes, then walks spr.tab frame by frame and hands each entry
// to DrawEntry, which paints it into that frame's pixels. The first failure ends the walk, with
// the frames finished before it still in the output. RenderSpriteFrames uses no sprite files: it
// takes finished frames, their size and a backdrop.
constexpr int32_t kSpritePaletteBytes = 2 * kSpriteEntries;
constexpr int32_t kAddressShift = 5;        // SATB word 2 holds the VRAM address >> 5
constexpr int32_t kPatternNumberShift = 1;  // whose bit 0 the VDC ignores

// Low byte first: bytes 0x34 0x12 give 0x1234. The caller must make sure that at + 1 lies inside
// the vector.
int32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8);
}
// Narrowing to 16 bits brings the sign back: 0xFFF0 becomes -16, so a sprite can start left of or
// above its frame.
int32_t SignedWord(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<int16_t>(static_cast<uint16_t>(Word(bytes, at)));
}

RunFailure FileSize(int32_t file, const char* name, size_t size, const std::string& allowed) {
  return Fail(Failure::kResultFileSize, file, {name, std::to_string(size), allowed});
}

// The message gives the range that the file holds: first 2 and count 3 read "2 to 4". A count of 0
// has no last number, hence "none".
RunFailure NamesOutside(int32_t frame, int32_t sprite, const std::string& what, int32_t first,
                        int32_t count) {
  const std::string held =
      count == 0 ? "none" : std::to_string(first) + " to " + std::to_string(first + count - 1);
  return Fail(Failure::kSpriteEntryOutside, kSpriteTableFile,
              {std::to_string(frame), std::to_string(sprite), what, held});
}

// The colour shown for a VCE word.
uint32_t ShownColour(int32_t word) {
  // The word keeps blue in bits 0-2, red in 3-5 and green in 6-8, while a frame pixel is 0xRRGGBB,
  // so the parts change places: 0x38 is full red.
  const int32_t blue = word & 7;
  const int32_t red = (word >> 3) & 7;
  const int32_t green = (word >> 6) & 7;
  return (static_cast<uint32_t>(DisplayedValue(red)) << 16) |
         (static_cast<uint32_t>(DisplayedValue(green)) << 8) |
         static_cast<uint32_t>(DisplayedValue(blue));
}

// One spr.tab entry drawn into a frame; false, with the failure, when it names what is missing.
RunFailure DrawEntry(const SpriteFiles& files, const SpriteLayout& layout, size_t at, int32_t frame,
                     int32_t sprite, FramePixels& pixels) {
  const int32_t y = SignedWord(files.table, at);
  const int32_t x = SignedWord(files.table, at + 2);
  const int32_t address = Word(files.table, at + 4);
  const int32_t attributes = Word(files.table, at + 6);
  const bool wide = (attributes & kSpriteWide) != 0;
  const int32_t heightBits = attributes & kSpriteHeightBits;
  const int32_t columns = wide ? 2 : 1;
  const int32_t rows = heightBits == kSpriteTall64 ? 4 : heightBits == kSpriteTall32 ? 2 : 1;
  // The pattern number bits that the VDC ignores for the size.
  int32_t ignored = wide ? 1 : 0;
  if (rows == 2) ignored |= 2;
  if (rows == 4) ignored |= 6;
  // The ignored bits are cleared while the number still counts from VRAM address 0, because the
  // hardware aligns there and not at the start of spr.pat. With base 0x4000 and a 32 x 32 sprite,
  // address 0x20A gives 0x105, cleared to 0x104; start is 0x100, so the sprite begins at pattern 4
  // of the file.
  const int32_t firstInVram = (address >> kPatternNumberShift) & ~ignored;
  const int32_t start = layout.spriteBase >> kAddressShift >> kPatternNumberShift;
  const int32_t patterns = static_cast<int32_t>(files.patterns.size() / kPatternBytes);
  // Every part is checked before a pixel is drawn, so the drawing loop can index spr.pat directly.
  // An entry is therefore refused even when its missing part would fall outside the frame. For a
  // 16 x 32 sprite, part 1 is pattern n + 2, not n + 1.
  for (int32_t part = 0; part < columns * rows; ++part) {
    const int32_t n = firstInVram + part % columns + 2 * (part / columns) - start;
    if (n < 0 || n >= patterns) {
      return NamesOutside(frame, sprite, "pattern " + std::to_string(n), 0, patterns);
    }
  }
  const int32_t palettes = static_cast<int32_t>(files.palettes.size() / kSpritePaletteBytes);
  // The attribute names a hardware palette, while spr.pal starts at firstPalette: with
  // firstPalette 4, hardware palette 6 is the file's palette 2.
  const int32_t palette = (attributes & kSpritePaletteBits) - layout.firstPalette;
  if (palette < 0 || palette >= palettes) {
    return NamesOutside(frame, sprite, "palette " + std::to_string(attributes & kSpritePaletteBits),
                        layout.firstPalette, palettes);
  }
  const int32_t width = columns * kPatternSide;
  const int32_t height = rows * kPatternSide;
  const bool flipX = (attributes & kSpriteFlipX) != 0;
  const bool flipY = (attributes & kSpriteFlipY) != 0;
  for (int32_t sy = 0; sy < height; ++sy) {
    const int32_t py = y + sy;
    // Clipping here and on px keeps the pixel index inside the frame, whatever offsets the table
    // holds.
    if (py < 0 || py >= layout.frame.height) continue;
    // The flip runs over the full height, so it swaps patterns as well as rows: in a sprite 32
    // tall, sy 0 reads row 31, the last row of the lower pattern.
    const int32_t row = flipY ? height - 1 - sy : sy;
    for (int32_t sx = 0; sx < width; ++sx) {
      const int32_t px = x + sx;
      if (px < 0 || px >= layout.frame.width) continue;
      const int32_t column = flipX ? width - 1 - sx : sx;
      const int32_t n = firstInVram + column / kPatternSide + 2 * (row / kPatternSide) - start;
      const int32_t entry = EntryInPattern(files.patterns.data() + n * kPatternBytes,
                                           column % kPatternSide, row % kPatternSide);
      // Entry 0 leaves the pixel as it is, so a sprite drawn earlier, which lies behind, shows
      // through.
      if (entry == 0) continue;
      // A palette entry takes two bytes: entry 3 of the file's palette 1 is at 32 + 6 = 38.
      const size_t word = static_cast<size_t>(palette * kSpritePaletteBytes + 2 * entry);
      pixels[static_cast<size_t>(py * layout.frame.width + px)] =
          ShownColour(Word(files.palettes, word));
    }
  }
  return {};
}

}  // namespace

RunFailure DecodeSpriteFiles(const SpriteFiles& files, const SpriteLayout& layout,
                             std::vector<FramePixels>& frames) {
  // With whole patterns here and whole palettes below, the divisions in DrawEntry drop no leftover
  // bytes. Empty files pass, but then any entry in the table is refused.
  if (files.patterns.size() % kPatternBytes != 0) {
    return FileSize(kSpritePatternFile, "spr.pat", files.patterns.size(), "a multiple of 128");
  }
  if (files.palettes.size() % kSpritePaletteBytes != 0) {
    return FileSize(kSpritePaletteFile, "spr.pal", files.palettes.size(), "a multiple of 32");
  }
  frames.clear();
  const std::vector<uint8_t>& table = files.table;
  size_t at = 0;
  while (at < table.size()) {
    // A lone last byte can't hold a count. Taking 0 puts the end one byte past the table, so the
    // check below refuses it and Word never reads beyond the vector.
    const size_t count = at + 2 <= table.size() ? static_cast<size_t>(Word(table, at)) : 0;
    // A frame is a 2-byte count and then its entries: a count of 2 takes 2 + 16 = 18 bytes. A
    // count of 0 is valid and gives a wholly transparent frame.
    const size_t end = at + 2 + count * kSpriteEntryBytes;
    if (end > table.size())
      return FileSize(kSpriteTableFile, "spr.tab", table.size(), std::to_string(end));
    FramePixels pixels(static_cast<size_t>(layout.frame.Pixels()), kTransparentPixel);
    const int32_t frame = static_cast<int32_t>(frames.size());
    // The last entry first, so that the earlier ones are drawn in front.
    for (size_t e = count; e-- > 0;) {
      if (RunFailure f = DrawEntry(files, layout, at + 2 + e * kSpriteEntryBytes, frame,
                                   static_cast<int32_t>(e), pixels)) {
        return f;
      }
    }
    frames.push_back(std::move(pixels));
    at = end;
  }
  return {};
}

// The pixels must be colours, not the indices that an indexed sheet's frames hold, since they are
// split into red, green and blue bytes as they stand.
SpriteGrid RenderSpriteFrames(const std::vector<FramePixels>& frames, FrameSize size,
                              int32_t columns, SheetColour backdrop) {
  SpriteGrid grid;
  // At least one column keeps the division below from dividing by zero. The row count rounds up,
  // so 5 frames in 2 columns take 3 rows, and no frames still give one row of backdrop.
  columns = std::max(1, columns);
  const int32_t rows =
      std::max<int32_t>(1, (static_cast<int32_t>(frames.size()) + columns - 1) / columns);
  grid.width = columns * size.width;
  grid.height = rows * size.height;
  grid.rgb.resize(static_cast<size_t>(grid.width) * static_cast<size_t>(grid.height) * 3);
  for (int32_t y = 0; y < grid.height; ++y) {
    for (int32_t x = 0; x < grid.width; ++x) {
      // The cell number, counted along the rows: with 16 x 16 frames in 3 columns, the point (20,
      // 40) is in row 2, column 1, so frame 7.
      const size_t f = static_cast<size_t>(y / size.height * columns + x / size.width);
      uint32_t pixel = kTransparentPixel;
      if (f < frames.size()) {
        pixel = frames[f][static_cast<size_t>(y % size.height * size.width + x % size.width)];
      }
      uint8_t* out = grid.rgb.data() + (static_cast<size_t>(y) * grid.width + x) * 3;
      // The marker has its top byte set, so it can't be mistaken for white, 0x00FFFFFF.
      if (pixel == kTransparentPixel) {
        std::copy(backdrop.begin(), backdrop.end(), out);
      } else {
        out[0] = static_cast<uint8_t>(pixel >> 16);
        out[1] = static_cast<uint8_t>(pixel >> 8);
        out[2] = static_cast<uint8_t>(pixel);
      }
    }
  }
  return grid;
}

}  // namespace pcebg
