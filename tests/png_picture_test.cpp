// Tests of PNG pictures: every kind of PNG gives the same results as the BMP of the same pixels,
// and damaged, wrong-sized or transparent ones are refused before any file is written.
#include "readers/png_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "readers/picture_file.h"
#include "test_support.h"

namespace pcebg {
namespace {

using test::BinaryRun;
using test::HaveImageMagick;
using test::Lines;
using test::ListDirectory;
using test::ReadFileBytes;
using test::RunPcebg;
using test::RunSettings;
using test::RunTool;
using test::TempDir;
using test::WriteFileBytes;

using Bytes = std::vector<uint8_t>;

// ---- A small PNG writer for exact test files: stored (uncompressed) deflate, no filtering. ----

constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A stored deflate block gives its length in 16 bits, so longer data has to be split.
constexpr size_t kStoredBlockLimit = 65535;
// The largest prime below 65536, as Adler-32 requires.
constexpr uint32_t kAdlerModulus = 65521;
// The CRC-32 polynomial with its bits reversed, to suit a loop that shifts right and takes the
// lowest bit first.
constexpr uint32_t kCrcPolynomial = 0xEDB88320u;
// Where the IHDR fields lie in a PNG file.
constexpr size_t kIhdrBitDepthAt = 24;
// The signature takes 8 bytes, the chunk's length and type 4 each, and width and height 4 each,
// which puts the bit depth at 24 and the colour type right after it.
constexpr size_t kIhdrColourTypeAt = 25;
// The compression and filter methods at 26 and 27 come between the colour type and this byte.
constexpr size_t kIhdrInterlaceAt = 28;

// The numbers are those of the PNG format, where 1 stands for a palette, 2 for colour and 4 for
// alpha: 6 is colour with alpha. The enumeration is unscoped so that its values convert to the
// header's bytes without a cast.
enum ColourType : uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

// PNG stores its numbers with the most significant byte first, so the shift runs from 24 down to
// 0.
void AppendWord32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Covers everything from `from` to the end of the buffer, so it has to run before the checksum
// itself is appended.
uint32_t Crc32(const Bytes& bytes, size_t from) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = from; i < bytes.size(); ++i) {
    crc ^= bytes[i];
    // 0 - (crc & 1) is either all ones or zero, so the polynomial is applied just when the bit
    // shifted out is 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kCrcPolynomial & (0u - (crc & 1u)));
  }
  return ~crc;
}

void AppendChunk(Bytes& out, const std::string& type, const Bytes& data) {
  AppendWord32(out, static_cast<uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so its start is noted after the
  // length is written.
  const size_t typeAt = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  AppendWord32(out, Crc32(out, typeAt));
}

Bytes StoredZlibStream(const Bytes& raw) {
  // The zlib header: deflate with a 32 KiB window. The two bytes read as one number, 30721, must
  // be a multiple of 31, and it is 31 * 991.
  Bytes out = {0x78, 0x01};
  size_t at = 0;
  // The body runs at least once, so empty data still gets the one final block that a valid stream
  // needs. The 236768 raw bytes of a full 8-bit RGB picture take four blocks: three of 65535 bytes
  // and one of 40163.
  do {
    const size_t length = std::min(kStoredBlockLimit, raw.size() - at);
    const bool last = at + length == raw.size();
    // Bit 0 marks the final block and the two bits above it, both zero, say "stored". A whole byte
    // can be written because a stored block is padded to a byte boundary and ends on one.
    out.push_back(last ? 1 : 0);
    // The length and then its complement go low byte first, unlike the numbers of the PNG chunks
    // around them. A decoder rejects the block if the two do not match.
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(~length));
    out.push_back(static_cast<uint8_t>(~length >> 8));
    out.insert(out.end(), raw.begin() + static_cast<ptrdiff_t>(at),
               raw.begin() + static_cast<ptrdiff_t>(at + length));
    at += length;
  } while (at < raw.size());
  // Adler-32 is taken over the raw bytes, not over the blocks. The sums start at 1 and 0: the
  // single byte 120 makes both 121, giving 0x00790079. Reducing at each step keeps them far from
  // overflow.
  uint32_t a = 1;
  uint32_t b = 0;
  for (const uint8_t byte : raw) {
    a = (a + byte) % kAdlerModulus;
    b = (b + a) % kAdlerModulus;
  }
  AppendWord32(out, (b << 16) | a);
  return out;
}

