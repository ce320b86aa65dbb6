// Cutting the sheet into frames, and finding the frames that repeat an earlier one.
#include "sprites/sprite_sheet.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace pcebg {
namespace {

// Turns a sheet into frames and finds which of them repeat. CutSheet checks the sizes and brings
// RGBA and indexed pixels into one 32-bit form, so that the later steps needn't know the kind of
// sheet. FindFrameCopies then looks up each frame by a hash that its mirrors share, and confirms a
// match pixel by pixel through MirroredPixels.
constexpr int32_t kRgbaBytes = 4;

bool IsFrameSide(int32_t side) {
  return side >= kPatternSide && side <= kLargestFrameSide && side % kPatternSide == 0;
}

// The frame pixel of an RGBA sheet pixel.
uint32_t PixelOfRgba(const uint8_t* rgba) {
  // Alpha 127 is transparent and 128 opaque. The colour under a transparent pixel is dropped, so
  // frames that differ only there count as equal.
  if (rgba[3] < kOpaqueAlpha) return kTransparentPixel;
  return (static_cast<uint32_t>(rgba[0]) << 16) | (static_cast<uint32_t>(rgba[1]) << 8) | rgba[2];
}

// The frame pixel of an indexed sheet pixel: entry 0 of every palette shows nothing.
uint32_t PixelOfIndex(uint8_t index) {
  // Indices 0, 16, 32 and so on become transparent; any other stays whole, palette included, so 33
  // remains entry 1 of palette 2.
  return index % kSpriteEntries == 0 ? kTransparentPixel : index;
}

// Each pixel is mixed with its distance from the nearer side in each direction, and the mixes
// are summed in any order.
template <typename Pixel>
uint64_t HashMirrorFree(std::span<const Pixel> pixels, int32_t width, int32_t height) {
  uint64_t hash = 0;
  for (int32_t y = 0; y < height; ++y) {
    // In a picture 16 wide, x 3 and x 12 both have distance 3, so a flip changes no pixel's mix.
    // The row distance starts at bit 40 and the column distance at bit 32, above the 32 bits of
    // the pixel; for sides up to 256 the distances reach 127 at most and the fields don't overlap.
    const uint64_t row = static_cast<uint64_t>(std::min(y, height - 1 - y)) << 40;
    for (int32_t x = 0; x < width; ++x) {
      uint64_t mixed = static_cast<uint64_t>(pixels[static_cast<size_t>(y * width + x)]) ^ row ^
                       (static_cast<uint64_t>(std::min(x, width - 1 - x)) << 32);
      mixed *= 0x9E3779B97F4A7C15ull;
      // Unsigned addition wraps and ignores order, so mirrors, which visit the same mixes in
      // another order, get the same sum. Different pictures can share a hash too, for instance
      // when one pixel moves to the mirrored place in its row, so a match must be confirmed with
      // Shows.
      hash += mixed ^ (mixed >> 29);
    }
  }
  return hash;
}

}  // namespace

template <typename Pixel>
bool MirroredPixels<Pixel>::Shows(std::span<const Pixel> other) const {
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      if (At(x, y) != other[static_cast<size_t>(y * width + x)]) return false;
    }
  }
  return true;
}
// Shows is defined in this file and the header declares these two instances extern, so a further
// pixel type would need its own line here and in the header.
template struct MirroredPixels<uint8_t>;
template struct MirroredPixels<uint32_t>;

uint64_t MirrorFreeHash(std::span<const uint8_t> pixels, int32_t width, int32_t height) {
  return HashMirrorFree(pixels, width, height);
}
uint64_t MirrorFreeHash(std::span<const uint32_t> pixels, int32_t width, int32_t height) {
  return HashMirrorFree(pixels, width, height);
}

RunFailure CheckFrameSize(FrameSize size) {
  if (IsFrameSide(size.width) && IsFrameSide(size.height)) return {};
  return Fail(Failure::kFrameSize, 0, {std::to_string(size.width), std::to_string(size.height)});
}

