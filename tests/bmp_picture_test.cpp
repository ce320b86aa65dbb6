// Tests of the BMP reader: every kind of BMP gives the results of the 24-bit BMP of the same
// pixels, and hostile headers are refused with their own message before any file is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "readers/picture_file.h"
#include "test_support.h"

namespace pcebg {
namespace {

using test::ConvertPicture;
using test::ExpectSameRuns;
using test::HaveImageMagick;
using test::Lines;
using test::ListDirectory;
using test::ReadFileBytes;
using test::RgbPicture;
using test::RunPcebg;
using test::RunTool;
using test::TempDir;
using test::WriteFileBytes;

using Bytes = std::vector<uint8_t>;
using Indices = std::vector<uint8_t>;  // one per pixel, top row first

// ---- A BMP writer of the test's own, for the kinds ImageMagick does not write. ----

struct BmpFile {
  // The size selects the layout WriteBmp uses: 12 is the core header with 16-bit dimensions, 52
  // and more has room for three masks, 56 and more for four.
  uint32_t headerSize = 40;
  uint16_t bits = 24;
  uint32_t compression = 0;
  // Stored as a negative height, which the 12-byte header cannot express; there WriteBmp ignores
  // it.
  bool topDown = false;
  // Zero stands for the full table of the depth, 256 entries at 8 bits.
  uint32_t coloursUsed = 0;
  std::vector<RgbColour> table;
  std::vector<uint32_t> masksAfterHeader;  // the bit fields of a 40-byte header
  std::array<uint32_t, 4> headerMasks{};   // those of a longer header
  Bytes data;                              // the stored rows, or the RLE data
};

// Stores the low `bytes` bytes of the value, lowest first: 0x1234 in two bytes becomes 34 12. The
// buffer must already reach past the last byte, as nothing is grown here.
void Put(Bytes& b, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<size_t>(i)] = uint8_t(value >> (8 * i));
}

// Sizes everything before the pixels first and fills it with zeros, so fields not set below, such
// as the resolution, stay zero. The fields are written as given without checks, which lets the
// refused files further down be built with it too.
Bytes WriteBmp(const BmpFile& f) {
  const bool core = f.headerSize == 12;
  const size_t entryBytes = core ? 3 : 4;
  // A 40-byte header with three masks and no table gives 14 + 40 + 12 = 66.
  const size_t dataOffset =
      14 + f.headerSize + 4 * f.masksAfterHeader.size() + entryBytes * f.table.size();
  Bytes b(dataOffset, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put(b, 2, static_cast<uint32_t>(dataOffset + f.data.size()), 4);
  Put(b, 10, static_cast<uint32_t>(dataOffset), 4);
  Put(b, 14, f.headerSize, 4);
  const int32_t height = f.topDown ? -kPictureHeight : kPictureHeight;
  if (core) {
    Put(b, 18, kPictureWidth, 2);
    Put(b, 20, kPictureHeight, 2);
    Put(b, 22, 1, 2);
    Put(b, 24, f.bits, 2);
  } else {
    Put(b, 18, kPictureWidth, 4);
    Put(b, 22, static_cast<uint32_t>(height), 4);
    Put(b, 26, 1, 2);
    Put(b, 28, f.bits, 2);
    Put(b, 30, f.compression, 4);
    Put(b, 34, static_cast<uint32_t>(f.data.size()), 4);
    Put(b, 46, f.coloursUsed, 4);
    // The condition fails at the first mask that does not fit: a 40-byte header gets none, a
    // 52-byte one three, and 56 bytes or more get all four.
    for (size_t i = 0; i < 4 && f.headerSize >= (i < 3 ? 52u : 56u); ++i) {
      Put(b, 54 + 4 * i, f.headerMasks[i], 4);
    }
  }
  // The order is fixed by the format: masks directly after the header, then the table, then the
  // pixels.
  size_t at = 14 + f.headerSize;
  for (const uint32_t mask : f.masksAfterHeader) {
    Put(b, at, mask, 4);
    at += 4;
  }
  // Entries are stored blue, green, red; the fourth byte of the longer entry keeps its zero.
  for (const RgbColour& c : f.table) {
    b[at] = c[2];
    b[at + 1] = c[1];
    b[at + 2] = c[0];
    at += entryBytes;
  }
  b.insert(b.end(), f.data.begin(), f.data.end());
  return b;
}

// BMP rows normally run from the bottom up, so picture row 0 is stored as row 223. The mapping is
// its own inverse and also turns a stored row into a picture row.
int32_t StoredRow(int32_t y, bool topDown) { return topDown ? y : kPictureHeight - 1 - y; }

// Uncompressed rows of indices at 1, 4 or 8 bits, padded to 4 bytes.
Bytes PackIndices(const Indices& indices, int32_t bits, bool topDown) {
  // Rounds the bits of a row up to whole 32-bit words: 352 pixels at 1 bit are 11 words, or 44
  // bytes.
  const size_t rowBytes = (kPictureWidth * bits + 31) / 32 * 4;
  Bytes data(rowBytes * kPictureHeight, 0);
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    uint8_t* row = data.data() + rowBytes * static_cast<size_t>(StoredRow(y, topDown));
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const int32_t bit = x * bits;
      // The leftmost pixel takes the highest bits: at 4 bits, x 0 is shifted by 4 and x 1 by 0. An
      // index too large for `bits` would spill into its neighbour, because the bits are joined
      // with OR.
      row[bit / 8] |= uint8_t(indices[size_t(y * kPictureWidth + x)] << (8 - bits - bit % 8));
    }
  }
  return data;
}