// The header fields and the rows are independent, and nothing checks that they agree. The refusal
// tests rely on this to write a header that promises more than the data holds.
struct PngFile {
  uint32_t width = kPictureWidth;
  uint32_t height = kPictureHeight;
  uint8_t bitDepth = 8;
  uint8_t colourType = kRgb;
  std::vector<Bytes> rows;  // each row's packed samples, without its filter byte
  std::vector<std::pair<std::string, Bytes>> chunksBeforeData;  // PLTE, tRNS, tEXt, ...
};

Bytes EncodePng(const PngFile& png) {
  Bytes out(kPngSignature.begin(), kPngSignature.end());
  Bytes header;
  AppendWord32(header, png.width);
  AppendWord32(header, png.height);
  // The three zeros are the compression, filter and interlace methods. This writer cannot
  // interlace, so the interlaced kinds are tested with files from ImageMagick.
  header.insert(header.end(), {png.bitDepth, png.colourType, 0, 0, 0});
  AppendChunk(out, "IHDR", header);
  // The chunks keep the order of the list, which matters for PLTE and tRNS: the format wants the
  // palette first.
  for (const auto& [type, data] : png.chunksBeforeData) AppendChunk(out, type, data);
  Bytes raw;
  for (const Bytes& row : png.rows) {
    raw.push_back(0);  // filter type None
    raw.insert(raw.end(), row.begin(), row.end());
  }
  // All the image data goes into one IDAT chunk, so a test can find and damage it at a fixed
  // distance from its type.
  AppendChunk(out, "IDAT", StoredZlibStream(raw));
  AppendChunk(out, "IEND", {});
  return out;
}

// Packs samples of `depth` bits (1 to 16) into PNG row bytes, most significant first.
Bytes PackSamples(const std::vector<uint16_t>& samples, uint8_t depth) {
  Bytes out;
  if (depth == 16) {
    for (const uint16_t s : samples) out.insert(out.end(), {uint8_t(s >> 8), uint8_t(s & 0xFF)});
    return out;
  }
  // Below 16 bits the depth must be 1, 2, 4 or 8, because a byte is written out only when exactly
  // 8 bits are in use. Each sample must fit its depth, or it would spill into the one before. At
  // depth 2 the samples 0, 1, 2, 3 become 0x1B.
  uint32_t bits = 0;
  int used = 0;
  for (const uint16_t s : samples) {
    bits = (bits << depth) | s;
    used += depth;
    if (used == 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      used = 0;
    }
  }
  // Left-over bits move to the top of the last byte, with zeros below. A row of 352 pixels fills
  // whole bytes even at depth 1, where it takes 44.
  if (used > 0) out.push_back(static_cast<uint8_t>(bits << (8 - used)));
  return out;
}

// A picture whose every row is made of the samples that `samplesOfPixel` gives each pixel.
PngFile MakePng(uint8_t colourType, uint8_t bitDepth,
                const std::function<std::vector<uint16_t>(int32_t, int32_t)>& samplesOfPixel) {
  PngFile png;
  png.colourType = colourType;
  png.bitDepth = bitDepth;
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    std::vector<uint16_t> samples;
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const auto pixel = samplesOfPixel(x, y);
      samples.insert(samples.end(), pixel.begin(), pixel.end());
    }
    // Rows are packed one at a time because each PNG row starts on a new byte.
    png.rows.push_back(PackSamples(samples, bitDepth));
  }
  return png;
}

// The sound picture that many refusal cases start from: each spoils one thing in it, so a refusal
// can be traced to that one thing. y needs no modulo, as it stays below 224.
PngFile OpaqueRgbPng() {
  return MakePng(kRgb, 8, [](int32_t x, int32_t y) {
    return std::vector<uint16_t>{uint16_t(x % 256), uint16_t(y), uint16_t((x + y) % 256)};
  });
}

// ---- What the tests need from outside. ----

#ifdef PCEBG_HAVE_PNG
constexpr bool kHavePng = true;
#else
// A constant and not a conditional block, so the tests that need the library are still compiled
// without it and report themselves as skipped.
constexpr bool kHavePng = false;
#endif
constexpr const char* kNoPngReason = "PNG support not built (install libspng-dev and rebuild)";
constexpr const char* kNoConvertReason = "ImageMagick's convert is missing";

// ---- The 16-bit reduction. ----

