// The BMP reader: the pixels of every kind that the header check takes, as the picture's rows of
// blue, green and red: 1, 4 and 8 bits through the colour table (uncompressed, RLE8 or RLE4,
// keeping the palette and indices), 16 and 32 bits through their masks, and 24 bits as they are.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "readers/picture_file.h"

namespace pcebg {
namespace {

// The second byte of an RLE escape (a first byte of 0); from 3 on it counts absolute pixels.
constexpr uint8_t kEndOfLine = 0;
constexpr uint8_t kEndOfPicture = 1;
constexpr uint8_t kMove = 2;
constexpr int32_t kBitsPerByte = 8;
constexpr int32_t kNibbleBits = 4;
constexpr uint8_t kLowNibble = 0x0F;
constexpr size_t kAlphaMask = 3;

// The picture row that stored row r of a picture of the height holds.
int32_t PictureRowOf(int32_t storedRow, bool topDown, int32_t height) {
  return topDown ? storedRow : height - 1 - storedRow;
}

void LoadColourTable(const uint8_t* bytes, const BmpLayout& layout, Picture& picture) {
  picture.paletteColours = static_cast<int32_t>(layout.tableColours);
  for (uint32_t i = 0; i < layout.tableColours; ++i) {
    const uint8_t* entry = bytes + layout.tableOffset + i * layout.tableEntryBytes;
    picture.palette[i] = {entry[2], entry[1], entry[0]};  // stored blue, green, red
  }
}

// The indices of uncompressed rows of 1, 4 or 8 bits, the leftmost pixel in the high bits.
void ReadPackedIndices(const uint8_t* bytes, const BmpLayout& layout, Picture& picture) {
  picture.indices.resize(static_cast<size_t>(picture.Size().Pixels()));
  const int32_t bits = layout.bitsPerPixel;
  const auto mask = static_cast<uint8_t>((1 << bits) - 1);
  for (int32_t r = 0; r < picture.height; ++r) {
    const uint8_t* row = bytes + layout.dataOffset + static_cast<size_t>(r) * layout.rowBytes;
    uint8_t* out = picture.indices.data() +
                   static_cast<size_t>(PictureRowOf(r, layout.topDown, picture.height)) *
                       static_cast<size_t>(picture.width);
    for (int32_t x = 0; x < picture.width; ++x) {
      const int32_t bit = x * bits;
      const int32_t shift = kBitsPerByte - bits - bit % kBitsPerByte;
      out[x] = static_cast<uint8_t>((row[bit / kBitsPerByte] >> shift) & mask);
    }
  }
}

// RLE8 and RLE4 data: runs of one index (RLE4: two alternating), absolute runs padded to a
// whole word, line ends, moves and the end of the picture. Pixels that the data skips keep index
// 0. A run or a move that leaves its row or the picture is refused, and so is data that ends
// before its end-of-picture code.
class RleReader {
 public:
  RleReader(const uint8_t* bytes, size_t size, const BmpLayout& layout, Picture& picture)
      : bytes_(bytes),
        size_(size),
        at_(layout.dataOffset),
        topDown_(layout.topDown),
        four_(layout.compression == kBmpRle4),
        picture_(picture) {}

  RunFailure Read() {
    picture_.indices.assign(static_cast<size_t>(picture_.Size().Pixels()), 0);
    for (;;) {
      if (at_ + 2 > size_) return BadPicture(Failure::kPictureTruncated);
      const uint8_t count = bytes_[at_];
      const uint8_t value = bytes_[at_ + 1];
      at_ += 2;
      if (count > 0) {
        if (!Fits(count)) return BadPicture(Failure::kPictureDamagedRle);
        for (int32_t i = 0; i < count; ++i) Put(four_ ? NibbleOf(value, i) : value);
        continue;
      }
      if (value == kEndOfPicture) return {};
      if (value == kEndOfLine) {
        x_ = 0;
        if (++row_ > picture_.height) return BadPicture(Failure::kPictureDamagedRle);
      } else if (value == kMove) {
        if (RunFailure failure = Move()) return failure;
      } else if (RunFailure failure = ReadAbsolute(value)) {
        return failure;
      }
    }
  }

