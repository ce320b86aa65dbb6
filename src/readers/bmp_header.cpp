// The BMP header check: every header version, depth and compression that the BMP reader takes,
// one line per field, the first failure reported.
#include <algorithm>
#include <array>
#include <string>

#include "readers/picture_file.h"

namespace pcebg {
namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kCoreHeaderBytes = 12;  // OS/2 1: 16-bit sizes, 3-byte colour table entries
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kOs2HeaderBytes = 64;  // OS/2 2: compressions 3 and 4 are its own
// Windows 3, with the masks in the header (52, 56), OS/2 2, Windows 4 and 5.
constexpr std::array<uint32_t, 7> kHeaderSizes = {
    kCoreHeaderBytes, kInfoHeaderBytes, 52, 56, kOs2HeaderBytes, 108, 124};
constexpr uint32_t kAlphaInHeaderFrom = 56;  // the headers that hold an alpha mask
constexpr uint32_t kMaskBytes = 4;
constexpr uint32_t kCoreEntryBytes = 3;
constexpr uint32_t kInfoEntryBytes = 4;

uint16_t Word16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Word32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool IsKnownHeaderSize(uint32_t size) {
  return std::find(kHeaderSizes.begin(), kHeaderSizes.end(), size) != kHeaderSizes.end();
}

bool IsTakenDepth(uint16_t bits, bool core) {
  if (bits == 1 || bits == 4 || bits == 8 || bits == 24) return true;
  return !core && (bits == 16 || bits == 32);
}

bool IsTakenCompression(uint32_t compression, uint16_t bits, uint32_t headerSize) {
  switch (compression) {
    case kBmpUncompressed:
      return true;
    case kBmpRle8:
      return bits == 8;
    case kBmpRle4:
      return bits == 4;
    case kBmpBitFields:
    case kBmpAlphaBitFields:
      return (bits == 16 || bits == 32) && headerSize != kOs2HeaderBytes;
    default:
      return false;
  }
}

// One run of ones: adding the lowest set bit carries through the whole run and clears it.
bool IsOneRun(uint32_t mask) { return mask != 0 && ((mask + (mask & (0u - mask))) & mask) == 0; }

// Red, green and blue each one run of bits, alpha none or one run, no two sharing a bit, all
// inside the pixel.
bool MasksAreSound(const std::array<uint32_t, 4>& masks, uint16_t bits) {
  const uint32_t pixelBits = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  uint32_t taken = 0;
  for (size_t i = 0; i < masks.size(); ++i) {
    const uint32_t mask = masks[i];
    if (i == 3 && mask == 0) continue;
    if (!IsOneRun(mask) || (mask & ~pixelBits) != 0 || (mask & taken) != 0) return false;
    taken |= mask;
  }
  return true;
}

bool HasBitFields(uint32_t compression) {
  return compression == kBmpBitFields || compression == kBmpAlphaBitFields;
}

// The masks that bit fields give: red, green and blue, and alpha with the longer headers or
// after a 40-byte header with alpha bit fields. They start right after the first 40 bytes.
uint32_t GivenMasks(uint32_t headerSize, uint32_t compression) {
  const bool withAlpha = headerSize == kInfoHeaderBytes ? compression == kBmpAlphaBitFields
                                                        : headerSize >= kAlphaInHeaderFrom;
  return withAlpha ? 4 : 3;
}

// The masks of a 16- or 32-bit picture: those of its bit fields, else the usual ones.
std::array<uint32_t, 4> MasksOf(const uint8_t* header, uint32_t headerSize, uint32_t compression,
                                uint16_t bits) {
  if (!HasBitFields(compression)) {
    if (bits == 16) return {0x7C00, 0x03E0, 0x001F, 0};
    return {0xFF0000, 0x00FF00, 0x0000FF, 0};
  }
  const uint8_t* at = header + kFileHeaderBytes + kInfoHeaderBytes;
  std::array<uint32_t, 4> masks{};
  for (uint32_t i = 0; i < GivenMasks(headerSize, compression); ++i) {
    masks[i] = Word32(at + kMaskBytes * i);
  }
  return masks;
}

// Where the headers end: the masks of a 40-byte header follow it.
uint32_t HeadersEnd(uint32_t headerSize, uint32_t compression) {
  uint32_t end = kFileHeaderBytes + headerSize;
  if (headerSize == kInfoHeaderBytes && compression == kBmpBitFields) end += 3 * kMaskBytes;
  if (headerSize == kInfoHeaderBytes && compression == kBmpAlphaBitFields) end += 4 * kMaskBytes;
  return end;
}

}  // namespace