TEST(RoundSampleToEightBits, GivesTheNearestEightBitLevel) {
  // 65535 / 255 = 257 exactly, so the nearest level of v is v / 257 rounded; 257 is odd, so
  // there are no ties.
  for (uint32_t v = 0; v <= kMaxSample16; ++v) {
    // The division rounds to nearest by adding half of 257 first: 128 gives 256 / 257 = 0 and 129
    // gives 257 / 257 = 1. The counter has 32 bits because a 16-bit one would wrap to 0 after
    // 65535 and the loop would not end.
    ASSERT_EQ(RoundSampleToEightBits(static_cast<uint16_t>(v)), (v + 128) / 257) << "sample " << v;
  }
  // These are evaluated by the compiler, so they also require the function to stay constexpr. They
  // pin both ends of the range and the first step from 0 to 1.
  static_assert(RoundSampleToEightBits(0) == 0);
  static_assert(RoundSampleToEightBits(128) == 0);
  static_assert(RoundSampleToEightBits(129) == 1);
  static_assert(RoundSampleToEightBits(65535) == 255);
}

// ---- Decoding in memory: exact files of each kind, exact pixels expected. ----

struct DecodeCase {
  const char* name;
  // A function and not a finished file, so the picture is built only when its test runs and not
  // while the table is set up.
  std::function<PngFile()> make;
  // Has to be kept in step with `make`: it works out the pixel from the same formula, without
  // looking at the file.
  std::function<std::array<uint8_t, 3>(int32_t, int32_t)> expectedRgb;
};

uint16_t Wide(int32_t x, int32_t y, int32_t salt) {
  // The factors spread the samples over nearly all 16 bits: 351 * 186 = 65286 along a row and 223
  // * 293 = 65339 down a column. The salt sets the channels apart, so that swapped channels show
  // up as wrong pixels.
  return static_cast<uint16_t>((x * 186 + y * 293 + salt * 7919) % 65536);
}

std::array<uint8_t, 3> Nearest(uint16_t r, uint16_t g, uint16_t b) {
  // The samples are promoted to int before 128 is added, so 65535 does not wrap: 65663 / 257 =
  // 255.
  return {uint8_t((r + 128) / 257), uint8_t((g + 128) / 257), uint8_t((b + 128) / 257)};
}

PngFile PalettePng() {
  PngFile png = MakePng(kPalette, 4, [](int32_t x, int32_t y) {
    return std::vector<uint16_t>{uint16_t((x + y) % 16)};
  });
  Bytes palette;
  for (int i = 0; i < 16; ++i)
    palette.insert(palette.end(), {uint8_t(i * 16), uint8_t(255 - i), 7});
  // The tRNS chunk gives each of the 16 entries the alpha 255. Its presence alone must not get the
  // picture refused as transparent.
  png.chunksBeforeData = {{"PLTE", palette}, {"tRNS", Bytes(16, 255)}};
  return png;
}

const DecodeCase kDecodeCases[] = {
    {"Rgb16",
     [] {
       return MakePng(kRgb, 16, [](int32_t x, int32_t y) {
         return std::vector<uint16_t>{Wide(x, y, 0), Wide(x, y, 1), Wide(x, y, 2)};
       });
     },
     [](int32_t x, int32_t y) { return Nearest(Wide(x, y, 0), Wide(x, y, 1), Wide(x, y, 2)); }},
    {"GreyAlpha16",
     [] {
       return MakePng(kGreyAlpha, 16, [](int32_t x, int32_t y) {
         return std::vector<uint16_t>{Wide(x, y, 3), 65535};
       });
     },
     [](int32_t x, int32_t y) { return Nearest(Wide(x, y, 3), Wide(x, y, 3), Wide(x, y, 3)); }},
    {"Grey2",
     [] {
       return MakePng(kGrey, 2, [](int32_t x, int32_t y) {
         return std::vector<uint16_t>{uint16_t((x + y) % 4)};
       });
     },
     [](int32_t x, int32_t y) {
       // The factor is 255 / 3, so the levels 0, 1, 2, 3 become 0, 85, 170, 255.
       const auto level = static_cast<uint8_t>((x + y) % 4 * 85);  // 2-bit levels spread to 255
       return std::array<uint8_t, 3>{level, level, level};
     }},
    {"Palette4WithOpaqueTrns", PalettePng,
     [](int32_t x, int32_t y) {
       const int32_t i = (x + y) % 16;
       return std::array<uint8_t, 3>{uint8_t(i * 16), uint8_t(255 - i), 7};
     }},
};