 private:
  static uint8_t NibbleOf(uint8_t byte, int32_t i) {
    return i % 2 == 0 ? static_cast<uint8_t>(byte >> kNibbleBits) : byte & kLowNibble;
  }

  bool Fits(int32_t pixels) const {
    return row_ < picture_.height && x_ + pixels <= picture_.width;
  }

  void Put(uint8_t index) {
    const int32_t y = PictureRowOf(row_, topDown_, picture_.height);
    picture_.indices[static_cast<size_t>(y * picture_.width + x_++)] = index;
  }

  RunFailure Move() {
    if (at_ + 2 > size_) return BadPicture(Failure::kPictureTruncated);
    x_ += bytes_[at_];
    row_ += bytes_[at_ + 1];
    at_ += 2;
    // The position just past the last pixel of a row is where a line end or the end goes.
    const bool inside =
        row_ < picture_.height ? x_ <= picture_.width : row_ == picture_.height && x_ == 0;
    return inside ? RunFailure{} : BadPicture(Failure::kPictureDamagedRle);
  }

  RunFailure ReadAbsolute(uint8_t count) {
    const size_t dataBytes = four_ ? (count + 1u) / 2 : count;
    const size_t paddedBytes = (dataBytes + 1) & ~size_t{1};
    if (!Fits(count)) return BadPicture(Failure::kPictureDamagedRle);
    if (at_ + paddedBytes > size_) return BadPicture(Failure::kPictureTruncated);
    for (int32_t i = 0; i < count; ++i) {
      Put(four_ ? NibbleOf(bytes_[at_ + static_cast<size_t>(i / 2)], i) : bytes_[at_ + i]);
    }
    at_ += paddedBytes;
    return {};
  }

  const uint8_t* bytes_;
  size_t size_;
  size_t at_;
  bool topDown_;
  bool four_;
  Picture& picture_;
  int32_t x_ = 0;
  int32_t row_ = 0;  // the stored row
};

// A channel of a 16- or 32-bit pixel: its mask, where it starts and how many bits it has, and
// its 8-bit values made ready before the pixels are read.
struct Channel {
  uint32_t mask = 0;
  int32_t shift = 0;
  int32_t width = 0;
  int32_t topShift = 0;  // where the top 8 bits of a field of 8 bits or more start
  std::array<uint8_t, 1u << (kBitsPerByte - 1)> narrow{};  // the value of each narrower field

  explicit Channel(uint32_t m)
      : mask(m), shift(m == 0 ? 0 : std::countr_zero(m)), width(std::popcount(m)) {
    topShift = shift + std::max(width - kBitsPerByte, 0);
    if (width == 0 || width >= kBitsPerByte) return;
    for (uint32_t field = 0; field <= Maximum(); ++field) narrow[field] = WidenedField(field);
  }

  uint32_t Field(uint32_t pixel) const { return (pixel & mask) >> shift; }
  uint32_t Maximum() const { return mask >> shift; }

  // The 8-bit value of the field: a narrower field's bits repeated from the top down (5 bits
  // abcde give abcdeabc), so that 0 stays 0 and the maximum becomes 255; a wider one's top 8.
  uint8_t Widened(uint32_t pixel) const {
    if (width >= kBitsPerByte) return static_cast<uint8_t>((pixel & mask) >> topShift);
    return narrow[Field(pixel)];
  }

 private:
  uint8_t WidenedField(uint32_t field) const {
    uint32_t bits = 0;
    int32_t filled = 0;
    while (filled < kBitsPerByte) {
      bits = (bits << width) | field;
      filled += width;
    }
    return static_cast<uint8_t>(bits >> (filled - kBitsPerByte));
  }
};

// The channels of a 16- or 32-bit picture, and what its alpha has shown so far.
struct MaskedChannels {
  Channel red, green, blue, alpha;
  bool translucent = false;  // some pixel is not opaque
  bool alphaUsed = false;    // some pixel's alpha is not 0

