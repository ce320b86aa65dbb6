// Row work 16 bytes at a time.
//
// ColourCodes: each channel byte is first reduced to its level where it stands: v / 32 for a
// plain pixel, min(v + 16, 255) / 32 for a rounded one, which is ReduceChannel's level (a byte
// whose bit 4 is set goes up one level, 255 at most). Then the blue, green and red levels of the
// 16 pixels are gathered into one register each, and joined.
//
// Tile planes: one pixel row of two tiles, 16 indices, is reversed tile by tile so that the
// leftmost pixel stands last; shifted so that bit q of each index is its byte's top bit, the
// register's byte mask is then plane q of both rows, the leftmost pixel in bit 7.
#include "reduction/vector_rows.h"

#include <array>

#include "reduction/pixel_pass.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define PCEBG_ROW_VECTOR 1
#endif

namespace pcebg {
namespace {

constexpr int32_t kLanes = 16;                            // pixels and bytes of a register
constexpr int32_t kGroupBytes = kLanes * kBytesPerPixel;  // 48: three registers of bytes
constexpr int32_t kChunks = kGroupBytes / kLanes;
constexpr uint8_t kNoLane = 0x80;  // a shuffle index that gives 0

using ByteLanes = std::array<uint8_t, kLanes>;

// lift[p][k]: 16 on the bytes of register k whose pixel is rounded in rows of parity p, else 0.
// A group starts at an even pixel, so pixel i of it is rounded as pixel i of the row.
constexpr std::array<std::array<ByteLanes, kChunks>, 2> MakeLifts() {
  std::array<std::array<ByteLanes, kChunks>, 2> lifts{};
  for (int32_t parity = 0; parity < 2; ++parity) {
    for (int32_t k = 0; k < kChunks; ++k) {
      for (int32_t j = 0; j < kLanes; ++j) {
        const int32_t pixel = (kLanes * k + j) / kBytesPerPixel;
        lifts[static_cast<size_t>(parity)][static_cast<size_t>(k)][static_cast<size_t>(j)] =
            IsRoundedPixel(pixel, parity) ? 16 : 0;
      }
    }
  }
  return lifts;
}

// pick[c][k]: for each pixel of the group, the byte of register k that holds its channel c (0
// blue, 1 green, 2 red), or kNoLane where another register holds it.
constexpr std::array<std::array<ByteLanes, kChunks>, kBytesPerPixel> MakePicks() {
  std::array<std::array<ByteLanes, kChunks>, kBytesPerPixel> picks{};
  for (int32_t c = 0; c < kBytesPerPixel; ++c) {
    for (int32_t k = 0; k < kChunks; ++k) {
      for (int32_t i = 0; i < kLanes; ++i) {
        const int32_t at = kBytesPerPixel * i + c - kLanes * k;
        picks[static_cast<size_t>(c)][static_cast<size_t>(k)][static_cast<size_t>(i)] =
            at >= 0 && at < kLanes ? static_cast<uint8_t>(at) : kNoLane;
      }
    }
  }
  return picks;
}

[[maybe_unused]] constexpr auto kLifts = MakeLifts();
[[maybe_unused]] constexpr auto kPicks = MakePicks();

}  // namespace

#ifdef PCEBG_ROW_VECTOR

bool HaveRowVector() {
  static const bool have = __builtin_cpu_supports("ssse3") != 0;
  return have;
}

__attribute__((target("ssse3"))) void ReduceRowVector(const uint8_t* bgr, int32_t pixels, int32_t y,
                                                      ColourCode* codes) {
  auto load = [](const ByteLanes& lanes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes.data()));
  };
  const auto& lifts = kLifts[static_cast<size_t>(y & 1)];
  // Plain arrays: a vector type loses its alignment as a template argument.
  const __m128i lift[kChunks] = {load(lifts[0]), load(lifts[1]), load(lifts[2])};
  __m128i pick[kBytesPerPixel][kChunks];
  for (size_t c = 0; c < kBytesPerPixel; ++c) {
    for (size_t k = 0; k < kChunks; ++k) pick[c][k] = load(kPicks[c][k]);
  }
  const __m128i levelMask = _mm_set1_epi8(7);
  const __m128i zero = _mm_setzero_si128();
  for (int32_t x = 0; x < pixels; x += kLanes) {
    const uint8_t* group = bgr + kBytesPerPixel * x;
    __m128i levels[kChunks];
    for (size_t k = 0; k < kChunks; ++k) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + kLanes * k));
      // A shift of 16-bit lanes by 5 brings each byte's top three bits down; the mask drops
      // what came over from the byte above.
      levels[k] = _mm_and_si128(_mm_srli_epi16(_mm_adds_epu8(bytes, lift[k]), 5), levelMask);
    }
    __m128i channel[kBytesPerPixel];
    for (size_t c = 0; c < kBytesPerPixel; ++c) {
      channel[c] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(levels[0], pick[c][0]),
                                             _mm_shuffle_epi8(levels[1], pick[c][1])),
                                _mm_shuffle_epi8(levels[2], pick[c][2]));
    }
    // red + 8 green fits a byte; blue goes to bits 6-8 of the 16-bit codes.
    const __m128i redGreen = _mm_or_si128(channel[2], _mm_slli_epi16(channel[1], 3));
    const __m128i low = _mm_or_si128(_mm_unpacklo_epi8(redGreen, zero),
                                     _mm_slli_epi16(_mm_unpacklo_epi8(channel[0], zero), 6));
    const __m128i high = _mm_or_si128(_mm_unpackhi_epi8(redGreen, zero),
                                      _mm_slli_epi16(_mm_unpackhi_epi8(channel[0], zero), 6));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + x), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + x + kLanes / 2), high);
  }
}