// Pixels of 16 or 32 bits, each the word that `word` gives for its colour.
Bytes PackWords(const RgbPicture& picture, int32_t bits, bool topDown,
                const std::function<uint32_t(const std::array<uint8_t, 3>&)>& word) {
  const size_t rowBytes = (kPictureWidth * bits + 31) / 32 * 4;
  Bytes data(rowBytes * kPictureHeight, 0);
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    const size_t row = rowBytes * static_cast<size_t>(StoredRow(y, topDown));
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      // With 16 or 32 bits a pixel starts on a whole byte, so the division loses nothing.
      Put(data, row + static_cast<size_t>(x * bits / 8), word(picture.At(x, y)), bits / 8);
    }
  }
  return data;
}

// RLE data of the given indices (RLE4: nibbles), every row made of runs and absolute stretches.
// Rows with y % 7 == 3 skip pixels 40..59 with a move, stored row 100 moves from x 300 to the
// same column of the next stored row, and the picture ends after stored row 220: the pixels
// passed over are index 0 in `indices`.
class RleWriter {
 public:
  // Only a reference to the indices is kept, so they must outlive the writer.
  RleWriter(const Indices& indices, bool four, bool topDown)
      : indices_(indices), four_(four), topDown_(topDown) {}

  // The rule is shared with RleKind, which sets the same pixels to index 0, so that the data and
  // the expected picture agree. Row 101 also has remainder 3 by 7, but it is decided before that
  // test, so its gap is the whole left part up to 300.
  static bool Skipped(int32_t x, int32_t storedRow) {
    if (storedRow > 220) return true;
    if (storedRow == 100) return x >= 300;
    if (storedRow == 101) return x < 300;
    return storedRow % 7 == 3 && x >= 40 && x < 60;
  }

  Bytes Write() {
    for (int32_t r = 0; r <= 220; ++r) {
      // The move out of row 100 keeps the column, so row 101 goes on at 300 instead of at the left
      // edge.
      int32_t x = r == 101 ? 300 : 0;
      while (x < kPictureWidth) {
        // This comes before the general skip because pixel 300 of row 100 counts as skipped too,
        // and would otherwise be passed in steps of 20 within the row.
        if (r == 100 && x == 300) {
          out_.insert(out_.end(), {0, 2, 0, 1});  // to (300, row 101)
          break;
        }
        // Stretch stops at the first skipped pixel, so x is exactly 40 here and one move of 20
        // columns crosses the gap.
        if (Skipped(x, r)) {
          out_.insert(out_.end(), {0, 2, 20, 0});
          x += 20;
          continue;
        }
        x = Stretch(r, x);
      }
      // An end of line after row 100 would put the column back to 0 and spoil the move that has
      // already reached row 101.
      if (r != 100) out_.insert(out_.end(), {0, 0});
    }
    // The end of the bitmap comes after row 220, so the last three stored rows never appear in the
    // data.
    out_.insert(out_.end(), {0, 1});
    return out_;
  }

 private:
  // Takes a stored row, not a picture row, and turns it back into the picture row by which the
  // indices are ordered.
  uint8_t At(int32_t x, int32_t r) const {
    return indices_[size_t((topDown_ ? r : kPictureHeight - 1 - r) * kPictureWidth + x)];
  }