RunFailure CheckBmpHeader(const uint8_t* header, size_t headerBytes, uint64_t fileSize,
                          BmpLayout& layout, SizeRule rule) {
  const size_t given = std::min<uint64_t>(headerBytes, fileSize);
  if (given < kFileHeaderBytes + 4 || !IsBmpSignature(header, given)) {
    return BadPicture(Failure::kNotABmp);
  }
  const uint32_t headerSize = Word32(header + kFileHeaderBytes);
  if (!IsKnownHeaderSize(headerSize)) return BadPicture(Failure::kNotABmp);
  const bool core = headerSize == kCoreHeaderBytes;
  // Every field the check reads lies in the first kInfoHeaderBytes of a longer header.
  if (given < kFileHeaderBytes + std::min(headerSize, kInfoHeaderBytes)) {
    return BadPicture(Failure::kNotABmp);
  }
  const uint8_t* info = header + kFileHeaderBytes;
  const uint16_t planes = core ? Word16(info + 8) : Word16(info + 12);
  if (planes != 1) return BadPicture(Failure::kNotABmp);
  const int32_t width = core ? Word16(info + 4) : static_cast<int32_t>(Word32(info + 4));
  const int32_t height = core ? Word16(info + 6) : static_cast<int32_t>(Word32(info + 8));
  if (RunFailure failure = CheckPictureSize(width, height, rule)) return failure;
  const uint16_t bits = core ? Word16(info + 10) : Word16(info + 14);
  if (!IsTakenDepth(bits, core)) return BadPicture(Failure::kPictureDepth, {std::to_string(bits)});
  const uint32_t compression = core ? kBmpUncompressed : Word32(info + 16);
  if (!IsTakenCompression(compression, bits, headerSize)) {
    return BadPicture(Failure::kPictureCompressed);
  }
  const uint32_t headersEnd = HeadersEnd(headerSize, compression);
  if (HasBitFields(compression) && given < kFileHeaderBytes + kInfoHeaderBytes +
                                               kMaskBytes * GivenMasks(headerSize, compression)) {
    return BadPicture(Failure::kNotABmp);
  }
  layout = {};
  layout.dataOffset = Word32(header + 10);
  layout.topDown = height < 0;
  layout.bitsPerPixel = bits;
  layout.compression = compression;
  layout.width = width;
  layout.height = height < 0 ? -height : height;
  layout.rowBytes = (static_cast<uint32_t>(width) * bits + 31) / 32 * 4;
  if (bits >= 16) {
    layout.masks = MasksOf(header, headerSize, compression, bits);
    if (!MasksAreSound(layout.masks, bits)) return BadPicture(Failure::kPictureBitFields);
  }
  // Pixels that start inside the headers would make header bytes into pixels.
  if (layout.dataOffset < headersEnd) return BadPicture(Failure::kNotABmp);
  if (bits <= 8) {
    const uint32_t depthColours = 1u << bits;
    layout.tableOffset = headersEnd;
    layout.tableEntryBytes = core ? kCoreEntryBytes : kInfoEntryBytes;
    if (core) {
      // The core header has no count: the table holds the entries that fit before the pixels.
      layout.tableColours =
          std::min(depthColours, (layout.dataOffset - headersEnd) / kCoreEntryBytes);
    } else {
      const uint32_t used = Word32(info + 32);
      if (used > depthColours) return BadPicture(Failure::kPictureColourTable);
      layout.tableColours = used == 0 ? depthColours : used;
    }
    const uint64_t tableEnd =
        static_cast<uint64_t>(headersEnd) + uint64_t{layout.tableColours} * layout.tableEntryBytes;
    if (layout.tableColours == 0 || tableEnd > layout.dataOffset || tableEnd > fileSize) {
      return BadPicture(Failure::kPictureColourTable);
    }
  }
  const bool rle = compression == kBmpRle8 || compression == kBmpRle4;
  const uint64_t pixelBytes = rle ? 1 : uint64_t{layout.rowBytes} * layout.height;
  if (layout.dataOffset + pixelBytes > fileSize) return BadPicture(Failure::kPictureTruncated);
  return {};
}

}  // namespace pcebg
