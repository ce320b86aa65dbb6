// The sprite conversion: sheets drawn in hardware colours come back from spr.pat, spr.pal and
// spr.tab exactly, read by a decoder of the test's own that follows the VDC's rules.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sprite_decoder.h"
#include "sprites/sprite_conversion.h"
#include "sprites/sprite_lab.h"
#include "sprites/sprite_render.h"
#include "test_support.h"

namespace pcebg {
namespace {

using test::ConsoleColour;
using test::DecodeAsTheConsole;
using test::kClear;

// An RGBA sheet, top row first.
struct Sheet {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
  SheetPixels Pixels() const { return {width, height, rgba, {}, {}}; }
  // What the console must show at (x, y): its colour, or nothing when alpha is below 128.
  uint32_t Shown(int32_t x, int32_t y) const {
    const uint8_t* p = &rgba[static_cast<size_t>(4 * (y * width + x))];
    return p[3] < 128 ? kClear : (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  }
  void Put(int32_t x, int32_t y, uint32_t rgb, uint8_t alpha) {
    uint8_t* p = &rgba[static_cast<size_t>(4 * (y * width + x))];
    p[0] = uint8_t(rgb >> 16), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb), p[3] = alpha;
  }
};

Sheet BlankSheet(int32_t width, int32_t height) {
  return {width, height, std::vector<uint8_t>(size_t(4 * width * height), 0)};
}

// Every pixel of every frame as the sheet has it; the mismatches named by frame and place.
void ExpectFramesOfSheet(const std::vector<std::vector<uint32_t>>& frames, const Sheet& sheet,
                         FrameSize size) {
  const int32_t columns = sheet.width / size.width;
  ASSERT_EQ(frames.size(), size_t(columns * (sheet.height / size.height)));
  int32_t wrong = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    for (int32_t y = 0; y < size.height; ++y) {
      for (int32_t x = 0; x < size.width; ++x) {
        const int32_t sx = int32_t(f) % columns * size.width + x;
        const int32_t sy = int32_t(f) / columns * size.height + y;
        if (frames[f][size_t(y * size.width + x)] == sheet.Shown(sx, sy)) continue;
        if (++wrong <= 5) ADD_FAILURE() << "frame " << f << " pixel " << x << ", " << y;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels shown otherwise than the sheet has them";
}

// The hardware sprites of each frame.
std::vector<int32_t> SpritesOfFrames(const SpriteFiles& files) {
  std::vector<int32_t> counts;
  for (size_t at = 0; at < files.table.size(); at += 2 + 8 * size_t(counts.back())) {
    counts.push_back(files.table[at] | (files.table[at + 1] << 8));
  }
  return counts;
}

enum class Shape { kNoise, kRing, kOffCentre, kEmpty };

// A frame drawn at (left, top): frame f takes its 12 colours from one of four sets, and about
// a quarter of the noise is transparent, with colours of its own under alpha below 128.
void DrawFrame(Sheet& sheet, int32_t left, int32_t top, FrameSize size, Shape shape, int32_t f,
               std::mt19937& random) {
  for (int32_t y = 0; y < size.height; ++y) {
    for (int32_t x = 0; x < size.width; ++x) {
      bool opaque = random() % 4 != 0;
      if (shape == Shape::kRing) {
        opaque = x < 12 || y < 12 || x >= size.width - 12 || y >= size.height - 12;
      } else if (shape == Shape::kOffCentre) {
        opaque = opaque && x >= 5 && y >= 9 && x < size.width - 3 && y < size.height - 6;
      } else if (shape == Shape::kEmpty) {
        opaque = false;
      }
      const uint32_t colour = ConsoleColour(uint32_t(f % 4) * 97 + random() % 12 * 5 + 1);
      sheet.Put(left + x, top + y, colour,
                opaque ? uint8_t(128 + random() % 128) : uint8_t(random() % 128));
    }
  }
}

struct SheetCase {
  const char* name;
  FrameSize frame;
  int32_t columns, rows;
  Shape shape;
  SpriteFit fit = SpriteFit::kQuality;
};

const SheetCase kSheets[] = {
    {"Frames16x16", {16, 16}, 4, 2, Shape::kNoise},
    {"Frames16x32", {16, 32}, 4, 2, Shape::kNoise},
    {"Frames32x32", {32, 32}, 3, 2, Shape::kNoise},
    {"Frames32x64", {32, 64}, 2, 2, Shape::kNoise},
    {"Rings48x48", {48, 48}, 2, 2, Shape::kRing},
    {"OffCentre80x48", {80, 48}, 2, 1, Shape::kOffCentre},
    {"Empty32x16", {32, 16}, 2, 1, Shape::kEmpty},
    {"Frame256x256", {256, 256}, 1, 1, Shape::kNoise},
    // A dither leaves pixels of the palettes' colours as they are.
    {"Dither32x32", {32, 32}, 3, 2, Shape::kNoise, SpriteFit::kDither},
    {"OrderedDitherRings", {48, 48}, 2, 2, Shape::kRing, SpriteFit::kOrderedDither},
};

void PrintTo(const SheetCase& c, std::ostream* out) { *out << c.name; }

Sheet DrawSheet(const SheetCase& c, uint32_t seed) {
  Sheet sheet = BlankSheet(c.columns * c.frame.width, c.rows * c.frame.height);
  std::mt19937 random(seed);
  for (int32_t f = 0; f < c.columns * c.rows; ++f) {
    DrawFrame(sheet, f % c.columns * c.frame.width, f / c.columns * c.frame.height, c.frame,
              c.shape, f, random);
  }
  return sheet;
}

class SheetsComeBack : public testing::TestWithParam<SheetCase> {};

TEST_P(SheetsComeBack, EveryPixelAsTheSheetHasIt) {
  const SheetCase& c = GetParam();
  const Sheet sheet = DrawSheet(c, 7);
  const SpriteOptions options{.frame = c.frame, .fit = c.fit};
  SpriteFiles files;
  ASSERT_FALSE(ConvertSprites(sheet.Pixels(), options, files));
  ExpectFramesOfSheet(DecodeAsTheConsole(files, c.frame), sheet, c.frame);

  // The converter's own reader sees the same frames, and the counts are those of the files.
  std::vector<FramePixels> read;
  ASSERT_FALSE(DecodeSpriteFiles(files, options.Layout(), read));
  EXPECT_EQ(read, DecodeAsTheConsole(files, c.frame));
  // Drawn on a grid as the sheet was, over the backdrop.
  const SpriteGrid grid = RenderSpriteFrames(read, c.frame, c.columns, {1, 2, 3});
  ASSERT_EQ(grid.rgb.size(), size_t(3 * sheet.width * sheet.height));
  for (int32_t i = 0; i < sheet.width * sheet.height; ++i) {
    const uint8_t* p = &grid.rgb[size_t(3 * i)];
    const uint32_t shown = sheet.Shown(i % sheet.width, i / sheet.width);
    ASSERT_EQ((uint32_t(p[0]) << 16) | (p[1] << 8) | p[2], shown == kClear ? 0x010203u : shown);
  }
  EXPECT_EQ(CountSprites(files),
            (SpriteCounts{int32_t(files.patterns.size() / 128), c.columns * c.rows,
                          int32_t(files.palettes.size() / 32)}));
  EXPECT_EQ(files.palettes.size(),
            c.shape == Shape::kEmpty ? 0u : 32u * std::min(4, c.columns * c.rows));
  for (const int32_t sprites : SpritesOfFrames(files)) {
    if (c.shape == Shape::kRing) {
      EXPECT_LE(sprites, 8) << "a ring with its middle left out";
    }
    if (c.shape == Shape::kEmpty) {
      EXPECT_EQ(sprites, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SheetsComeBack, testing::ValuesIn(kSheets), test::CaseName());

TEST(sprites_test, mirrored_frames_take_the_patterns_of_the_first) {
  const FrameSize size{48, 48};
  Sheet two = BlankSheet(96, 48);
  std::mt19937 random(3);
  DrawFrame(two, 0, 0, size, Shape::kOffCentre, 0, random);
  DrawFrame(two, 48, 0, size, Shape::kNoise, 1, random);
  // Each frame, then its mirrors in X, in Y and in both.
  Sheet eight = BlankSheet(4 * 48, 2 * 48);
  for (int32_t f = 0; f < 8; ++f) {
    const bool flipX = f % 4 == 1 || f % 4 == 3;
    const bool flipY = f % 4 >= 2;
    for (int32_t y = 0; y < 48; ++y) {
      for (int32_t x = 0; x < 48; ++x) {
        const int32_t from = 4 * ((f / 4) * 48 + (flipX ? 47 - x : x) + (flipY ? 47 - y : y) * 96);
        const uint8_t* p = &two.rgba[size_t(from)];
        eight.Put(f % 4 * 48 + x, f / 4 * 48 + y, (uint32_t(p[0]) << 16) | (p[1] << 8) | p[2],
                  p[3]);
      }
    }
  }
  const SpriteOptions options{.frame = size};
  SpriteFiles ofTwo, ofEight;
  ASSERT_FALSE(ConvertSprites(two.Pixels(), options, ofTwo));
  ASSERT_FALSE(ConvertSprites(eight.Pixels(), options, ofEight));
  EXPECT_EQ(ofEight.patterns, ofTwo.patterns);
  ExpectFramesOfSheet(DecodeAsTheConsole(ofEight, size), eight, size);
}

// Four 32 x 32 gradients of a thousand colours each, in two palettes: every pixel shows, every
// sprite takes a palette of the range, and a dither keeps the colours of 4 x 4 blocks closer.
TEST(sprites_test, fitted_palettes_keep_to_their_range_and_dithers_keep_the_mean) {
  Sheet sheet = BlankSheet(64, 64);
  for (uint32_t i = 0; i < 64 * 64; ++i) {
    const uint32_t x = i % 64, y = i / 64;
    sheet.Put(x, y, x % 32 * 8 << 16 | y % 32 * 8 << 8 | (x / 32 + y / 32 * 2) * 60, 255);
  }
  std::map<SpriteFit, double> blockErrors;
  for (const SpriteFit fit : {SpriteFit::kQuality, SpriteFit::kDither, SpriteFit::kOrderedDither}) {
    const SpriteOptions options{.frame = {32, 32}, .fit = fit, .firstPalette = 2, .lastPalette = 3};
    SpriteFiles files;
    ASSERT_FALSE(ConvertSprites(sheet.Pixels(), options, files));
    EXPECT_EQ(files.palettes.size(), 2u * 32u);
    for (size_t at = 0; at < files.table.size(); at += 10) {
      EXPECT_EQ(files.table[at] | files.table[at + 1] << 8, 1) << "one 32 x 32 sprite a frame";
      EXPECT_GE(files.table[at + 8] & 15, 2);
      EXPECT_LE(files.table[at + 8] & 15, 3);
    }
    const std::vector<std::vector<uint32_t>> frames =
        DecodeAsTheConsole(files, options.frame, 0x4000, 2);
    ASSERT_EQ(frames.size(), 4u);
    double& error = blockErrors[fit];
    for (int32_t by = 0; by < 64; by += 4) {
      for (int32_t bx = 0; bx < 64; bx += 4) {
        for (int32_t shift : {0, 8, 16}) {
          double shown = 0, wanted = 0;
          for (int32_t y = by; y < by + 4; ++y) {
            for (int32_t x = bx; x < bx + 4; ++x) {
              const uint32_t pixel =
                  frames[size_t(x / 32 + y / 32 * 2)][size_t(y % 32 * 32 + x % 32)];
              ASSERT_NE(pixel, kClear);
              shown += (pixel >> shift) & 255;
              wanted += (sheet.Shown(x, y) >> shift) & 255;
            }
          }
          error += std::abs(shown - wanted) / 16;
        }
      }
    }
  }
  EXPECT_LT(blockErrors[SpriteFit::kDither], blockErrors[SpriteFit::kQuality]);
  EXPECT_LT(blockErrors[SpriteFit::kOrderedDither], blockErrors[SpriteFit::kQuality]);
}

// The search of the codes from a colour's lightness outward finds the code that a scan of all
// 512 finds: the nearest, the lowest on a tie. The colours are the codes' own (distance 0), the
// points halfway between two codes (two codes equally near) and random ones in and around the
// codes' range.
TEST(sprites_test, nearest_code_is_that_of_a_scan_of_every_code) {
  const CodeLabs labs;
  const auto scan = [&](const SpriteLab& lab) {
    ColourCode best = 0;
    for (ColourCode code = 1; code < kColourCodes; ++code) {
      if (LabDistance(lab, labs[code]) < LabDistance(lab, labs[best])) best = code;
    }
    return best;
  };
  std::vector<SpriteLab> colours;
  for (ColourCode code = 0; code < kColourCodes; ++code) {
    const SpriteLab& p = labs[code];
    const SpriteLab& q = labs[(code * 73 + 1) % kColourCodes];
    colours.push_back(p);
    colours.push_back({(p.l + q.l) / 2, (p.a + q.a) / 2, (p.b + q.b) / 2});
  }
  std::mt19937 random(5);
  std::uniform_real_distribution<float> lightness(-0.2f, 1.2f), chroma(-0.5f, 0.5f);
  for (int32_t i = 0; i < 4000; ++i)
    colours.push_back({lightness(random), chroma(random), chroma(random)});
  for (const SpriteLab& lab : colours) {
    ASSERT_EQ(labs.Nearest(lab), scan(lab)) << lab.l << " " << lab.a << " " << lab.b;
  }
}

TEST(sprites_test, a_small_sprite_shows_a_pattern_of_a_bigger_one) {
  // Frame 1 is a part of frame 0 mirrored in X, moved: one 16 x 16 sprite, no pattern of its own.
  Sheet sheet = BlankSheet(64, 32);
  std::mt19937 random(9);
  DrawFrame(sheet, 0, 0, {32, 32}, Shape::kRing, 0, random);
  for (int32_t y = 0; y < 16; ++y) {
    for (int32_t x = 0; x < 16; ++x) {
      const uint32_t shown = sheet.Shown(15 - x, 16 + y);
      sheet.Put(32 + 8 + x, 8 + y, shown, shown == kClear ? 0 : 255);
    }
  }
  const SpriteOptions options{.frame = {32, 32}};
  SpriteFiles files;
  ASSERT_FALSE(ConvertSprites(sheet.Pixels(), options, files));
  EXPECT_EQ(files.patterns.size(), 4u * 128u);
  EXPECT_EQ(SpritesOfFrames(files), (std::vector<int32_t>{1, 1}));
  ExpectFramesOfSheet(DecodeAsTheConsole(files, options.frame), sheet, options.frame);
}

TEST(sprites_test, indexed_sheet_keeps_its_palettes_and_entries) {
  // Two 32 x 32 frames: palette 2 alone, and palette 0 left of palette 5; entry 0 of every
  // palette is transparent, and colours off the console's levels go to the nearest.
  const int32_t width = 64, height = 32;
  std::vector<uint8_t> indices(size_t(width * height));
  std::vector<SheetColour> colours(96);
  for (size_t i = 0; i < colours.size(); ++i) {
    colours[i] = {uint8_t(i * 37 % 256), uint8_t(i * 91 % 256), uint8_t(i * 13 % 256)};
  }
  std::mt19937 random(5);
  for (int32_t i = 0; i < width * height; ++i) {
    const int32_t palette = i % width < 32 ? 2 : i % width < 48 ? 0 : 5;
    indices[size_t(i)] = uint8_t(16 * palette + random() % 16);
  }
  const SheetPixels sheet{width, height, {}, indices, colours};
  const SpriteOptions options{.frame = {32, 32}, .fit = SpriteFit::kIndexed, .firstPalette = 4};
  SpriteFiles files;
  ASSERT_FALSE(ConvertSprites(sheet, options, files));
  EXPECT_EQ(files.palettes.size(), 6u * 32u);
  const std::vector<std::vector<uint32_t>> frames =
      DecodeAsTheConsole(files, options.frame, 0x4000, 4);
  ASSERT_EQ(frames.size(), 2u);
  auto nearest = [](int32_t v) {
    int32_t level = 0;
    while (level < 7 && std::abs((level + 1) * 255 / 7 - v) < std::abs(level * 255 / 7 - v))
      ++level;
    return uint32_t(level);
  };
  for (int32_t i = 0; i < width * height; ++i) {
    const int32_t x = i % width, y = i / width;
    const SheetColour& c = colours[indices[size_t(i)]];
    const uint32_t expected =
        indices[size_t(i)] % 16 == 0
            ? kClear
            : ConsoleColour(nearest(c[0]) | nearest(c[1]) << 3 | nearest(c[2]) << 6);
    ASSERT_EQ(frames[size_t(x / 32)][size_t(y * 32 + x % 32)], expected) << x << ", " << y;
  }
}

// Refusals: the message that each run stops with.
struct Refusal {
  const char* name;
  RunFailure (*run)();
  const char* message;
};

RunFailure ConvertIndexed(std::vector<uint8_t> indices, int32_t width, int32_t height,
                          int32_t lastPalette) {
  static const std::vector<SheetColour> colours(256, SheetColour{255, 0, 0});
  const SpriteOptions options{
      .frame = {32, 32}, .fit = SpriteFit::kIndexed, .lastPalette = lastPalette};
  SpriteFiles files;
  return ConvertSprites({width, height, {}, indices, colours}, options, files);
}

RunFailure ConvertBlank(FrameSize frame, int32_t width, int32_t height, int32_t base = 0x4000) {
  Sheet sheet = BlankSheet(width, height);
  for (int32_t i = 0; i < width * height; ++i) sheet.Put(i % width, i / width, uint32_t(i), 255);
  const SpriteOptions options{.frame = frame, .spriteBase = base};
  SpriteFiles files;
  return ConvertSprites(sheet.Pixels(), options, files);
}

// The files of a white 32 x 32 frame, spoiled, read back.
RunFailure ReadSpoiled(void (*spoil)(SpriteFiles&)) {
  Sheet sheet = BlankSheet(32, 32);
  for (int32_t i = 0; i < 32 * 32; ++i) sheet.Put(i % 32, i / 32, 0xFFFFFF, 255);
  const SpriteOptions options{.frame = {32, 32}};
  SpriteFiles files;
  EXPECT_FALSE(ConvertSprites(sheet.Pixels(), options, files));
  spoil(files);
  std::vector<FramePixels> frames;
  return DecodeSpriteFiles(files, options.Layout(), frames);
}

const Refusal kRefusals[] = {
    {"FrameSideNoMultipleOf16",
     [] {
       return ConvertBlank({24, 16}, 48, 16);
     },
     "Bad layout: frames of 24 x 16, not multiples of 16 up to 256"},
    {"FrameSideOver256",
     [] {
       return ConvertBlank({272, 16}, 272, 16);
     },
     "Bad layout: frames of 272 x 16, not multiples of 16 up to 256"},
    {"SheetOfNoWholeFrames",
     [] {
       return ConvertBlank({32, 32}, 100, 64);
     },
     "Bad picture: 100 x 64 pixels, not whole frames of 32 x 32"},
    {"PatternsPastVram",
     [] {
       return ConvertBlank({32, 32}, 64, 32, 0x7F00);
     },
     "Bad layout: 8 patterns from $7F00 pass the end of VRAM, room for 4"},
    {"SpriteMixingPalettes",
     [] {
       // Only the part at x 16, y 0 is opaque: palette 1, but for one pixel of palette 2.
       std::vector<uint8_t> indices(32 * 32, 0);
       for (int32_t y = 0; y < 16; ++y) {
         for (int32_t x = 16; x < 32; ++x) indices[size_t(y * 32 + x)] = 17;
       }
       indices[5 * 32 + 20] = 33;
       return ConvertIndexed(indices, 32, 32, 15);
     },
     "Bad picture: the sprite at x 16, y 0 mixes palettes 1 and 2"},
    {"IndexedPalettesPastTheRange",
     [] { return ConvertIndexed(std::vector<uint8_t>(32 * 32, 16 * 3 + 1), 32, 32, 1); },
     "Bad layout: the sheet takes 4 palettes, --palettes gives 2"},
    {"TableCutShort", [] { return ReadSpoiled([](SpriteFiles& f) { f.table.resize(5); }); },
     "Bad results: spr.tab is 5 bytes, not 10"},
    {"PatternFileOfPartPatterns",
     [] { return ReadSpoiled([](SpriteFiles& f) { f.patterns.resize(100); }); },
     "Bad results: spr.pat is 100 bytes, not a multiple of 128"},
    {"EntryPastThePatterns", [] { return ReadSpoiled([](SpriteFiles& f) { f.table[6] += 8; }); },
     "Bad results: frame 0 sprite 0 names pattern 4, not one of 0 to 3"},
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, StopsWithItsMessage) {
  const RunFailure failure = GetParam().run();
  ASSERT_TRUE(failure);
  EXPECT_EQ(MessageOf(failure), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Faults, Refused, testing::ValuesIn(kRefusals), test::CaseName());

}  // namespace
}  // namespace pcebg
