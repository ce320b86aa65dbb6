// Tests of JPEG pictures: baseline, progressive, grey and arithmetic-coded JPEGs give the results
// of the 24-bit BMP of the pixels that libjpeg-turbo decodes; EXIF orientation changes nothing;
// CMYK, damaged (cut short, or with a frame larger than its data) and wrong-sized JPEGs are
// refused before any file is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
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
using test::RunTool;
using test::TempDir;
using test::WriteFileBytes;

using Bytes = std::vector<uint8_t>;

#ifdef PCEBG_HAVE_JPEG
constexpr bool kHaveJpeg = true;
#else
constexpr bool kHaveJpeg = false;
#endif
constexpr const char* kNoJpegReason =
    "JPEG support not built (install libturbojpeg0-dev and rebuild)";

// The frame marker of a JPEG (0xC0 baseline, 0xC2 progressive, ...) and its component count.
struct Frame {
  int marker = -1;
  int components = 0;
};

Frame FrameOf(const Bytes& jpeg) {
  size_t at = 2;
  while (at + 9 < jpeg.size() && jpeg[at] == 0xFF) {
    const int marker = jpeg[at + 1];
    const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return {marker, jpeg[at + 9]};
    }
    at += 2 + length;
  }
  return {};
}

// libjpeg-turbo's cjpeg writes the arithmetic-coded JPEGs (ImageMagick cannot).
bool HaveCjpeg() { return RunTool({"cjpeg", "-version"}) == 0; }
constexpr const char* kNoCjpegReason = "cjpeg is missing (libjpeg-turbo-progs)";

// The picture ImageMagick makes from rose: with `arguments`, as a JPEG: ImageMagick's own, or,
// when `cjpeg` holds options, cjpeg's from ImageMagick's BMP.
bool MakeJpeg(const std::vector<std::string>& arguments, const std::vector<std::string>& cjpeg,
              const std::string& jpeg) {
  std::vector<std::string> make = {"convert", "rose:"};
  make.insert(make.end(), arguments.begin(), arguments.end());
  if (cjpeg.empty()) {
    make.push_back("JPEG:" + jpeg);
    return RunTool(make) == 0;
  }
  const std::string bmp = jpeg + ".bmp";
  make.insert(make.end(), {"-type", "TrueColor", "BMP3:" + bmp});
  std::vector<std::string> encode = {"cjpeg"};
  encode.insert(encode.end(), cjpeg.begin(), cjpeg.end());
  encode.insert(encode.end(), {"-outfile", jpeg, bmp});
  const bool made = RunTool(make) == 0 && RunTool(encode) == 0;
  std::remove(bmp.c_str());
  return made;
}

// The first half of the file and EOI: a scan whose second half is lost.
Bytes CutInHalfWithEnd(Bytes jpeg) {
  jpeg.resize(jpeg.size() / 2);
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  return jpeg;
}

// The file with a frame header that says 1024 x 512 pixels.
Bytes WithFrameOf1024By512(Bytes jpeg) {
  size_t at = 2;
  while (at + 9 < jpeg.size() && jpeg[at] == 0xFF) {
    const int marker = jpeg[at + 1];
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      jpeg[at + 5] = 512 >> 8;
      jpeg[at + 6] = 512 & 0xFF;
      jpeg[at + 7] = 1024 >> 8;
      jpeg[at + 8] = 1024 & 0xFF;
      break;
    }
    at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
  }
  return jpeg;
}

// The JPEG with an EXIF segment that says "rotate by 90 degrees" (orientation 6) after its start.
Bytes WithExifOrientation(const Bytes& jpeg) {
  const Bytes tiff = {'I',  'I',  42, 0, 8, 0, 0, 0,  // little-endian, first directory at 8
                      1,    0,                        // one entry
                      0x12, 0x01, 3,  0, 1, 0, 0, 0, 6, 0, 0, 0,  // orientation, SHORT, 1, 6
                      0,    0,    0,  0};                         // no further directory
  Bytes segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  segment[2] = uint8_t((segment.size() - 2) >> 8);
  segment[3] = uint8_t(segment.size() - 2);
  Bytes out = jpeg;
  out.insert(out.begin() + 2, segment.begin(), segment.end());
  return out;
}