// GoogleTest finds this by the argument's type and prints the name in place of the bytes of the
// structure.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class DecodePng : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePng, FillsTopDownRowsOfBlueGreenRed) {
  if (!kHavePng) GTEST_SKIP() << kNoPngReason;
  const Bytes file = EncodePng(GetParam().make());
  Picture picture;
  const RunFailure failure = DecodePngPicture(file.data(), file.size(), picture);
  ASSERT_FALSE(failure) << MessageOf(failure);
  // Checked with ASSERT before any pixel is read, since the loop below indexes the rows without
  // testing bounds.
  ASSERT_EQ(picture.rows.size(), static_cast<size_t>(kPixelDataBytes));
  EXPECT_TRUE(picture.topDown);
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const auto rgb = GetParam().expectedRgb(x, y);
      const size_t at = PixelOffset(picture, x, y);
      const std::array<uint8_t, 3> bgr = {picture.rows[at], picture.rows[at + 1],
                                          picture.rows[at + 2]};
      // ASSERT stops at the first wrong pixel; a channel mix-up would otherwise report up to 78848
      // failures.
      ASSERT_EQ(bgr, (std::array<uint8_t, 3>{rgb[2], rgb[1], rgb[0]}))
          << "pixel " << x << ", " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DecodePng, testing::ValuesIn(kDecodeCases), test::CaseName());

// ---- Refused pictures, through the real binary. ----

struct RefusalCase {
  const char* name;
  std::function<Bytes()> make;
  const char* message;  // the text after "Bad picture: "
};

// Returns the place of the type's first letter: the chunk's length lies in the 4 bytes before it
// and the data starts 4 bytes after it. It is a plain byte search that takes the first match, and
// gives the file's size when there is none, which must not be used as an index.
size_t FindChunk(const Bytes& file, const std::string& type) {
  for (size_t at = kPngSignature.size(); at + 8 <= file.size(); ++at) {
    if (std::equal(type.begin(), type.end(), file.begin() + static_cast<ptrdiff_t>(at))) return at;
  }
  return file.size();
}

Bytes WithTextChunk(size_t textBytes) {
  PngFile png = OpaqueRgbPng();
  // The keyword and the zero byte that ends it come on top of `textBytes`, so the chunk's data is
  // 8 bytes longer than asked.
  Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  text.resize(text.size() + textBytes, 'x');
  png.chunksBeforeData = {{"tEXt", text}};
  return EncodePng(png);
}

PngFile OnePixelDiffers(uint8_t colourType, uint8_t depth, std::vector<uint16_t> usual,
                        std::vector<uint16_t> odd) {
  // The one odd pixel lies well inside the picture, so a check that looked only at the first
  // pixels or at the edges would miss it.
  return MakePng(colourType, depth,
                 [=](int32_t x, int32_t y) { return x == 100 && y == 50 ? odd : usual; });
}

constexpr const char* kDamaged = "damaged PNG";
constexpr const char* kTransparent = "transparent pixels";

