// The patterns of the hardware sprites, numbered where the VDC looks for them, and the bytes of
// spr.pat, spr.pal and spr.tab. Terms:
//   block    the patterns of one hardware sprite, at pattern n + c + 2 r for its part (c, r)
//   hole     a pattern number that no block took while the numbering kept another aligned
// The numbering goes from the strictest alignment to the loosest: the blocks 64 tall, two 16
// wide in one block of 8, then those 32 tall, then 32 x 16, and last the 16 x 16 sprites, which
// fill the holes first. Blocks 16 wide that find no partner leave a column of holes that the next
// smaller size takes. Holes at the end are not written.
#include "sprites/sprite_patterns.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>

#include "sprites/sprite_cover.h"

namespace pcebg {
namespace {

constexpr int32_t kPlanes = 4;
constexpr int32_t kPlaneBytes = 32;

struct Block {
  SpriteShape shape;
  std::vector<uint8_t> entries;
  int32_t first = 0;  // the pattern number of its part (0, 0)
  // A 16 x 16 block that shows a pattern of a bigger one, mirrored so: it writes no pattern.
  bool borrowed = false;
  bool flipX = false;
  bool flipY = false;
};

// The entries of part (c, r) of a block, as 16 x 16.
std::vector<uint8_t> PartEntries(const Block& block, int32_t c, int32_t r) {
  std::vector<uint8_t> part(static_cast<size_t>(kPatternSide * kPatternSide));
  for (int32_t y = 0; y < kPatternSide; ++y) {
    const uint8_t* row =
        block.entries.data() + (r * kPatternSide + y) * block.shape.width + c * kPatternSide;
    std::copy(row, row + kPatternSide, part.begin() + y * kPatternSide);
  }
  return part;
}

// Lets each 16 x 16 block that a bigger block holds as one of its patterns, as it is or
// mirrored, show that pattern instead of one of its own.
void BorrowPatterns(std::vector<Block>& blocks) {
  struct Part {
    std::vector<uint8_t> entries;
    int32_t number = 0;
  };
  std::vector<Part> parts;
  std::unordered_multimap<uint64_t, size_t> byHash;
  for (const Block& block : blocks) {
    if (block.shape.Patterns() == 1) continue;
    for (int32_t r = 0; r < block.shape.height / kPatternSide; ++r) {
      for (int32_t c = 0; c < block.shape.width / kPatternSide; ++c) {
        Part part = {PartEntries(block, c, r), block.first + c + 2 * r};
        byHash.emplace(MirrorFreeHash(part.entries, kPatternSide, kPatternSide), parts.size());
        parts.push_back(std::move(part));
      }
    }
  }
  for (Block& block : blocks) {
    if (block.shape.Patterns() != 1) continue;
    const auto [begin, end] =
        byHash.equal_range(MirrorFreeHash(block.entries, kPatternSide, kPatternSide));
    for (int32_t flips = 0; flips < 4 && !block.borrowed; ++flips) {
      const MirroredPixels<uint8_t> mirrored{block.entries, kPatternSide, kPatternSide,
                                             (flips & 1) != 0, (flips & 2) != 0};
      for (auto it = begin; it != end && !block.borrowed; ++it) {
        if (!mirrored.Shows(parts[it->second].entries)) continue;
        block.first = parts[it->second].number;
        block.borrowed = true;
        block.flipX = mirrored.flipX;
        block.flipY = mirrored.flipY;
      }
    }
  }
}

// The blocks of the sprites, and which block each sprite shows, flipped how.
struct Shown {
  int32_t block = 0;
  bool flipX = false;
  bool flipY = false;
};

std::vector<Shown> FindBlocks(const std::vector<HardwareSprite>& sprites,
                              std::vector<Block>& blocks) {
  std::vector<Shown> shown(sprites.size());
  std::unordered_multimap<uint64_t, int32_t> known;  // each block, under its hash
  for (size_t s = 0; s < sprites.size(); ++s) {
    const HardwareSprite& sprite = sprites[s];
    const int32_t w = sprite.place.width;
    const int32_t h = sprite.place.height;
    const uint64_t hash = MirrorFreeHash(sprite.entries, w, h) + static_cast<uint64_t>(w);
    const auto [begin, end] = known.equal_range(hash);
    bool found = false;
    for (int32_t flips = 0; flips < 4 && !found; ++flips) {
      const MirroredPixels<uint8_t> mirrored{sprite.entries, w, h, (flips & 1) != 0,
                                             (flips & 2) != 0};
      for (auto it = begin; it != end && !found; ++it) {
        const Block& block = blocks[static_cast<size_t>(it->second)];
        if (block.shape.width != w || block.shape.height != h || !mirrored.Shows(block.entries)) {
          continue;
        }
        shown[s] = {it->second, mirrored.flipX, mirrored.flipY};
        found = true;
      }
    }
    if (found) continue;
    shown[s] = {static_cast<int32_t>(blocks.size()), false, false};
    known.emplace(hash, static_cast<int32_t>(blocks.size()));
    blocks.push_back({{w, h}, sprite.entries, 0});
  }
  return shown;
}

// The pattern numbers, counted from spr.pat's first, whose alignment is that of the VRAM
// address: pattern 0 is pattern `start` of VRAM.
class Numbering {
 public:
  explicit Numbering(int32_t start) : start_(start) {}