__attribute__((target("ssse3"))) void EncodeRegionTilesVector(const RegionIndices& indices,
                                                              uint8_t* records) {
  // Each 8-byte half reversed: the leftmost pixel of a tile's row goes to its last byte.
  const __m128i reverse = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  // Where plane q of pixel row r stands in a record: planes 0 and 1 of the rows, then 2 and 3.
  constexpr std::array<int32_t, 4> kPlaneAt = {0, 1, 2 * kTileSize, 2 * kTileSize + 1};
  for (int32_t ty = 0; ty < kRegionTileRows; ++ty) {
    uint8_t* tileRow = records + kTileRecordBytes * kRegionTileColumns * ty;
    for (int32_t r = 0; r < kTileSize; ++r) {
      const uint8_t* row = indices[static_cast<size_t>(kTileSize * ty + r)].data();
      for (int32_t tx = 0; tx < kRegionTileColumns; tx += 2) {
        const bool pair = tx + 1 < kRegionTileColumns;
        const __m128i bytes =
            pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + kTileSize * tx))
                 : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + kTileSize * tx));
        const __m128i reversed = _mm_shuffle_epi8(bytes, reverse);
        uint8_t* first = tileRow + kTileRecordBytes * tx + 2 * r;
        for (int32_t q = 0; q < 4; ++q) {
          // Bit q of each index to its byte's top bit (a 16-bit shift: the bits that cross into
          // the byte above land below its top bit).
          const __m128i shifted = _mm_sll_epi16(reversed, _mm_cvtsi32_si128(7 - q));
          const auto planes = static_cast<uint32_t>(_mm_movemask_epi8(shifted));
          first[kPlaneAt[static_cast<size_t>(q)]] = static_cast<uint8_t>(planes);
          if (pair) {
            first[kTileRecordBytes + kPlaneAt[static_cast<size_t>(q)]] =
                static_cast<uint8_t>(planes >> 8);
          }
        }
      }
    }
  }
}

#else

bool HaveRowVector() { return false; }

void ReduceRowVector(const uint8_t*, int32_t, int32_t, ColourCode*) {}

void EncodeRegionTilesVector(const RegionIndices&, uint8_t*) {}

#endif

}  // namespace pcebg