// The cases cover three sorts of refusal: a broken file, a wrong size, and pixels that are not
// opaque.
const RefusalCase kRefusalCases[] = {
    {"Truncated",
     [] {
       Bytes f = EncodePng(OpaqueRgbPng());
       f.resize(f.size() / 2);
       return f;
     },
     kDamaged},
    {"WithoutIend",
     [] {
       Bytes f = EncodePng(OpaqueRgbPng());
       // An empty chunk is 12 bytes long: length, type and checksum, 4 each. This takes off the
       // whole of IEND and leaves the image data complete.
       f.erase(f.end() - 12, f.end());
       return f;
     },
     kDamaged},
    // libspng reads IEND's length and type and stops: the checksum after them must be there too.
    {"CutInsideIendByOne",
     [] {
       Bytes f = EncodePng(OpaqueRgbPng());
       f.pop_back();
       return f;
     },
     kDamaged},
    {"CutInsideIendByFour",
     [] {
       Bytes f = EncodePng(OpaqueRgbPng());
       f.erase(f.end() - 4, f.end());
       return f;
     },
     kDamaged},
    {"BadImageDataCrc",
     [] {
       Bytes f = EncodePng(OpaqueRgbPng());
       // The first 4 of the 100 bytes pass the type, so the flipped bit falls within the data and
       // the chunk's stored checksum no longer fits.
       f[FindChunk(f, "IDAT") + 100] ^= 1;
       return f;
     },
     kDamaged},
    {"BadTextCrc",
     [] {
       Bytes f = WithTextChunk(4);
       f[FindChunk(f, "IDAT") - 5] ^= 1;  // the last byte of the tEXt chunk's CRC
       return f;
     },
     kDamaged},
    {"SignatureAlone", [] { return Bytes(kPngSignature.begin(), kPngSignature.end()); }, kDamaged},
    {"ZeroBytesAfterSignature",
     [] {
       Bytes f(kPngSignature.size() + 1024, 0);
       std::copy(kPngSignature.begin(), kPngSignature.end(), f.begin());
       return f;
     },
     kDamaged},
    {"TooFewRows",
     [] {
       PngFile png = OpaqueRgbPng();
       // Each chunk and its checksum are valid here, but the header still promises 224 rows. The
       // fault shows only when the image data runs out.
       png.rows.resize(100);
       return EncodePng(png);
     },
     kDamaged},
    {"UnknownCriticalChunk",
     [] {
       PngFile png = OpaqueRgbPng();
       // A capital first letter marks a chunk as critical, so a decoder that does not know it must
       // give up. The private chunk "prVt" in the limit tests starts with a small letter and may
       // be skipped.
       png.chunksBeforeData = {{"ABCD", {1, 2, 3}}};
       return EncodePng(png);
     },
     kDamaged},
    {"HugeTextChunk", [] { return WithTextChunk(size_t{8} << 20); }, kDamaged},
    {"TooWide",
     [] {
       PngFile png = OpaqueRgbPng();
       // The rows still hold 352 pixels, so the data does not fit the header either. The expected
       // message is the one about the size, which therefore has to be judged before the rows are
       // decoded.
       png.width = 353;
       return EncodePng(png);
     },
     "353 x 224 pixels, not 352 x 224 (--quality takes any multiple of 8 up to 1024 x 512)"},
    {"TooFewLines",
     [] {
       PngFile png = OpaqueRgbPng();
       png.height = 1;
       png.rows.resize(1);
       return EncodePng(png);
     },
     "352 x 1 pixels, not 352 x 224 (--quality takes any multiple of 8 up to 1024 x 512)"},
    {"OneClearRgbaPixel",
     [] {
       return EncodePng(OnePixelDiffers(kRgba, 8, {10, 20, 30, 255}, {10, 20, 30, 0}));
     },
     kTransparent},
    {"OneNearlyOpaque16BitPixel",
     [] {
       // An alpha of 65534 rounds to 255 in 8 bits: (65534 + 128) / 257 = 255. The test for
       // opacity must look at the full 16 bits to catch it.
       return EncodePng(
           OnePixelDiffers(kRgba, 16, {1000, 2000, 3000, 65535}, {1000, 2000, 3000, 65534}));
     },
     kTransparent},
    {"OneGreyPixelOfTheTrnsLevel",
     [] {
       PngFile png = OnePixelDiffers(kGrey, 1, {1}, {0});
       // For grey pictures tRNS holds one 16-bit level that counts as clear, here 0. Only the odd
       // pixel has that level.
       png.chunksBeforeData = {{"tRNS", {0, 0}}};
       return EncodePng(png);
     },
     kTransparent},
    {"OnePaletteEntryNotOpaque",
     [] {
       PngFile png = OnePixelDiffers(kPalette, 8, {0}, {1});
       // There is one alpha byte for each palette entry. Entry 1, used by a single pixel, is 254
       // and so just short of opaque.
       png.chunksBeforeData = {{"PLTE", {1, 2, 3, 4, 5, 6}}, {"tRNS", {255, 254}}};
       return EncodePng(png);
     },
     kTransparent},
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusedPng : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedPng, StopsWithItsMessageAndLeavesOnlyThePicture) {
  if (!kHavePng) GTEST_SKIP() << kNoPngReason;
  TempDir dir;
  WriteFileBytes(dir / "picture.png", GetParam().make());
  RunSettings settings;
  settings.directory = dir.path();
  const BinaryRun run = RunPcebg({"picture.png"}, settings);
  EXPECT_EQ(run.status, 1);
  const std::string report = std::string("Bad picture: ") + GetParam().message +
                             " in module PCEBG    at address 0003:0001";
  // The report is looked for among all the lines of standard output, as others may come with it,
  // while standard error must hold its one line and nothing else.
  const auto lines = Lines(run.output);
  EXPECT_NE(std::find(lines.begin(), lines.end(), report), lines.end()) << run.output;
  EXPECT_EQ(run.errors, "pcebg: picture.png: " + std::string(GetParam().message) + "\n");
  // The picture must be the only file left, so a refused run may not leave even an empty or
  // partial result behind.
  EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::string>{"picture.png"});
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedPng, testing::ValuesIn(kRefusalCases), test::CaseName());