  // One run or absolute stretch from x, up to the next skipped pixel; gives where it ended.
  int32_t Stretch(int32_t r, int32_t x) {
    // At most 255 pixels, because the count of a run or an absolute stretch is a single byte.
    int32_t end = x;
    while (end < kPictureWidth && !Skipped(end, r) && end - x < 255) ++end;
    int32_t same = x;
    while (same < end && At(same, r) == At(x, r)) ++same;
    // An absolute stretch needs at least three pixels: after a zero byte the counts 0, 1 and 2
    // mean end of line, end of bitmap and move. Shorter leftovers are therefore written as runs,
    // if need be of one pixel.
    if (same - x >= 3 || end - x < 3) {
      const int32_t n = std::max(1, std::min(same - x, end - x));
      const uint8_t v = At(x, r);
      // In RLE4 the value byte holds two indices used in turn; giving both the same one makes a
      // run of a single colour, so index 5 becomes 0x55.
      out_.insert(out_.end(), {uint8_t(n), four_ ? uint8_t(v << 4 | v) : v});
      return x + n;
    }
    // Absolute up to the next run of three.
    int32_t stop = x + 3;
    // Beginning at x + 3 keeps the stretch at the smallest allowed length, and stopping where
    // three equal pixels start leaves those to the next call, which writes them as a run.
    while (stop < end &&
           !(stop + 2 < end && At(stop, r) == At(stop + 1, r) && At(stop, r) == At(stop + 2, r))) {
      ++stop;
    }
    const int32_t n = stop - x;
    out_.insert(out_.end(), {0, uint8_t(n)});
    Bytes packed;
    for (int32_t i = 0; i < n; ++i) {
      if (!four_) {
        packed.push_back(At(x + i, r));
      } else if (i % 2 == 0) {
        // The first pixel of each pair goes into the high nibble, and the second is then joined
        // into the low nibble of the same byte.
        packed.push_back(uint8_t(At(x + i, r) << 4));
      } else {
        packed.back() |= At(x + i, r);
      }
    }
    // Absolute data is padded to an even number of bytes: five RLE4 pixels fill three bytes and
    // get a fourth of zero.
    if (packed.size() % 2 != 0) packed.push_back(0);
    out_.insert(out_.end(), packed.begin(), packed.end());
    return stop;
  }

  const Indices& indices_;
  bool four_;
  bool topDown_;
  Bytes out_;
};

// ---- Pictures and their expected pixels. ----

std::vector<RgbColour> MakeTable(int32_t colours) {
  std::vector<RgbColour> table;
  for (int32_t i = 0; i < colours; ++i) {
    // The values wrap at 256. Red alone already differs for all of 256 entries, since 37 is odd,
    // so a wrong index shows as a wrong colour.
    table.push_back({uint8_t(i * 37 + 11), uint8_t(255 - i * 13), uint8_t(i * i * 7 + 3)});
  }
  return table;
}

// Indices that make runs, stretches of noise and repeated tiles.
Indices MakeIndices(int32_t colours) {
  Indices indices(static_cast<size_t>(kPicturePixels));
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      // Columns 80 to 99 of every hundred are noise that makes absolute stretches; elsewhere the
      // index stays the same for six pixels, long enough for runs.
      const bool noisy = x % 100 >= 80;
      const int32_t v = noisy ? (x * 7 + y * 13 + x * y) : (x / 6 + y / 5);
      indices[size_t(y * kPictureWidth + x)] = uint8_t(v % colours);
    }
  }
  return indices;
}

// Gives the picture a correct reader should show. Each index must be below the table's size, as
// the lookup is unchecked.
RgbPicture Paint(const Indices& indices, const std::vector<RgbColour>& table) {
  RgbPicture picture;
  for (size_t i = 0; i < indices.size(); ++i) picture.pixels[i] = table[indices[i]];
  return picture;
}

// A colour picture whose channels cover every value.
RgbPicture Gradients() {
  RgbPicture picture;
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      // Red reaches 255 in the last column and green in the last row, while blue wraps around
      // several times.
      picture.At(x, y) = {uint8_t(x * 255 / 351), uint8_t(y * 255 / 223), uint8_t((x ^ y) * 3)};
    }
  }
  return picture;
}