RunFailure CutSheet(const SheetPixels& sheet, FrameSize size, SheetFrames& frames) {
  // This must come first: the remainders below divide by the frame's sides, which are known to be
  // at least 16 only after it.
  if (RunFailure f = CheckFrameSize(size)) return f;
  // Zero is a multiple of any side, so an empty sheet has to be refused by its own test.
  if (sheet.width <= 0 || sheet.height <= 0 || sheet.width % size.width != 0 ||
      sheet.height % size.height != 0) {
    return BadPicture(Failure::kSheetSize,
                      {std::to_string(sheet.width), std::to_string(sheet.height),
                       std::to_string(size.width), std::to_string(size.height)});
  }
  frames.size = size;
  frames.columns = sheet.width / size.width;
  frames.rows = sheet.height / size.height;
  frames.indexed = sheet.Indexed();
  frames.colours.assign(sheet.colours.begin(), sheet.colours.end());
  frames.frames.assign(static_cast<size_t>(frames.columns * frames.rows), {});
  for (int32_t row = 0; row < frames.rows; ++row) {
    for (int32_t column = 0; column < frames.columns; ++column) {
      FramePixels& frame = frames.frames[static_cast<size_t>(row * frames.columns + column)];
      frame.resize(static_cast<size_t>(size.Pixels()));
      for (int32_t y = 0; y < size.height; ++y) {
        // The sheet index of the first pixel in this frame row: for 16 x 16 frames on a sheet 64
        // wide, row 1, column 2, y 3 gives 19 * 64 + 32 = 1248.
        const size_t first =
            static_cast<size_t>(row * size.height + y) * static_cast<size_t>(sheet.width) +
            static_cast<size_t>(column * size.width);
        uint32_t* out = frame.data() + static_cast<size_t>(y * size.width);
        for (int32_t x = 0; x < size.width; ++x) {
          const size_t at = first + static_cast<size_t>(x);
          out[x] = frames.indexed ? PixelOfIndex(sheet.indices[at])
                                  : PixelOfRgba(sheet.rgba.data() + at * kRgbaBytes);
        }
      }
    }
  }
  return {};
}

std::vector<FrameCopy> FindFrameCopies(const SheetFrames& frames) {
  const FrameSize size = frames.size;
  std::vector<FrameCopy> copies(frames.frames.size());
  // Only frames without an earlier match go in, so a source is never itself a copy and no chain
  // has to be followed.
  std::unordered_multimap<uint64_t, int32_t> firsts;  // each first frame, under its hash
  for (size_t f = 0; f < frames.frames.size(); ++f) {
    const FramePixels& frame = frames.frames[f];
    const uint64_t hash = MirrorFreeHash(frame, size.width, size.height);
    const auto [begin, end] = firsts.equal_range(hash);
    copies[f].source = static_cast<int32_t>(f);
    bool found = false;
    // Bit 0 flips X and bit 1 flips Y. A symmetric frame that matches in several ways is recorded
    // with the fewest flips, since 0 is tried first.
    for (int32_t flips = 0; flips < 4 && !found; ++flips) {
      // The frame is the source mirrored exactly when the frame mirrored is the source.
      const MirroredPixels<uint32_t> mirrored{frame, size.width, size.height, (flips & 1) != 0,
                                              (flips & 2) != 0};
      for (auto it = begin; it != end && !found; ++it) {
        if (!mirrored.Shows(frames.frames[static_cast<size_t>(it->second)])) continue;
        copies[f] = {it->second, mirrored.flipX, mirrored.flipY};
        found = true;
      }
    }
    // Inserted only after the search: a rehash would invalidate the iterators begin and end.
    if (!found) firsts.emplace(hash, static_cast<int32_t>(f));
  }
  return copies;
}

}  // namespace pcebg