// ---- Palette PNGs keep their palette and indices, for --indexed. ----

TEST(PalettePng, KeepsItsPaletteAndIndices) {
  if (!kHavePng) GTEST_SKIP() << kNoPngReason;
  const Bytes file = EncodePng(PalettePng());
  Picture picture;
  const RunFailure failure = LoadPictureFromBytes(file.data(), file.size(), picture);
  ASSERT_FALSE(failure) << MessageOf(failure);
  // The count is asserted before the entries are compared, so a palette that was not kept ends the
  // test at once.
  ASSERT_EQ(picture.paletteColours, 16);
  for (int32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(picture.palette[size_t(i)], (RgbColour{uint8_t(i * 16), uint8_t(255 - i), 7}));
  }
  ASSERT_EQ(picture.indices.size(), size_t{kPicturePixels});
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      ASSERT_EQ(picture.indices[size_t(y * kPictureWidth + x)], (x + y) % 16) << x << ", " << y;
    }
  }
}

// 256 entries, each 8 x 8 cell drawn in one palette of 16.
PngFile SixteenPalettePng(std::vector<RgbColour>& table) {
  PngFile png = MakePng(kPalette, 8, [](int32_t x, int32_t y) {
    const int32_t palette = (x / 8 + 3 * (y / 8)) % 16;
    // The cell chooses the upper four bits of the index and the pixel the lower four. At x = 8, y
    // = 8 the palette is (1 + 3) % 16 = 4 and the colour (64 + 2) % 16 = 2, which gives index 66.
    return std::vector<uint16_t>{uint16_t(16 * palette + (x * y + x / 3) % 16)};
  });
  Bytes plte;
  for (int32_t i = 0; i < 256; ++i) {
    // Blue wraps past 255, so entry 52 has 260 - 256 = 4, but red equals the index and keeps all
    // 256 entries distinct. The entries are appended, so the caller must pass an empty table.
    table.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 5)});
    plte.insert(plte.end(), table.back().begin(), table.back().end());
  }
  png.chunksBeforeData = {{"PLTE", plte}};
  return png;
}

TEST(PalettePng, IndexedRunIsThatOfTheIndexedBmp) {
  if (!kHavePng) GTEST_SKIP() << kNoPngReason;
  std::vector<RgbColour> table;
  const PngFile png = SixteenPalettePng(table);
  Picture picture;
  const Bytes file = EncodePng(png);
  ASSERT_FALSE(LoadPictureFromBytes(file.data(), file.size(), picture));
  TempDir dir;
  WriteFileBytes(dir / "art.png", file);
  // The BMP takes its indices from the decoded PNG and its colours from the generator's table, so
  // the two runs agree only if the PNG's own palette was read correctly.
  WriteFileBytes(dir / "art.bmp", test::EncodeIndexedBmp(picture.indices, table));
  test::ExpectSameRuns(test::ConvertPicture(dir / "art.png", {"--indexed"}),
                       test::ConvertPicture(dir / "art.bmp", {"--indexed"}));
}

TEST(PalettePng, PixelPastThePaletteIsRefused) {
  if (!kHavePng) GTEST_SKIP() << kNoPngReason;
  // The odd pixel names entry 5, but the 6 bytes of PLTE below make a table of two colours, where
  // 0 and 1 are the valid indices.
  PngFile png = OnePixelDiffers(kPalette, 8, {0}, {5});
  png.chunksBeforeData = {{"PLTE", {1, 2, 3, 4, 5, 6}}};
  const Bytes file = EncodePng(png);
  Picture picture;
  EXPECT_EQ(MessageOf(LoadPictureFromBytes(file.data(), file.size(), picture)),
            "Bad picture: pixel of colour 5 in a table of 2 colours");
}

// The limits that keep a hostile PNG from taking much memory, at their edges, as the manual page
// states them: inflated text up to 512 KiB, an inflated colour profile up to 1 MiB, the chunks
// the decoder keeps up to 4 MiB together, and other chunks of any size.
struct LimitCase {
  const char* name;
  std::string type;
  size_t inflated;  // bytes of text or profile, stored compressed; 0 for a chunk stored as is
  size_t stored;    // bytes of a chunk stored as is
  bool accepted;
};

