// The picture: its header check and its pixels, read once before any other file is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conversion_types.h"

namespace pcebg {

// Bytes whose buffer is not cleared when it grows: the picture's rows are read over at once.
template <typename T>
struct UnclearedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnclearedAllocator<U>;
  };
  UnclearedAllocator() = default;
  template <typename U>
  explicit UnclearedAllocator(const UnclearedAllocator<U>& /*other*/) {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Arguments>
  void construct(U* p, Arguments&&... arguments) {
    ::new (static_cast<void*>(p)) U(std::forward<Arguments>(arguments)...);
  }
};
using PictureBytes = std::vector<uint8_t, UnclearedAllocator<uint8_t>>;

// The pixels of a 352 x 224 picture as 224 stored rows of 352 pixels, each pixel three bytes:
// blue, green, red.
struct Picture {
  PictureBytes rows;     // kPixelDataBytes bytes
  bool topDown = false;  // stored row 0 is the top picture row (else the bottom one)
  uint64_t device = 0;   // the file's identity, so that a run never writes over it
  uint64_t inode = 0;
  bool hasIdentity = false;
};

// What the header of a 24-bit BMP says about its pixels.
struct BmpLayout {
  uint32_t dataOffset = kClassicDataOffset;
  bool topDown = false;
};

// Checks the 54 header bytes of a BMP file of fileSize bytes; the first failure is reported.
[[nodiscard]] RunFailure CheckBmpHeader(const uint8_t* header, size_t headerBytes,
                                        uint64_t fileSize, BmpLayout& layout);

// Reads the picture file at path: checks its header, then loads its pixels.
[[nodiscard]] RunFailure LoadPicture(const std::string& path, Picture& picture);

// The same for a picture file already in memory.
[[nodiscard]] RunFailure LoadPictureFromBytes(const uint8_t* bytes, size_t size, Picture& picture);

// A file that is to be read and does not exist: "File not found" when its directory exists, else
// "Path not found".
Failure FailureOfMissingFile(const std::string& path);

// True if the bytes begin with the PNG signature.
bool IsPngSignature(const uint8_t* bytes, size_t size);

// Decodes a PNG file in memory into the picture's rows (top-down). Defined by the PNG decoder
// when it is built, else by a stub that refuses every PNG.
[[nodiscard]] RunFailure DecodePngPicture(const uint8_t* bytes, size_t size, Picture& picture);

// The position of the blue byte of picture pixel (x, y) in the picture's rows.
inline size_t PixelOffset(const Picture& picture, int32_t x, int32_t y) {
  const int32_t storedRow = picture.topDown ? y : kPictureHeight - 1 - y;
  return static_cast<size_t>(storedRow) * kStoredRowBytes + static_cast<size_t>(x) * kBytesPerPixel;
}

}  // namespace pcebg