  // A fresh aligned run of `size` patterns; the numbers skipped to align it become holes.
  int32_t Take(int32_t size) {
    while ((start_ + next_) % size != 0) holes_.push_back(next_++);
    const int32_t first = next_;
    next_ += size;
    return first;
  }
  // Two sprites 16 wide share a block: the second takes the odd column of the first's.
  int32_t TakeColumn(int32_t blockSize, int32_t& open) {
    if (open >= 0) return std::exchange(open, -1) + 1;
    open = Take(blockSize);
    return open;
  }
  // A column that no partner took: holes, or room for two sprites 16 x 32 of the next size.
  void LeaveColumn(int32_t& open, int32_t blockSize, std::vector<int32_t>& columns) {
    if (open < 0) return;
    for (int32_t at = open + 1; at < open + blockSize; at += 2 * kTallStep) columns.push_back(at);
    open = -1;
  }
  int32_t TakeSingle() {
    if (holeAt_ < holes_.size()) return holes_[holeAt_++];
    return next_++;
  }
  void AddHoles(const std::vector<int32_t>& columns) {
    for (const int32_t at : columns) {
      holes_.push_back(at);
      holes_.push_back(at + 2);
    }
  }
  void SortHoles() { std::sort(holes_.begin(), holes_.end()); }

  static constexpr int32_t kTallStep = 2;

