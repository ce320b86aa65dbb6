// The tests' own reading of spr.pat, spr.pal and spr.tab: every frame drawn as the VDC draws its
// sprites, from nothing but the hardware's rules.
#pragma once

#include <cstdint>
#include <vector>

#include "sprites/sprite_patterns.h"
#include "sprites/sprite_sheet.h"

namespace pcebg::test {

constexpr uint32_t kClear = 0xFFFFFFFFu;  // a pixel that shows nothing

// A colour the hardware shows: each channel a level 0-7 as level * 255 / 7; the levels are red
// in bits 0-2, green 3-5, blue 6-8.
inline uint32_t ConsoleColour(uint32_t levels) {
  auto shown = [](uint32_t level) { return (level & 7) * 255 / 7; };
  return (shown(levels) << 16) | (shown(levels >> 3) << 8) | shown(levels >> 6);
}

// Every frame of spr.tab drawn from spr.pat and spr.pal, following the VDC: pattern base `base`
// (a VRAM word address), spr.pal's first palette sprite palette `first`.
inline std::vector<std::vector<uint32_t>> DecodeAsTheConsole(const SpriteFiles& files,
                                                             FrameSize size, int32_t base = 0x4000,
                                                             int32_t first = 0) {
  auto word = [](const std::vector<uint8_t>& b, size_t at) {
    return b.at(at) | (b.at(at + 1) << 8);
  };
  std::vector<std::vector<uint32_t>> frames;
  for (size_t at = 0; at < files.table.size();) {
    const int32_t count = word(files.table, at);
    std::vector<uint32_t> frame(size_t(size.width * size.height), kClear);
    // The SATB's first sprite is in front: draw from the last.
    for (int32_t e = count - 1; e >= 0; --e) {
      const size_t entry = at + 2 + 8 * size_t(e);
      const int32_t y = int16_t(word(files.table, entry));
      const int32_t x = int16_t(word(files.table, entry + 2));
      const int32_t address = word(files.table, entry + 4);
      const int32_t attributes = word(files.table, entry + 6);
      const bool cgx = attributes & 0x100;
      const int32_t cgy = (attributes >> 12) & 3;
      const int32_t w = cgx ? 32 : 16;
      const int32_t h = cgy == 0 ? 16 : cgy == 1 ? 32 : 64;
      int32_t pattern = address >> 1;  // the pattern number in VRAM
      if (cgx) pattern &= ~1;
      if (cgy == 1) pattern &= ~2;
      if (cgy == 3) pattern &= ~6;
      const int32_t palette = (attributes & 15) - first;
      for (int32_t sy = 0; sy < h; ++sy) {
        for (int32_t sx = 0; sx < w; ++sx) {
          const int32_t column = (attributes & 0x800) ? w - 1 - sx : sx;
          const int32_t row = (attributes & 0x8000) ? h - 1 - sy : sy;
          const int32_t n = pattern + column / 16 + 2 * (row / 16) - base / 64;
          int32_t index = 0;
          for (int32_t plane = 0; plane < 4; ++plane) {
            const int32_t bits =
                word(files.patterns, size_t(128 * n + 32 * plane + 2 * (row % 16)));
            index |= ((bits >> (15 - column % 16)) & 1) << plane;
          }
          const int32_t fx = x + sx, fy = y + sy;
          if (index == 0 || fx < 0 || fy < 0 || fx >= size.width || fy >= size.height) continue;
          const int32_t vce = word(files.palettes, size_t(32 * palette + 2 * index));
          // A VCE word is blue + 8 red + 64 green.
          frame[size_t(fy * size.width + fx)] =
              ConsoleColour(((vce >> 3) & 7) | (((vce >> 6) & 7) << 3) | ((vce & 7) << 6));
        }
      }
    }
    frames.push_back(std::move(frame));
    at += 2 + 8 * size_t(count);
  }
  return frames;
}

}  // namespace pcebg::test