// What a field of `width` bits shows as 8 bits: its bits repeated from the top.
uint8_t Widen(uint32_t field, int32_t width) {
  // Wider fields lose their low bits: ten bits of 0x3FF become 0xFF.
  if (width >= 8) return uint8_t(field >> (width - 8));
  uint32_t bits = 0;
  int32_t filled = 0;
  // Repeats the field until at least eight bits are there, then drops the surplus at the bottom:
  // the five bits 10000 become 1000010000, and the top eight are 10000100, or 132.
  for (; filled < 8; filled += width) bits = bits << width | field;
  return uint8_t(bits >> (filled - 8));
}

// A picture kept to `width` bits a channel, as a BMP of such fields shows it.
RgbPicture KeepBits(RgbPicture picture, std::array<int32_t, 3> widths) {
  for (auto& p : picture.pixels) {
    for (size_t c = 0; c < 3; ++c) {
      // At five bits a value of 200 is cut to 25 and comes back as 206, so the expected picture
      // carries the same loss as the file.
      p[c] = widths[c] >= 8 ? p[c] : Widen(p[c] >> (8 - widths[c]), widths[c]);
    }
  }
  return picture;
}

struct OwnKind {
  const char* name;
  // Builds the file and its expected pixels together, and only when the test calls it, not when
  // the table is set up.
  std::function<std::pair<Bytes, RgbPicture>()> make;
};

// The indices stay below `colours`, so the table needs at least that many entries for Paint.
std::pair<Bytes, RgbPicture> IndexedKind(BmpFile f, int32_t colours, int32_t tableEntries) {
  const Indices indices = MakeIndices(colours);
  f.table = MakeTable(tableEntries);
  // The count is stored only for a shortened table, such as 5 entries at 4 bits; a full table, or
  // a core header without the field, leaves it 0.
  f.coloursUsed = f.headerSize == 12 || tableEntries == (1 << f.bits) ? 0 : tableEntries;
  f.data = PackIndices(indices, f.bits, f.topDown);
  return {WriteBmp(f), Paint(indices, f.table)};
}

std::pair<Bytes, RgbPicture> RleKind(bool four, bool topDown) {
  const int32_t colours = four ? 16 : 200;
  Indices indices = MakeIndices(colours);
  // Pixels the data passes over come out as index 0, so they are cleared before the indices are
  // both encoded and painted. Skipped counts stored rows, hence the conversion.
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      if (RleWriter::Skipped(x, StoredRow(y, topDown))) indices[size_t(y * kPictureWidth + x)] = 0;
    }
  }
  BmpFile f;
  f.bits = four ? 4 : 8;
  f.compression = four ? 2 : 1;
  f.topDown = topDown;
  f.table = MakeTable(colours);
  f.coloursUsed = four ? 0 : colours;
  f.data = RleWriter(indices, four, topDown).Write();
  return {WriteBmp(f), Paint(indices, f.table)};
}

// The masks given here only steer the packing and the expected colours; a file that is to contain
// masks must have them in `f` already.
std::pair<Bytes, RgbPicture> MaskedKind(BmpFile f, std::array<uint32_t, 4> masks,
                                        uint32_t alphaOfEveryPixel) {
  std::array<int32_t, 3> widths{};
  // Counting bits gives the width of a field only because its mask is one unbroken group.
  for (size_t c = 0; c < 3; ++c) widths[c] = std::popcount(masks[c]);
  const RgbPicture shown = KeepBits(Gradients(), widths);
  f.data = PackWords(Gradients(), f.bits, f.topDown, [&](const std::array<uint8_t, 3>& rgb) {
    // The alpha bits are already in their place within the word, so the colours are simply joined
    // to them.
    uint32_t word = alphaOfEveryPixel;
    for (size_t c = 0; c < 3; ++c) {
      const int32_t shift = std::countr_zero(masks[c]);
      // Fits an 8-bit channel to its field: 200 becomes 25 in five bits and 800 in ten. For the
      // mask 0xF800 the 25 is then shifted by 11, giving 0xC800.
      const uint32_t field = widths[c] >= 8 ? uint32_t(rgb[c]) << (widths[c] - 8)
                                            : uint32_t(rgb[c]) >> (8 - widths[c]);
      word |= field << shift;
    }
    return word;
  });
  return {WriteBmp(f), shown};
}

// Fills in the header only; table, masks and pixel data are left to the caller.
BmpFile Header(uint32_t size, uint16_t bits, uint32_t compression = 0, bool topDown = false) {
  BmpFile f;
  f.headerSize = size;
  f.bits = bits;
  f.compression = compression;
  f.topDown = topDown;
  return f;
}