  explicit MaskedChannels(const BmpLayout& layout)
      : red(layout.masks[0]),
        green(layout.masks[1]),
        blue(layout.masks[2]),
        alpha(layout.masks[kAlphaMask]) {}

  // The stored row's pixels, each a little-endian word of kPixelBytes, as blue, green and red
  // into out and, where alphaOut is given, their alpha into it.
  template <size_t kPixelBytes>
  void ReadRow(const uint8_t* in, int32_t width, uint8_t* out, uint8_t* alphaOut) {
    const uint32_t opaque = alpha.Maximum();
    bool notOpaque = false;
    bool notZero = false;
    for (int32_t x = 0; x < width; ++x, in += kPixelBytes, out += kBytesPerPixel) {
      uint32_t pixel = 0;
      for (size_t b = 0; b < kPixelBytes; ++b) pixel |= static_cast<uint32_t>(in[b]) << (8 * b);
      out[0] = blue.Widened(pixel);
      out[1] = green.Widened(pixel);
      out[2] = red.Widened(pixel);
      const uint32_t a = alpha.Field(pixel);
      notOpaque |= a != opaque;
      notZero |= a != 0;
      if (alphaOut != nullptr) alphaOut[x] = alpha.Widened(pixel);
    }
    translucent |= notOpaque;
    alphaUsed |= notZero;
  }
};

// 16 and 32 bits: each pixel a little-endian word, its channels picked out by the masks. With an
// alpha mask every pixel must be opaque, unless every alpha is 0 (written by a program that
// leaves it unused); a sprite sheet keeps the alpha instead.
RunFailure ReadMaskedPixels(const uint8_t* bytes, const BmpLayout& layout, Picture& picture,
                            SizeRule rule) {
  MaskedChannels channels(layout);
  const bool fourBytes = layout.bitsPerPixel == 4 * kBitsPerByte;
  picture.rows.resize(picture.PixelBytes());
  picture.topDown = true;
  if (KeepsAlpha(rule) && channels.alpha.mask != 0) {
    picture.alpha.resize(static_cast<size_t>(picture.width) * picture.height);
  }
  const size_t width = static_cast<size_t>(picture.width);
  for (int32_t r = 0; r < picture.height; ++r) {
    const uint8_t* in = bytes + layout.dataOffset + static_cast<size_t>(r) * layout.rowBytes;
    const auto y = static_cast<size_t>(PictureRowOf(r, layout.topDown, picture.height));
    uint8_t* out = picture.rows.data() + y * picture.StoredRowBytes();
    uint8_t* alphaOut = picture.alpha.empty() ? nullptr : picture.alpha.data() + y * width;
    if (fourBytes) {
      channels.ReadRow<4>(in, picture.width, out, alphaOut);
    } else {
      channels.ReadRow<2>(in, picture.width, out, alphaOut);
    }
  }
  if (channels.alpha.mask == 0 || !channels.translucent || !channels.alphaUsed) {
    picture.alpha.clear();  // opaque
    return {};
  }
  if (!KeepsAlpha(rule)) return BadPicture(Failure::kPictureTransparent);
  return {};
}

}  // namespace

RunFailure DecodeBmpPicture(const uint8_t* bytes, size_t size, Picture& picture, SizeRule rule) {
  BmpLayout layout;
  if (RunFailure failure = CheckBmpHeader(bytes, size, size, layout, rule)) {
    return failure;
  }
  picture.SetSize(layout.width, layout.height);
  if (layout.HasPlainRows()) {
    picture.topDown = layout.topDown;
    picture.rows.assign(bytes + layout.dataOffset,
                        bytes + layout.dataOffset + picture.PixelBytes());
    return {};
  }
  if (layout.bitsPerPixel > kBitsPerByte) return ReadMaskedPixels(bytes, layout, picture, rule);
  LoadColourTable(bytes, layout, picture);
  if (layout.compression == kBmpRle8 || layout.compression == kBmpRle4) {
    if (RunFailure failure = RleReader(bytes, size, layout, picture).Read()) return failure;
  } else {
    ReadPackedIndices(bytes, layout, picture);
  }
  return PaintIndexedPicture(picture);
}

}  // namespace pcebg