 private:
  int32_t start_;
  int32_t next_ = 0;
  std::vector<int32_t> holes_;
  size_t holeAt_ = 0;
};

// Numbers the blocks; returns how many patterns spr.pat holds.
int32_t NumberBlocks(std::vector<Block>& blocks, int32_t start) {
  auto of = [&](int32_t width, int32_t height) {
    std::vector<Block*> list;
    for (Block& block : blocks) {
      if (block.shape.width == width && block.shape.height == height) list.push_back(&block);
    }
    return list;
  };
  Numbering numbering(start);
  for (Block* block : of(32, 64)) block->first = numbering.Take(8);
  int32_t open = -1;
  std::vector<int32_t> columns;  // free columns of 16 x 32 in blocks of 4
  for (Block* block : of(16, 64)) block->first = numbering.TakeColumn(8, open);
  numbering.LeaveColumn(open, 8, columns);
  for (Block* block : of(32, 32)) block->first = numbering.Take(4);
  size_t column = 0;
  for (Block* block : of(16, 32)) {
    block->first = column < columns.size() ? columns[column++] : numbering.TakeColumn(4, open);
  }
  numbering.LeaveColumn(open, 4, columns);
  numbering.AddHoles({columns.begin() + static_cast<std::ptrdiff_t>(column), columns.end()});
  for (Block* block : of(32, 16)) block->first = numbering.Take(2);
  numbering.SortHoles();
  BorrowPatterns(blocks);
  for (Block* block : of(16, 16)) {
    if (!block->borrowed) block->first = numbering.TakeSingle();
  }
  int32_t count = 0;
  for (const Block& block : blocks) {
    const int32_t last = block.first + (block.shape.width / kPatternSide - 1) +
                         Numbering::kTallStep * (block.shape.height / kPatternSide - 1);
    count = std::max(count, last + 1);
  }
  return count;
}

void PutWord(std::vector<uint8_t>& bytes, int32_t word) {
  bytes.push_back(static_cast<uint8_t>(word & 0xFF));
  bytes.push_back(static_cast<uint8_t>((word >> 8) & 0xFF));
}

uint16_t AttributeWord(SpriteShape shape, int32_t palette, bool flipX, bool flipY) {
  uint16_t word = static_cast<uint16_t>((palette & kSpritePaletteBits) | kSpriteInFront);
  if (shape.width > kPatternSide) word |= kSpriteWide;
  if (shape.height == 2 * kPatternSide) word |= kSpriteTall32;
  if (shape.height == 4 * kPatternSide) word |= kSpriteTall64;
  if (flipX) word |= kSpriteFlipX;
  if (flipY) word |= kSpriteFlipY;
  return word;
}

std::string Hex(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "$%04X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

void EncodePattern(const uint8_t* entries, int32_t stride, uint8_t* pattern) {
  for (int32_t plane = 0; plane < kPlanes; ++plane) {
    for (int32_t y = 0; y < kPatternSide; ++y) {
      uint32_t word = 0;
      for (int32_t x = 0; x < kPatternSide; ++x) {
        const uint32_t bit = (entries[y * stride + x] >> plane) & 1u;
        word |= bit << (kPatternSide - 1 - x);
      }
      pattern[plane * kPlaneBytes + 2 * y] = static_cast<uint8_t>(word & 0xFF);
      pattern[plane * kPlaneBytes + 2 * y + 1] = static_cast<uint8_t>(word >> 8);
    }
  }
}

int32_t EntryInPattern(const uint8_t* pattern, int32_t x, int32_t y) {
  int32_t entry = 0;
  for (int32_t plane = 0; plane < kPlanes; ++plane) {
    const int32_t word =
        pattern[plane * kPlaneBytes + 2 * y] | (pattern[plane * kPlaneBytes + 2 * y + 1] << 8);
    entry |= ((word >> (kPatternSide - 1 - x)) & 1) << plane;
  }
  return entry;
}

RunFailure EncodeSprites(const std::vector<HardwareSprite>& sprites,
                         const std::vector<FrameCopy>& copies, const SpriteLayout& layout,
                         SpriteFiles& files) {
  std::vector<Block> blocks;
  const std::vector<Shown> shown = FindBlocks(sprites, blocks);
  const int32_t start = layout.spriteBase / kPatternWords;
  const int32_t count = NumberBlocks(blocks, start);
  const int32_t room = std::max(0, (kVramWords - layout.spriteBase) / kPatternWords);
  if (count > room) {
    return Fail(Failure::kPatternsPastVram, 0,
                {std::to_string(count), Hex(layout.spriteBase), std::to_string(room)});
  }
  files.patterns.assign(static_cast<size_t>(count) * kPatternBytes, 0);
  for (const Block& block : blocks) {
    if (block.borrowed) continue;
    for (int32_t r = 0; r < block.shape.height / kPatternSide; ++r) {
      for (int32_t c = 0; c < block.shape.width / kPatternSide; ++c) {
        const int32_t n = block.first + c + Numbering::kTallStep * r;
        EncodePattern(
            block.entries.data() + (r * kPatternSide * block.shape.width) + c * kPatternSide,
            block.shape.width, files.patterns.data() + n * kPatternBytes);
      }
    }
  }
  // The sprites of each first frame of its kind.
  std::vector<std::vector<size_t>> ofFrame(copies.size());
  for (size_t s = 0; s < sprites.size(); ++s) {
    ofFrame[static_cast<size_t>(sprites[s].frame)].push_back(s);
  }
  files.table.clear();
  for (const FrameCopy& copy : copies) {
    const std::vector<size_t>& list = ofFrame[static_cast<size_t>(copy.source)];
    PutWord(files.table, static_cast<int32_t>(list.size()));
    for (const size_t s : list) {
      const SpritePlace& place = sprites[s].place;
      const Block& block = blocks[static_cast<size_t>(shown[s].block)];
      const int32_t x = copy.flipX ? layout.frame.width - place.x - place.width : place.x;
      const int32_t y = copy.flipY ? layout.frame.height - place.y - place.height : place.y;
      PutWord(files.table, y);
      PutWord(files.table, x);
      PutWord(files.table, (layout.spriteBase + kPatternWords * block.first) >> 5);
      PutWord(files.table, AttributeWord(block.shape, layout.firstPalette + sprites[s].palette,
                                         (shown[s].flipX != copy.flipX) != block.flipX,
                                         (shown[s].flipY != copy.flipY) != block.flipY));
    }
  }
  return {};
}

std::vector<uint8_t> EncodeSpritePalettes(const std::vector<SpritePalette>& palettes) {
  std::vector<uint8_t> bytes;
  for (const SpritePalette& palette : palettes) {
    PutWord(bytes, 0);
    for (int32_t e = 1; e < kSpriteEntries; ++e) {
      PutWord(bytes, MakeHardwareColour(palette[static_cast<size_t>(e)]));
    }
  }
  return bytes;
}

}  // namespace pcebg
