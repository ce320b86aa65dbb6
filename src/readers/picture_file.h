// The picture: its format, its header check and its pixels, read once before any other file is
// opened.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reduction/conversion_types.h"
#include "run/messages.h"

namespace pcebg {

// An allocator that makes things by default, not cleared, for buffers written before they are
// read: the picture's rows, which are read over at once when the buffer grows, and the tile
// budget's tables, whose pages are then first touched by the thread that writes them.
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

// The most colours a picture's own palette holds.
constexpr int32_t kMaxPaletteColours = 256;
using RgbColour = std::array<uint8_t, 3>;  // red, green, blue

// The sizes of picture that a run takes: the default reduction 352 x 224 alone, the quality modes
// and --indexed any multiple of 8 in both directions from 8 x 8 to 1024 x 512. A sprite sheet is
// of any size up to 4096 x 4096 (its frames are checked by the sprite run), and only a sheet
// keeps its alpha: for every other run a pixel that is not opaque refuses the picture.
enum class SizeRule : uint8_t { kDefaultRun, kAnySize, kSpriteSheet };
constexpr int32_t kLargestSheetSide = 4096;
constexpr bool KeepsAlpha(SizeRule rule) { return rule == SizeRule::kSpriteSheet; }

constexpr SizeRule SizeRuleOf(Reduction reduction) {
  return reduction == Reduction::kDefault ? SizeRule::kDefaultRun : SizeRule::kAnySize;
}

// Refuses a picture of a size that the rule does not take (a top-down BMP gives a negative
// height, which the message shows).
[[nodiscard]] RunFailure CheckPictureSize(int64_t width, int64_t height, SizeRule rule);

// The pixels of a picture as its stored rows, each pixel three bytes: blue, green, red. An
// indexed picture (a BMP of 1, 4 or 8 bits, a palette PNG) also keeps its own palette and the
// index of every pixel.
// The stored rows of a 24-bit BMP file that a default run reads while its pixel pass goes, a few
// at a time, rather than all at once before it: the pass needs each row once, and memory that a
// run touches for the first time costs it more than reading the file again.
struct StreamedRows {
  int fd = -1;
  std::string path;
  uint64_t dataOffset = 0;
  PictureBytes chunk;       // stored rows chunkFirst .. chunkFirst + kStreamedRowsAtOnce - 1
  int32_t chunkFirst = -1;  // none yet

  StreamedRows() = default;
  StreamedRows(StreamedRows&& other) noexcept { *this = std::move(other); }
  StreamedRows& operator=(StreamedRows&& other) noexcept {
    if (this != &other) {
      Close();
      fd = std::exchange(other.fd, -1);
      path = std::move(other.path);
      dataOffset = other.dataOffset;
      chunk = std::move(other.chunk);
      chunkFirst = std::exchange(other.chunkFirst, -1);
    }
    return *this;
  }
  ~StreamedRows() { Close(); }
  void Close();
};
constexpr int32_t kStreamedRowsAtOnce = 16;

struct Picture {
  int32_t width = kPictureWidth;  // the size that loading found
  int32_t height = kPictureHeight;
  PictureBytes rows;     // height stored rows of width pixels, unless the rows are streamed
  bool topDown = false;  // stored row 0 is the top picture row (else the bottom one)
  uint64_t device = 0;   // the file's identity, so that a run never writes over it
  uint64_t inode = 0;
  bool hasIdentity = false;
  int32_t paletteColours = 0;  // 0: a picture of direct colours, without indices
  std::array<RgbColour, kMaxPaletteColours> palette{};
  std::vector<uint8_t> indices;  // width x height indices, top row first, each below paletteColours
  // A sprite sheet's alpha, width x height values top row first; empty when every pixel is
  // opaque (and always for the other runs, which refuse a picture with transparent pixels).
  std::vector<uint8_t> alpha;

  StreamedRows streamed;  // open while a default run's pixel pass reads the rows from the file

  // Forgets the palette and indices of an earlier picture.
  void ClearPalette() {
    paletteColours = 0;
    indices.clear();
    alpha.clear();
  }
  PictureSize Size() const { return {width, height}; }
  size_t StoredRowBytes() const { return static_cast<size_t>(width) * kBytesPerPixel; }
  size_t PixelBytes() const { return StoredRowBytes() * static_cast<size_t>(height); }
  // Takes the size that a header gives, already checked.
  void SetSize(int32_t w, int32_t h) {
    width = w;
    height = h;
  }
};

// The compression field of a BMP header, as far as the reader takes it.
enum BmpCompression : uint32_t {
  kBmpUncompressed = 0,
  kBmpRle8 = 1,
  kBmpRle4 = 2,
  kBmpBitFields = 3,
  kBmpAlphaBitFields = 6,
};

// What the header of a BMP says about its pixels.
struct BmpLayout {
  uint32_t dataOffset = kClassicDataOffset;
  bool topDown = false;
  uint16_t bitsPerPixel = 24;
  uint32_t compression = kBmpUncompressed;  // a BmpCompression
  uint32_t rowBytes = 0;            // a stored row with its padding to 4 bytes (no compression)
  uint32_t tableOffset = 0;         // the colour table of a BMP of 1, 4 or 8 bits
  uint32_t tableColours = 0;        // its entries, at most kMaxPaletteColours
  uint32_t tableEntryBytes = 4;     // 3 with the 12-byte header
  std::array<uint32_t, 4> masks{};  // red, green, blue and alpha of 16 and 32 bits
  int32_t width = kPictureWidth;    // the picture's size, which the size rule has taken
  int32_t height = kPictureHeight;