const OwnKind kOwnKinds[] = {
    {"Bits1Core", [] { return IndexedKind(Header(12, 1), 2, 2); }},
    {"Bits4FiveColours", [] { return IndexedKind(Header(40, 4), 5, 5); }},
    {"Bits4Core", [] { return IndexedKind(Header(12, 4), 16, 16); }},
    {"Bits8TopDown", [] { return IndexedKind(Header(40, 8, 0, true), 256, 256); }},
    {"Bits8Version5", [] { return IndexedKind(Header(124, 8), 100, 100); }},
    {"Rle4", [] { return RleKind(true, false); }},
    {"Rle8", [] { return RleKind(false, false); }},
    {"Rle8TopDown", [] { return RleKind(false, true); }},
    {"Bits16Rgb555",
     [] {
       // With compression 0 no masks are stored, so the reader has to assume the five-bit fields
       // by itself.
       return MaskedKind(Header(40, 16), {0x7C00, 0x3E0, 0x1F, 0}, 0);
     }},
    {"Bits16Rgb565FieldsTopDown",
     [] {
       BmpFile f = Header(40, 16, 3, true);
       // Compression 3 with a 40-byte header places three masks between the header and the pixels.
       f.masksAfterHeader = {0xF800, 0x7E0, 0x1F};
       return MaskedKind(f, {0xF800, 0x7E0, 0x1F, 0}, 0);
     }},
    {"Bits16Argb4444AlphaFields",
     [] {
       BmpFile f = Header(40, 16, 6);
       // Compression 6 adds a fourth mask for alpha. Every pixel has all its alpha bits set, so
       // the picture is opaque.
       f.masksAfterHeader = {0xF00, 0xF0, 0xF, 0xF000};
       return MaskedKind(f, {0xF00, 0xF0, 0xF, 0xF000}, 0xF000);
     }},
    {"Bits32Rgb",
     [] {
       return MaskedKind(Header(40, 32), {0xFF0000, 0xFF00, 0xFF, 0}, 0);
     }},
    {"Bits32TenBitFieldsVersion4",
     [] {
       BmpFile f = Header(108, 32, 3);
       // The 108-byte header has the masks inside it, so nothing is added after the header.
       f.headerMasks = {0x3FF00000, 0xFFC00, 0x3FF, 0};
       return MaskedKind(f, f.headerMasks, 0);
     }},
    {"Bits32BlueFirstFieldsTopDown",
     [] {
       BmpFile f = Header(56, 32, 3, true);
       // Red lies in the lowest byte here, the reverse of the usual order, so a reader that
       // ignored the masks would swap red and blue.
       f.headerMasks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000};
       return MaskedKind(f, f.headerMasks, 0xFF000000);
     }},
    {"Bits32AlphaAllZero",
     [] {
       BmpFile f = Header(124, 32, 3);
       f.headerMasks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
       // An alpha field that is zero in every pixel must count as unused, not as a fully
       // transparent picture: the plain colours are expected.
       return MaskedKind(f, f.headerMasks, 0);
     }},
    {"Bits24Core",
     [] {
       BmpFile f = Header(12, 24);
       f.data = test::EncodeBmp(Gradients());
       // Only the stored rows are kept; WriteBmp puts its own 12-byte header before them.
       f.data.erase(f.data.begin(), f.data.begin() + kClassicDataOffset);
       return std::pair{WriteBmp(f), Gradients()};
     }},
};

// GoogleTest finds this by its name and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const OwnKind& k, std::ostream* out) { *out << k.name; }

class OwnBmpKind : public testing::TestWithParam<OwnKind> {};