// The limits on inflated data are tried at the last size accepted and one byte above it. The 8 MiB
// private chunk is twice the size of the text that is refused, which shows that the limit does not
// hold for chunks that are not kept.
const LimitCase kLimitCases[] = {
    {"CompressedTextAtItsLimit", "zTXt", size_t{512} << 10, 0, true},
    {"CompressedTextOverItsLimit", "zTXt", (size_t{512} << 10) + 1, 0, false},
    {"ColourProfileAtItsLimit", "iCCP", size_t{1} << 20, 0, true},
    {"ColourProfileOverItsLimit", "iCCP", (size_t{1} << 20) + 1, 0, false},
    {"TextOfTwoMebibytes", "tEXt", 0, size_t{2} << 20, true},
    {"TextOverTheCacheOfFourMebibytes", "tEXt", 0, size_t{4} << 20, false},
    {"PrivateChunkOfEightMebibytes", "prVt", 0, size_t{8} << 20, true},
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class PngLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(PngLimits, AreThoseTheManualPageStates) {
  if (!kHavePng) GTEST_SKIP() << kNoPngReason;
  const LimitCase& limit = GetParam();
  // A keyword of one letter and its closing zero, the start that zTXt, iCCP and tEXt have in
  // common.
  Bytes data = {'k', 0};
  if (limit.inflated > 0) {
    data.push_back(0);  // compression method: deflate
    // The stored blocks do not shrink the text: 524288 bytes take nine blocks and 524339 bytes in
    // all. The chunk stays far below 4 MiB, so the limit it meets is the one on inflated size.
    const Bytes stream = StoredZlibStream(Bytes(limit.inflated, 'x'));
    data.insert(data.end(), stream.begin(), stream.end());
  } else {
    // This sets the total length, with the keyword and its zero included, so the chunk's data is
    // exactly `stored` bytes.
    data.resize(limit.stored, 'x');
  }
  PngFile png = OpaqueRgbPng();
  png.chunksBeforeData = {{limit.type, data}};
  TempDir dir;
  WriteFileBytes(dir / "picture.png", EncodePng(png));
  RunSettings settings;
  settings.directory = dir.path();
  const BinaryRun run = RunPcebg({"picture.png"}, settings);
  if (limit.accepted) {
    EXPECT_EQ(run.status, 0) << run.output;
  } else {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Lines(run.output).back(),
              "Bad picture: damaged PNG in module PCEBG    at address 0003:0001");
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, PngLimits, testing::ValuesIn(kLimitCases), test::CaseName());

// Only a build without a PNG library has this case; a build with one tests the decoder instead.
#ifndef PCEBG_HAVE_PNG
TEST(PngWithoutLibrary, IsRefusedAsNotBuilt) {
  // The writer above needs no PNG library, so a sound file can be offered to a build that cannot
  // read one.
  const Bytes file = EncodePng(OpaqueRgbPng());
  Picture picture;
  EXPECT_EQ(MessageOf(DecodePngPicture(file.data(), file.size(), picture)),
            "Bad picture: PNG support not built");
}
#endif

// ---- Real pictures from ImageMagick: each PNG kind against the BMP of the same pixels. ----

struct Source {
  const char* name;
  std::vector<std::string> arguments;  // what makes the picture before it is resized
};

struct PngKind {
  const char* name;
  // The prefix names ImageMagick's output format and is joined to the file's path, as in "PNG24:"
  // followed by the path. It must therefore stay last.
  std::vector<std::string> arguments;  // what writes it, the last one the output prefix
  // This and the next two fields are what the written file's header must show, not options passed
  // to ImageMagick.
  uint8_t colourType;
  uint8_t bitDepth;
  bool interlaced;
};

// "rose:" and "logo:" are pictures built into ImageMagick, so no picture files are needed. The
// seed makes the plasma the same in each run.
const Source kSources[] = {
    {"Rose", {"rose:"}},
    {"Logo", {"logo:"}},
    {"Plasma", {"-seed", "7", "-size", "352x224", "plasma:fractal"}},
    {"Gradient", {"-size", "352x224", "gradient:navy-orange"}},
};

// Grey files are written without ImageMagick's extra chunks: it refuses to write a grey PNG
// whose background colour chunk is not grey.
const PngKind kKinds[] = {
    {"Rgb", {"PNG24:"}, kRgb, 8, false},
    {"RgbaOpaque", {"-alpha", "opaque", "PNG32:"}, kRgba, 8, false},
    {"Palette", {"-colors", "200", "PNG8:"}, kPalette, 8, false},
    {"Palette4", {"-colors", "16", "-define", "png:bit-depth=4", "PNG8:"}, kPalette, 4, false},
    {"Rgb16", {"-depth", "16", "PNG48:"}, kRgb, 16, false},
    {"Rgba16", {"-alpha", "opaque", "-depth", "16", "PNG64:"}, kRgba, 16, false},
    {"RgbInterlaced", {"-interlace", "PNG", "PNG24:"}, kRgb, 8, true},
    {"Rgb16Interlaced", {"-interlace", "PNG", "-depth", "16", "PNG48:"}, kRgb, 16, true},
    {"PaletteInterlaced", {"-interlace", "PNG", "-colors", "200", "PNG8:"}, kPalette, 8, true},
    {"Grey",
     {"-colorspace", "Gray", "-depth", "8", "-strip", "-define", "png:color-type=0", "PNG:"},
     kGrey,
     8,
     false},
    {"Grey16",
     {"-colorspace", "Gray", "-depth", "16", "-strip", "-define", "png:color-type=0", "PNG:"},
     kGrey,
     16,
     false},
    {"Grey4",
     {"-colorspace", "Gray", "-depth", "4", "-strip", "-define", "png:color-type=0", "-define",
      "png:bit-depth=4", "PNG:"},
     kGrey,
     4,
     false},
    {"Grey1",
     {"-colorspace", "Gray", "-threshold", "50%", "-strip", "-define", "png:color-type=0",
      "-define", "png:bit-depth=1", "PNG:"},
     kGrey,
     1,
     false},
    {"GreyAlpha",
     {"-colorspace", "Gray", "-alpha", "opaque", "-depth", "8", "-strip", "-define",
      "png:color-type=4", "PNG:"},
     kGreyAlpha,
     8,
     false},
    {"GreyAlpha16Interlaced",
     {"-colorspace", "Gray", "-alpha", "opaque", "-depth", "16", "-interlace", "PNG", "-strip",
      "-define", "png:color-type=4", "PNG:"},
     kGreyAlpha,
     16,
     true},
};

void PrintTo(const Source& s, std::ostream* out) { *out << s.name; }
void PrintTo(const PngKind& k, std::ostream* out) { *out << k.name; }

class RealPng : public testing::TestWithParam<std::tuple<Source, PngKind>> {};

TEST_P(RealPng, GivesTheResultsOfTheBmpOfTheSamePixels) {
  if (!kHavePng) GTEST_SKIP() << kNoPngReason;
  if (!HaveImageMagick()) GTEST_SKIP() << kNoConvertReason;
  const auto& [source, kind] = GetParam();
  TempDir dir;
  const std::string png = dir / "picture.png";
  const std::string bmp = dir / "picture.bmp";
  std::vector<std::string> make = {"convert"};
  // ImageMagick applies its arguments in order: the source must come first, then the steps that
  // bring it to an opaque 352 x 224, then the options of the kind.
  make.insert(make.end(), source.arguments.begin(), source.arguments.end());
  // Some of ImageMagick's generators leave an alpha channel that is not opaque; it goes.
  make.insert(make.end(), {"-alpha", "off", "-resize", "352x224!"});
  make.insert(make.end(), kind.arguments.begin(), kind.arguments.end() - 1);
  make.push_back(kind.arguments.back() + png);
  ASSERT_EQ(RunTool(make), 0);
  // The BMP is made from the PNG: ImageMagick rounds its own pixels to 8 bits differently for
  // each writer (and PNG8 reduces the colours), so only the PNG's pixels are the same pixels.
  ASSERT_EQ(RunTool({"convert", png, "-type", "truecolor", "BMP3:" + bmp}), 0);

  const Bytes file = ReadFileBytes(png);
  // Guards the three reads below, of which the interlace byte at 28 is the furthest.
  ASSERT_GT(file.size(), kIhdrInterlaceAt);
  // ImageMagick may choose another colour type or depth than the options suggest. Without these
  // checks the case could pass while testing a different kind of PNG from the one in its name.
  EXPECT_EQ(file[kIhdrColourTypeAt], kind.colourType);
  EXPECT_EQ(file[kIhdrBitDepthAt], kind.bitDepth);
  EXPECT_EQ(file[kIhdrInterlaceAt], kind.interlaced ? 1 : 0);

  test::ExpectSameRuns(test::ConvertPicture(png), test::ConvertPicture(bmp));
}

INSTANTIATE_TEST_SUITE_P(Pictures, RealPng,
                         testing::Combine(testing::ValuesIn(kSources), testing::ValuesIn(kKinds)),
                         [](const auto& info) {
                           // Joins the two names, as in "RoseRgb16". GoogleTest needs the names to
                           // be unique and made of letters, digits and underscores.
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace pcebg