  // Rows of blue, green and red bytes without padding, as the pixel pass reads them.
  bool HasPlainRows() const { return bitsPerPixel == 24 && compression == kBmpUncompressed; }
};

// The first bytes of a BMP file that hold every header field, the bit fields included.
constexpr size_t kBmpHeaderProbeBytes = 14 + 124 + 16;

// Checks the header of a BMP file of fileSize bytes, of which the first headerBytes are given
// (kBmpHeaderProbeBytes, or the whole file when it is shorter), its size against the rule; the
// first failure is reported.
[[nodiscard]] RunFailure CheckBmpHeader(const uint8_t* header, size_t headerBytes,
                                        uint64_t fileSize, BmpLayout& layout,
                                        SizeRule rule = SizeRule::kDefaultRun);

// Decodes a BMP file in memory of any kind that CheckBmpHeader takes into the picture's rows.
[[nodiscard]] RunFailure DecodeBmpPicture(const uint8_t* bytes, size_t size, Picture& picture,
                                          SizeRule rule = SizeRule::kDefaultRun);

// Checks that every index of an indexed picture names a colour of its palette, then paints the
// rows (top-down) in those colours.
[[nodiscard]] RunFailure PaintIndexedPicture(Picture& picture);

// Reads the picture file at path: checks its header, then loads its pixels. With streamRows, a
// 24-bit BMP file's rows stay in the file for the pixel pass to read (PictureRow).
[[nodiscard]] RunFailure LoadPicture(const std::string& path, Picture& picture,
                                     SizeRule rule = SizeRule::kDefaultRun,
                                     bool streamRows = false);

// The stored row that holds picture row y, from memory or read from the file; nullptr, with the
// failure, when the file cannot give it.
const uint8_t* PictureRow(Picture& picture, int32_t y, RunFailure& failure);

// The same for a picture file already in memory.
[[nodiscard]] RunFailure LoadPictureFromBytes(const uint8_t* bytes, size_t size, Picture& picture,
                                              SizeRule rule = SizeRule::kDefaultRun);

// A file that is to be read and does not exist: "File not found" when its directory exists, else
// "Path not found".
Failure FailureOfMissingFile(const std::string& path);

// A file opened to be read, with what fstat says of it; closed when it goes.
struct FileToRead {
  int fd = -1;
  struct stat info {};
  FileToRead() = default;
  FileToRead(const FileToRead&) = delete;
  FileToRead& operator=(const FileToRead&) = delete;
  ~FileToRead();
};

// Opens path read-only (with the extra open flags) and looks at it: a missing file fails as
// FailureOfMissingFile says, a directory with EISDIR; the failure names the file by slot.
[[nodiscard]] RunFailure OpenToRead(const std::string& path, int flags, int32_t slot,
                                    FileToRead& file);

// True if the bytes begin with the PNG signature, the JPEG start of image or "BM".
bool IsPngSignature(const uint8_t* bytes, size_t size);
bool IsJpegSignature(const uint8_t* bytes, size_t size);
bool IsBmpSignature(const uint8_t* bytes, size_t size);

// The picture formats this build reads, in the order in which --help names them: "BMP", then
// "PNG" and "JPEG" when their decoders are built.
std::vector<std::string_view> PictureFormats();

// Decodes a PNG file in memory into the picture's rows (top-down), with the palette and indices
// of a palette PNG. Defined by the PNG decoder when it is built, else by a stub that refuses
// every PNG; PngDecoderBuilt tells which.
[[nodiscard]] RunFailure DecodePngPicture(const uint8_t* bytes, size_t size, Picture& picture,
                                          SizeRule rule = SizeRule::kDefaultRun);
bool PngDecoderBuilt();

// Decodes a JPEG file in memory into the picture's rows (top-down); the same for JPEG.
[[nodiscard]] RunFailure DecodeJpegPicture(const uint8_t* bytes, size_t size, Picture& picture,
                                           SizeRule rule = SizeRule::kDefaultRun);
bool JpegDecoderBuilt();

// The stored row (0 the first in the file) of picture row y.
inline int32_t StoredRowOf(const Picture& picture, int32_t y) {
  return picture.topDown ? y : picture.height - 1 - y;
}

// The position of the blue byte of picture pixel (x, y) in the picture's rows.
inline size_t PixelOffset(const Picture& picture, int32_t x, int32_t y) {
  return static_cast<size_t>(StoredRowOf(picture, y)) * picture.StoredRowBytes() +
         static_cast<size_t>(x) * kBytesPerPixel;
}

}  // namespace pcebg