// Checks the reader twice: its decoded pixels directly in memory, then a whole conversion against
// that of a 24-bit file with the expected pixels.
TEST_P(OwnBmpKind, GivesThePixelsAndTheRunOfTheTrueColourBmp) {
  const auto [file, expected] = GetParam().make();
  Picture picture;
  const RunFailure failure = LoadPictureFromBytes(file.data(), file.size(), picture);
  ASSERT_FALSE(failure) << MessageOf(failure);
  int32_t wrong = 0;
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const size_t at = PixelOffset(picture, x, y);
      const auto& rgb = expected.At(x, y);
      // The decoded rows hold blue, green, red, so the bytes are picked in reverse to match the
      // expected order.
      const std::array<uint8_t, 3> got = {picture.rows[at + 2], picture.rows[at + 1],
                                          picture.rows[at]};
      // The counter moves only for pixels that differ, and just the first three are named, so a
      // wholly wrong picture does not flood the log.
      if (got != rgb && wrong++ < 3) ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels that differ";
  TempDir dir;
  WriteFileBytes(dir / "kind.bmp", file);
  WriteFileBytes(dir / "truecolour.bmp", test::EncodeBmp(expected));
  ExpectSameRuns(ConvertPicture(dir / "kind.bmp"), ConvertPicture(dir / "truecolour.bmp"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, OwnBmpKind, testing::ValuesIn(kOwnKinds), test::CaseName());

// ---- The kinds that ImageMagick writes, against its own 24-bit BMP of the same pixels. ----

struct MagickKind {
  const char* name;
  std::vector<std::string> arguments;  // what writes it, the last one the output prefix
  // These three are compared with the written file, so a `convert` that picks another kind of BMP
  // fails the test instead of quietly testing something else.
  uint32_t headerSize;
  uint16_t bits;
  uint32_t compression;
};

// The prefix decides the header: BMP2 gives 12 bytes, BMP3 40, and plain BMP 124.
const MagickKind kMagickKinds[] = {
    {"Mono", {"-monochrome", "BMP3:"}, 40, 1, 0},
    {"Palette4", {"-colors", "16", "-compress", "None", "BMP3:"}, 40, 4, 0},
    {"Palette8", {"-colors", "200", "-type", "Palette", "-compress", "None", "BMP3:"}, 40, 8, 0},
    {"Rle8", {"-colors", "200", "-type", "Palette", "-compress", "RLE", "BMP3:"}, 40, 8, 1},
    {"Rle8Version5", {"-colors", "16", "-compress", "RLE", "BMP:"}, 124, 8, 1},
    {"Core1", {"-monochrome", "BMP2:"}, 12, 1, 0},
    {"Core4", {"-colors", "16", "BMP2:"}, 12, 4, 0},
    {"Core8", {"-type", "Palette", "BMP2:"}, 12, 8, 0},
    {"Core24", {"BMP2:"}, 12, 24, 0},
    {"Rgb565", {"-define", "bmp:subtype=RGB565", "BMP:"}, 124, 16, 3},
    {"Rgb555", {"-define", "bmp:subtype=RGB555", "BMP:"}, 124, 16, 3},
    {"Argb32", {"-type", "TrueColorAlpha", "BMP:"}, 124, 32, 3},
    {"Rgb32", {"-alpha", "on", "-define", "bmp3:alpha=true", "BMP3:"}, 40, 32, 0},
    {"Version5", {"-type", "TrueColor", "BMP:"}, 124, 24, 0},
    {"Depth16", {"-depth", "16", "BMP3:"}, 40, 24, 0},
};

struct Source {
  const char* name;
  std::vector<std::string> arguments;
};

// The plasma has a fixed seed so that it does not change between runs.
const Source kSources[] = {
    {"Rose", {"rose:"}},
    {"Plasma", {"-seed", "3", "-size", "352x224", "plasma:fractal"}},
};

void PrintTo(const MagickKind& k, std::ostream* out) { *out << k.name; }
void PrintTo(const Source& s, std::ostream* out) { *out << s.name; }

// The counterpart of Put. It does not check the length, so callers make sure the bytes exist.
uint32_t Word(const Bytes& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(b[at + size_t(i)]) << (8 * i);
  return v;
}

class MagickBmpKind : public testing::TestWithParam<std::tuple<Source, MagickKind>> {};

TEST_P(MagickBmpKind, GivesTheRunOfItsTrueColourBmp) {
  if (!HaveImageMagick()) GTEST_SKIP() << test::kNoImageMagickReason;
  const auto& [source, kind] = GetParam();
  TempDir dir;
  const std::string picture = dir / "kind.bmp";
  const std::string reference = dir / "truecolour.bmp";
  std::vector<std::string> make = {"convert"};
  make.insert(make.end(), source.arguments.begin(), source.arguments.end());
  // The exclamation mark makes the resize ignore the proportions, so the small rose also becomes
  // exactly 352x224.
  make.insert(make.end(), {"-alpha", "off", "-resize", "352x224!"});
  // The last argument is left out here because it is a format prefix that must be joined to the
  // file name, as in "BMP3:" and the path.
  make.insert(make.end(), kind.arguments.begin(), kind.arguments.end() - 1);
  make.push_back(kind.arguments.back() + picture);
  ASSERT_EQ(RunTool(make), 0);
  // The reference is made from the file just written, not from the source, so colours lost to a
  // palette or to narrow fields are missing on both sides.
  ASSERT_EQ(RunTool({"convert", picture, "-type", "TrueColor", "BMP3:" + reference}), 0);
  const Bytes file = ReadFileBytes(picture);
  // Covers the header fields read below, the last of which ends before byte 34.
  ASSERT_GT(file.size(), 54u);
  const uint32_t headerSize = Word(file, 14, 4);
  EXPECT_EQ(headerSize, kind.headerSize);
  // The bit count is at 24 in the 12-byte header and at 28 in the longer ones.
  EXPECT_EQ(Word(file, headerSize == 12 ? 24 : 28, 2), kind.bits);
  // The 12-byte header has no compression field; bytes 30 to 33 would be table or pixels.
  if (headerSize != 12) {
    EXPECT_EQ(Word(file, 30, 4), kind.compression);
  }
  ExpectSameRuns(ConvertPicture(picture), ConvertPicture(reference));
}

INSTANTIATE_TEST_SUITE_P(Pictures, MagickBmpKind,
                         testing::Combine(testing::ValuesIn(kSources),
                                          testing::ValuesIn(kMagickKinds)),
                         [](const auto& info) {
                           // Joins the two names, as in RoseMono, because test names may not
                           // contain separators such as a slash.
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

// ---- Hostile headers: each its message, exit status 1, nothing written. ----

Bytes Patched(Bytes b, size_t at, uint32_t value, int bytes = 4) {
  // The file is passed by value, so the patch changes only this copy. The offsets used below are
  // 10 for the data offset, 14 for the header size, 30 for the compression and 46 for the colour
  // count.
  Put(b, at, value, bytes);
  return b;
}

Bytes TrueColour() { return test::EncodeBmp(Gradients()); }

// With 16 colours the table takes 64 bytes and the pixels start at 118; the cases below patch or
// cut such a file.
Bytes EightBits(uint32_t colours) {
  BmpFile f = Header(40, 8);
  f.table = MakeTable(int32_t(colours));
  f.coloursUsed = colours;
  f.data = PackIndices(MakeIndices(int32_t(colours)), 8, false);
  return WriteBmp(f);
}

// The data goes in unchecked, so each case can hold exactly one broken sequence behind a sound
// header and table of 16 colours.
Bytes Rle(Bytes data, uint16_t bits = 8) {
  BmpFile f = Header(40, bits, bits == 8 ? 1 : 2);
  f.table = MakeTable(16);
  f.coloursUsed = 16;
  f.data = std::move(data);
  return WriteBmp(f);
}

// All pixels are zero, since these cases are about the masks and not about colours.
Bytes Sixteen(std::vector<uint32_t> masks, uint32_t compression = 3) {
  BmpFile f = Header(40, 16, compression);
  f.masksAfterHeader = std::move(masks);
  f.data = Bytes(size_t(kPictureWidth * 2 * kPictureHeight), 0);
  return WriteBmp(f);
}

struct Hostile {
  const char* name;
  std::function<Bytes()> make;
  std::string message;  // after "Bad picture: "
};

constexpr const char* kNotBmp = "not a BMP file";
constexpr const char* kTable = "damaged colour table";
constexpr const char* kRle = "damaged RLE data";
constexpr const char* kFields = "damaged bit fields";
constexpr const char* kTruncated = "file ends inside the pixel data";

const Hostile kHostile[] = {
    {"DataOffset0", [] { return Patched(TrueColour(), 10, 0); }, kNotBmp},
    {"DataOffset14", [] { return Patched(TrueColour(), 10, 14); }, kNotBmp},
    {"DataOffset53", [] { return Patched(TrueColour(), 10, 53); }, kNotBmp},
    {"HeaderSize200", [] { return Patched(TrueColour(), 14, 200); }, kNotBmp},
    {"HeaderSizeAllOnes", [] { return Patched(TrueColour(), 14, 0xFFFFFFFF); }, kNotBmp},
    {"CoreHeaderSixteenBits",
     [] {
       BmpFile f = Header(12, 16);
       f.data = Bytes(size_t(kPictureWidth * 2 * kPictureHeight));
       return WriteBmp(f);
     },
     "16 bits per pixel, not 1, 4, 8, 16, 24 or 32"},
    {"ColourTableIntoThePixels", [] { return Patched(EightBits(16), 10, 54 + 40); }, kTable},
    {"ColourTablePastTheEnd",
     [] {
       Bytes b = EightBits(256);
       b.resize(600);
       return b;
     },
     kTable},
    {"MoreColoursThanTheDepth", [] { return Patched(EightBits(16), 46, 300); }, kTable},
    {"CoreTableOfNoColour",
     [] {
       BmpFile f = Header(12, 8);
       f.data = Bytes(size_t(kPictureWidth * kPictureHeight));
       return WriteBmp(f);
     },
     kTable},
    {"PixelPastTheTable",
     [] {
       Bytes b = EightBits(16);
       b[b.size() - 1] = 200;  // the last pixel of the top row
       return b;
     },
     "pixel of colour 200 in a table of 16 colours"},
    {"RleRunPastTheRow",
     [] {
       return Rle({200, 1, 200, 1, 0, 1});
     },
     kRle},
    {"RleAbsolutePastTheRow",
     [] {
       Bytes data(204, 3);
       data[0] = 250;
       data[1] = 1;
       data[2] = 0;
       data[3] = 200;
       data.insert(data.end(), {0, 1});
       return Rle(data);
     },
     kRle},
    {"RleMovePastThePicture",
     [] {
       return Rle({0, 2, 0, 225, 0, 1});
     },
     kRle},
    {"RleMovePastTheRow",
     [] {
       return Rle({0, 2, 255, 0, 0, 2, 255, 0, 0, 1});
     },
     kRle},
    {"RleLineEndsPastThePicture",
     [] {
       Bytes data;
       for (int i = 0; i < 225; ++i) data.insert(data.end(), {0, 0});
       data.insert(data.end(), {1, 1, 0, 1});
       return Rle(data);
     },
     kRle},
    {"RleFourRunPastTheRow",
     [] {
       return Rle({255, 0x12, 255, 0x12, 0, 1}, 4);
     },
     kRle},
    {"RleWithoutItsEnd",
     [] {
       return Rle({10, 1, 0, 0, 10, 2});
     },
     kTruncated},
    {"RleAbsoluteCutShort",
     [] {
       return Rle({0, 9, 1, 2, 3});
     },
     kTruncated},
    {"RleEightAtFourBits",
     [] {
       return Patched(Rle({0, 1}, 4), 30, 1);
     },
     "compressed"},
    {"JpegInsideBmp", [] { return Patched(TrueColour(), 30, 4); }, "compressed"},
    {"FieldsWithAGap",
     [] {
       return Sixteen({0xF0F0, 0x0F00, 0x000F});
     },
     kFields},
    {"FieldsThatOverlap",
     [] {
       return Sixteen({0xFC00, 0x07E0, 0x001F});
     },
     kFields},
    {"FieldOutsideThePixel",
     [] {
       return Sixteen({0x1F0000, 0x07E0, 0x001F});
     },
     kFields},
    {"EmptyRedField",
     [] {
       return Sixteen({0, 0x07E0, 0x001F});
     },
     kFields},
    {"FieldsMissingBeforeThePixels",
     [] {
       return Patched(Sixteen({0xF800, 0x07E0, 0x001F}), 10, 54);
     },
     kNotBmp},
    {"OneTranslucentPixel",
     [] {
       BmpFile f = Header(40, 32, 6);
       f.masksAfterHeader = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
       f.data = Bytes(size_t(kPictureWidth * 4 * kPictureHeight), 0xFF);
       f.data[4 * 1000 + 3] = 0x80;
       return WriteBmp(f);
     },
     "transparent pixels"},
};

void PrintTo(const Hostile& h, std::ostream* out) { *out << h.name; }

class HostileBmp : public testing::TestWithParam<Hostile> {};

TEST_P(HostileBmp, StopsWithItsMessageAndWritesNothing) {
  TempDir dir;
  WriteFileBytes(dir / "picture.bmp", GetParam().make());
  // The program runs inside the temporary directory, so a result written by mistake would appear
  // in the listing below.
  const test::BinaryRun run = RunPcebg({"picture.bmp"}, test::At(dir.path()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Lines(run.output),
            (std::vector<std::string>{"", "Bad picture: " + GetParam().message +
                                              " in module PCEBG    at address 0003:0001"}));
  EXPECT_EQ(run.errors, "pcebg: picture.bmp: " + GetParam().message + "\n");
  // The picture must be the only file left: neither results nor temporary files.
  EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::string>{"picture.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Headers, HostileBmp, testing::ValuesIn(kHostile), test::CaseName());

}  // namespace
}  // namespace pcebg