struct JpegKind {
  const char* name;
  std::vector<std::string> arguments;  // what writes it, before the output name
  int marker;
  int components;
  std::function<Bytes(const Bytes&)> change;  // applied to the file before the run
  std::vector<std::string> cjpeg = {};        // cjpeg's options, when cjpeg writes it
  std::vector<std::string> options = {};      // the runs' options
};

const JpegKind kKinds[] = {
    {"Baseline", {"-quality", "90"}, 0xC0, 3, nullptr},
    {"BaselineFullChroma", {"-quality", "97", "-sampling-factor", "1x1"}, 0xC0, 3, nullptr},
    {"Progressive", {"-interlace", "JPEG"}, 0xC2, 3, nullptr},
    {"Grey", {"-colorspace", "Gray"}, 0xC0, 1, nullptr},
    {"ProgressiveGrey", {"-colorspace", "Gray", "-interlace", "JPEG"}, 0xC2, 1, nullptr},
    {"ExifOrientationIgnored", {"-quality", "85"}, 0xC0, 3, WithExifOrientation},
    {"Arithmetic", {}, 0xC9, 3, nullptr, {"-arithmetic"}},
    {"ArithmeticProgressive", {}, 0xCA, 3, nullptr, {"-arithmetic", "-progressive"}},
    {"ArithmeticGrey", {}, 0xC9, 1, nullptr, {"-arithmetic", "-grayscale"}},
    // The encoder leaves out the zero bytes of the flat lower half: the decoder takes them as
    // zeros, which is no damage.
    {"ArithmeticFlatLowerHalf",
     {"-fill", "black", "-draw", "rectangle 0,112 351,223"},
     0xC9,
     3,
     nullptr,
     {"-arithmetic"}},
    // A progressive scan of the DC coefficients' next bit is a decision of even odds for every
    // block: over a flat picture the encoder leaves out about a thousand zero bytes of it.
    {"ArithmeticProgressiveFlatLarge",
     {"-resize", "1024x512!", "-fill", "black", "-draw", "rectangle 0,16 1023,511"},
     0xCA,
     3,
     nullptr,
     {"-arithmetic", "-progressive"},
     {"--quality"}},
};

void PrintTo(const JpegKind& k, std::ostream* out) { *out << k.name; }

class RealJpeg : public testing::TestWithParam<JpegKind> {};

TEST_P(RealJpeg, GivesTheRunOfTheBmpOfItsDecodedPixels) {
  if (!kHaveJpeg) GTEST_SKIP() << kNoJpegReason;
  if (!HaveImageMagick()) GTEST_SKIP() << test::kNoImageMagickReason;
  const JpegKind& kind = GetParam();
  if (!kind.cjpeg.empty() && !HaveCjpeg()) GTEST_SKIP() << kNoCjpegReason;
  TempDir dir;
  const std::string jpeg = dir / "picture.jpg";
  const std::string bmp = dir / "picture.bmp";
  std::vector<std::string> arguments = {"-resize", "352x224!"};
  arguments.insert(arguments.end(), kind.arguments.begin(), kind.arguments.end());
  ASSERT_TRUE(MakeJpeg(arguments, kind.cjpeg, jpeg));
  // ImageMagick decodes the JPEG with libjpeg-turbo too; its BMP holds the decoded pixels.
  ASSERT_EQ(RunTool({"convert", jpeg, "-type", "TrueColor", "BMP3:" + bmp}), 0);
  Bytes file = ReadFileBytes(jpeg);
  const Frame frame = FrameOf(file);
  EXPECT_EQ(frame.marker, kind.marker);
  EXPECT_EQ(frame.components, kind.components);
  if (kind.change) WriteFileBytes(jpeg, kind.change(file));
  const test::PictureRun run = ConvertPicture(jpeg, kind.options);
  EXPECT_EQ(run.run.status, 0) << run.run.errors;
  ExpectSameRuns(run, ConvertPicture(bmp, kind.options));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealJpeg, testing::ValuesIn(kKinds), test::CaseName());

