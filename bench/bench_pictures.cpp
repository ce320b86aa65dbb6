// The benchmark pictures: deterministic generators and a classic bottom-up 24-bit BMP writer.
#include "bench_pictures.h"

#include <array>
#include <cmath>

#include "reduction/conversion_types.h"

namespace pcebg::bench {
namespace {

constexpr int32_t kFileHeaderBytes = 14;
constexpr int32_t kInfoHeaderBytes = 40;
constexpr uint32_t kBusySeed = 7;
constexpr int32_t kNoiseAmplitude = 80;  // wide enough to spread a Region over hundreds of codes
constexpr int32_t kTileNumberBits = 11;  // 1232 tiles fit in 11 bits

using Rgb = std::array<uint8_t, 3>;
using Pixels = std::vector<Rgb>;  // top row first

// A small generator with a fixed sequence, so that the pictures are the same everywhere (the
// standard distributions are not).
struct Xorshift32 {
  uint32_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

uint8_t ClampChannel(double value) {
  if (value < 0) return 0;
  if (value > 255) return 255;
  return static_cast<uint8_t>(value);
}

void PutWord16(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void PutWord32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  PutWord16(bytes, at, value & 0xFFFF);
  PutWord16(bytes, at + 2, value >> 16);
}

std::vector<uint8_t> EncodeBmp(const Pixels& pixels) {
  std::vector<uint8_t> bytes(static_cast<size_t>(kClassicDataOffset + kPixelDataBytes));
  bytes[0] = 'B';
  bytes[1] = 'M';
  PutWord32(bytes, 2, static_cast<uint32_t>(bytes.size()));
  PutWord32(bytes, 10, kClassicDataOffset);
  PutWord32(bytes, kFileHeaderBytes, kInfoHeaderBytes);
  PutWord32(bytes, 18, kPictureWidth);
  PutWord32(bytes, 22, kPictureHeight);
  PutWord16(bytes, 26, 1);
  PutWord16(bytes, 28, 24);
  PutWord32(bytes, 34, kPixelDataBytes);
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    // Rows are stored bottom-up; a row of 1056 bytes needs no padding.
    const size_t row =
        kClassicDataOffset + static_cast<size_t>(kPictureHeight - 1 - y) * kStoredRowBytes;
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const Rgb& rgb = pixels[static_cast<size_t>(y * kPictureWidth + x)];
      const size_t at = row + static_cast<size_t>(x) * kBytesPerPixel;
      bytes[at] = rgb[2];
      bytes[at + 1] = rgb[1];
      bytes[at + 2] = rgb[0];
    }
  }
  return bytes;
}

}  // namespace

std::vector<uint8_t> MakeBusyPicture() {
  // Overlapping waves of different lengths in each channel, as light and shade in a photograph,
  // with grain strong enough to cross several levels within a few pixels.
  Pixels pixels(static_cast<size_t>(kPicturePixels));
  Xorshift32 random{kBusySeed};
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const double u = x / 352.0;
      const double v = y / 224.0;
      const std::array<double, 3> base = {
          128 + 70 * std::sin(9.0 * u + 4.0 * v) + 40 * std::sin(23.0 * u * v + 1.0),
          128 + 70 * std::cos(7.0 * v - 5.0 * u) + 40 * std::sin(17.0 * u + 2.0),
          128 + 70 * std::sin(11.0 * (u + v) + 3.0) + 40 * std::cos(19.0 * v)};
      Rgb& rgb = pixels[static_cast<size_t>(y * kPictureWidth + x)];
      for (size_t channel = 0; channel < 3; ++channel) {
        const int32_t grain =
            static_cast<int32_t>(random.Next() % (2 * kNoiseAmplitude + 1)) - kNoiseAmplitude;
        rgb[channel] = ClampChannel(base[channel] + grain);
      }
    }
  }
  return EncodeBmp(pixels);
}

std::vector<uint8_t> MakeNoisePicture() {
  // Every pixel an independent random 24-bit colour: every Region holds nearly all 512
  // ColourCodes, the most the merge ever has to bring down to 16.
  Pixels pixels(static_cast<size_t>(kPicturePixels));
  Xorshift32 random{kBusySeed + 1};
  for (Rgb& rgb : pixels) {
    const uint32_t bits = random.Next();
    rgb = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
           static_cast<uint8_t>(bits >> 16)};
  }
  return EncodeBmp(pixels);
}

std::vector<uint8_t> MakeFlatPicture() {
  // A sky, a brick wall and a floor of two-colour squares: four colours whose channels survive
  // the rounding unchanged, each area made of one repeated tile or a pair of them.
  constexpr Rgb kSky = {64, 128, 192};
  constexpr Rgb kBrick = {160, 32, 32};
  constexpr Rgb kMortar = {192, 192, 160};
  constexpr Rgb kFloor = {32, 96, 32};
  constexpr int32_t kWallTop = 64;
  constexpr int32_t kFloorTop = 160;
  constexpr int32_t kBrickHeight = 8;
  constexpr int32_t kBrickWidth = 16;
  constexpr int32_t kSquare = 8;
  Pixels pixels(static_cast<size_t>(kPicturePixels));
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      Rgb colour = kSky;
      if (y >= kFloorTop) {
        colour = ((x / kSquare + y / kSquare) & 1) != 0 ? kFloor : kMortar;
      } else if (y >= kWallTop) {
        const int32_t course = (y - kWallTop) / kBrickHeight;
        const int32_t shifted = x + (course & 1) * (kBrickWidth / 2);
        const bool mortar = (y - kWallTop) % kBrickHeight == 0 || shifted % kBrickWidth == 0;
        colour = mortar ? kMortar : kBrick;
      }
      pixels[static_cast<size_t>(y * kPictureWidth + x)] = colour;
    }
  }
  return EncodeBmp(pixels);
}

std::vector<uint8_t> MakeDistinctTilesPicture() {
  // Bit b of the tile number lights pixel b of the tile (row b / 8, column b % 8); white and black
  // survive the rounding unchanged, so no two tiles' records can be equal.
  constexpr Rgb kWhite = {255, 255, 255};
  Pixels pixels(static_cast<size_t>(kPicturePixels));
  for (int32_t tile = 0; tile < kMapCells; ++tile) {
    const int32_t left = kTileSize * (tile % kMapColumns);
    const int32_t top = kTileSize * (tile / kMapColumns);
    for (int32_t bit = 0; bit < kTileNumberBits; ++bit) {
      if (((tile >> bit) & 1) == 0) continue;
      const int32_t x = left + bit % kTileSize;
      const int32_t y = top + bit / kTileSize;
      pixels[static_cast<size_t>(y * kPictureWidth + x)] = kWhite;
    }
  }
  return EncodeBmp(pixels);
}

std::vector<NamedPicture> MakeAllPictures() {
  return {{"noise", MakeNoisePicture()},
          {"busy", MakeBusyPicture()},
          {"flat", MakeFlatPicture()},
          {"tiles", MakeDistinctTilesPicture()}};
}

}  // namespace pcebg::bench