struct Refusal {
  const char* name;
  std::vector<std::string> arguments;            // what ImageMagick writes
  std::function<Bytes(Bytes)> change = nullptr;  // then done to the file
  const char* message;
  std::vector<std::string> cjpeg = {};    // cjpeg's options, when cjpeg writes it
  std::vector<std::string> options = {};  // the run's options
};

const Refusal kRefusals[] = {
    {"Cmyk", {"-resize", "352x224!", "-colorspace", "CMYK"}, nullptr, "CMYK JPEG"},
    {"Truncated",
     {"-resize", "352x224!"},
     [](Bytes b) {
       b.resize(b.size() / 2);
       return b;
     },
     "damaged JPEG"},
    {"StartOfImageAlone",
     {"-resize", "352x224!"},
     [](Bytes) { return Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0}; },
     "damaged JPEG"},
    {"Small",
     {},
     nullptr,
     "70 x 46 pixels, not 352 x 224 (--quality takes any multiple of 8 up to 1024 x 512)"},
    // The arithmetic decoder takes the missing data for zeros without a warning.
    {"ArithmeticCutShort",
     {"-resize", "352x224!"},
     CutInHalfWithEnd,
     "damaged JPEG",
     {"-arithmetic"}},
    {"ArithmeticProgressiveCutShort",
     {"-resize", "352x224!"},
     CutInHalfWithEnd,
     "damaged JPEG",
     {"-arithmetic", "-progressive"}},
    {"ArithmeticFrameLargerThanItsData",
     {"-resize", "352x224!"},
     WithFrameOf1024By512,
     "damaged JPEG",
     {"-arithmetic"},
     {"--quality"}},
    {"ArithmeticProgressiveFrameLargerThanItsData",
     {"-resize", "352x224!"},
     WithFrameOf1024By512,
     "damaged JPEG",
     {"-arithmetic", "-progressive"},
     {"--quality"}},
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class RefusedJpeg : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedJpeg, StopsWithItsMessageAndWritesNothing) {
  if (!kHaveJpeg) GTEST_SKIP() << kNoJpegReason;
  if (!HaveImageMagick()) GTEST_SKIP() << test::kNoImageMagickReason;
  if (!GetParam().cjpeg.empty() && !HaveCjpeg()) GTEST_SKIP() << kNoCjpegReason;
  TempDir dir;
  const std::string jpeg = dir / "picture.jpg";
  ASSERT_TRUE(MakeJpeg(GetParam().arguments, GetParam().cjpeg, jpeg));
  if (GetParam().change) WriteFileBytes(jpeg, GetParam().change(ReadFileBytes(jpeg)));
  std::vector<std::string> arguments = GetParam().options;
  arguments.push_back("picture.jpg");
  const test::BinaryRun run = test::RunPcebg(arguments, test::At(dir.path()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Lines(run.output),
            (std::vector<std::string>{"", std::string("Bad picture: ") + GetParam().message +
                                              " in module PCEBG    at address 0003:0001"}));
  EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::string>{"picture.jpg"});
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedJpeg, testing::ValuesIn(kRefusals), test::CaseName());

TEST(JpegFormats, AreNamedByTheBuild) {
  const std::vector<std::string_view> formats = PictureFormats();
  EXPECT_EQ(formats.front(), "BMP");
  EXPECT_EQ(std::count(formats.begin(), formats.end(), "JPEG"), kHaveJpeg ? 1 : 0);
}

// Only a build without the TurboJPEG header has this case.
#ifndef PCEBG_HAVE_JPEG
TEST(JpegWithoutLibrary, IsRefusedAsNotBuilt) {
  const Bytes file = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16};
  Picture picture;
  EXPECT_EQ(MessageOf(LoadPictureFromBytes(file.data(), file.size(), picture)),
            "Bad picture: JPEG support not built");
}
#endif

}  // namespace
}  // namespace pcebg
