// Whole runs with --quality, --dither and --dither=ordered: every rule of the result files, how
// close a photograph looks (the quality benchmark's measures), pictures in hardware colours kept
// exactly, the ordered dither's pattern, flat pictures, the same bytes on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <set>

#include "preview/preview_screen.h"
#include "readers/picture_file.h"
#include "run/command_line.h"
#include "run/console.h"
#include "run/pass_sequence.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

// The order matters: later tests pair kModes[0], [1] and [2] with kQuality, kDither and
// kOrderedDither. The test names also rely on the two leading dashes.
constexpr std::array<const char*, 3> kModes = {"--quality", "--dither", "--dither=ordered"};

// Spreads a level of 0..7 over 0..255, rounding down: 3 gives 765 / 7 = 109, and 7 gives exactly
// 255. Pictures built from hardware colours and decoded results both go through this, so they can
// be compared for equality.
int32_t ShownValue(int32_t level) { return level * 255 / 7; }

// ImageMagick's built-in rose at picture size, made once; empty without ImageMagick.
const std::vector<uint8_t>& RosePicture() {
  // The lambda runs on the first call only, so the external program is started once however many
  // tests ask. A failure is remembered too, as an empty vector, which the tests turn into a skip.
  static const std::vector<uint8_t> bytes = [] {
    if (std::system("command -v convert >/dev/null 2>&1") != 0) return std::vector<uint8_t>();
    TempDir dir;
    // The exclamation mark forces the exact size whatever the proportions of the built-in image,
    // and TrueColor asks for full colour pixels instead of a palette.
    const std::string command = "convert rose: -resize 352x224! -type TrueColor BMP3:'" +
                                (dir / "rose.bmp") + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::vector<uint8_t>();
    return ReadFileBytes(dir / "rose.bmp");
  }();
  return bytes;
}

constexpr const char* kNoRose =
    "ImageMagick's convert is missing (package imagemagick): no rose picture";

// A small deterministic generator for the pictures of these tests.
struct Random {
  uint32_t state;
  // A 32-bit xorshift, giving 0 .. n - 1. The state must not start at 0, because it would then
  // stay 0 for good, and n must not be 0. From state 1 the three shifts lead to 8193, 8193 and
  // 270369, so Below(16) returns 1.
  uint32_t Below(uint32_t n) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % n;
  }
};

std::array<uint8_t, 3> HardwareColour(ColourCode code) {
  return {static_cast<uint8_t>(ShownValue(RedLevel(code))),
          static_cast<uint8_t>(ShownValue(GreenLevel(code))),
          static_cast<uint8_t>(ShownValue(BlueLevel(code)))};
}

// Every Region drawn, pixel by pixel at random, from 15 hardware colours of its own and one
// colour shared by all: what 16 palettes of the Regions hold exactly.
RgbPicture HardwareRegionsPicture(uint32_t seed) {
  Random random{seed};
  RgbPicture picture;
  const auto shared = static_cast<ColourCode>(random.Below(kColourCodes));
  for (int32_t region = 0; region < kRegionCount; ++region) {
    std::vector<ColourCode> colours = {shared};
    // Repeated draws are thrown away, so the list ends with exactly kPaletteEntries distinct
    // colours, the shared one first. One colour more and the Region would no longer fit its
    // palette.
    while (colours.size() < static_cast<size_t>(kPaletteEntries)) {
      const auto code = static_cast<ColourCode>(random.Below(kColourCodes));
      if (std::find(colours.begin(), colours.end(), code) == colours.end()) colours.push_back(code);
    }
    for (int32_t y = 0; y < kRegionHeight; ++y) {
      for (int32_t x = 0; x < kRegionWidth; ++x) {
        picture.At(RegionLeft(region) + x, RegionTop(region) + y) =
            HardwareColour(colours[random.Below(kPaletteEntries)]);
      }
    }
  }
  return picture;
}

// Every cell flat in one of 40 hardware colours, at random: far more colours in each Region
// than a palette holds, but few per cell.
RgbPicture HardwareCellsPicture(uint32_t seed) {
  Random random{seed};
  std::vector<ColourCode> colours;
  // Ends because there are far more colour codes than 40; the colours are distinct, so the picture
  // can really use that many.
  while (colours.size() < 40) {
    const auto code = static_cast<ColourCode>(random.Below(kColourCodes));
    if (std::find(colours.begin(), colours.end(), code) == colours.end()) colours.push_back(code);
  }
  RgbPicture picture;
  for (int32_t r = 0; r < kMapRows; ++r) {
    for (int32_t c = 0; c < kMapColumns; ++c) {
      const std::array<uint8_t, 3> colour =
          HardwareColour(colours[random.Below(static_cast<uint32_t>(colours.size()))]);
      // j walks the cell row by row: with cells 8 pixels wide, j = 10 is column 2 of row 1.
      for (int32_t j = 0; j < kTileSize * kTileSize; ++j) {
        picture.At(kTileSize * c + j % kTileSize, kTileSize * r + j / kTileSize) = colour;
      }
    }
  }
  return picture;
}

// One cell of a smooth gradient between colours that are not hardware colours, in every cell.
RgbPicture RepeatedCellPicture() {
  RgbPicture picture;
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      // Only the place inside the cell counts, which makes all cells equal. With 8-pixel cells j
      // runs from 0 to 14, so red goes from 90 to 160, green from 40 to 82 and blue from 160 down
      // to 104, with no overflow of a byte.
      const int32_t j = (x % kTileSize) + (y % kTileSize);
      picture.At(x, y) = {static_cast<uint8_t>(90 + 5 * j), static_cast<uint8_t>(40 + 3 * j),
                          static_cast<uint8_t>(160 - 4 * j)};
    }
  }
  return picture;
}

// The picture's pixels as red, green, blue, top row first.
RgbPicture PixelsOf(const std::vector<uint8_t>& bmp) {
  Picture picture;
  RgbPicture pixels;
  // The loader returns something that tests true on failure. The expectation does not stop the
  // function, so the check of rows below keeps the loop from reading an empty buffer, and the
  // caller gets a default picture.
  EXPECT_FALSE(LoadPictureFromBytes(bmp.data(), bmp.size(), picture));
  if (picture.rows.empty()) return pixels;
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const uint8_t* bgr = picture.rows.data() + PixelOffset(picture, x, y);
      // The file's pixels are stored blue, green, red, so the first and third bytes change places.
      pixels.At(x, y) = {bgr[2], bgr[1], bgr[0]};
    }
  }
  return pixels;
}

struct Result {
  BinaryRun run;
  RunFiles files;
};

// Runs the program on the picture in a directory of its own and reads the files back while that
// directory still exists. The status is not checked here; callers do that where they need it.
Result RunWith(const std::vector<uint8_t>& picture, std::vector<std::string> options) {
  TempDir dir;
  WriteFileBytes(dir / "picture.bmp", picture);
  // The picture goes last because options are read only in front of it: after the picture they
  // would count as part of the command tail.
  options.push_back("picture.bmp");
  Result result;
  result.run = RunPcebg(options, At(dir.path()));
  result.files = ReadRunFiles(dir.path());
  return result;
}

std::vector<ColourCode> Decode(const RunFiles& files) {
  std::string problem;
  const auto codes = DecodePicture(files.palette, files.tileSet, files.map, problem);
  EXPECT_TRUE(codes.has_value()) << problem;
  // After a reported decoding failure the callers still get a full-size picture, so their loops
  // over the pixels stay in range.
  return codes.value_or(std::vector<ColourCode>(static_cast<size_t>(kPicturePixels)));
}

uint16_t PaletteWord(const RunFiles& files, int32_t palette, int32_t entry) {
  // Each entry is a word of two bytes, low byte first, and the palettes follow one another. With
  // 16 entries each, entry 3 of palette 2 starts at byte 2 * (16 * 2 + 3) = 70.
  const auto at = static_cast<size_t>(2 * (kPaletteEntries * palette + entry));
  return static_cast<uint16_t>(files.palette[at] | (files.palette[at + 1] << 8));
}

// Goes from a pixel to its cell and reads the palette number from the top four bits of the cell's
// map word. In a picture 352 pixels wide, pixel 3185 is x = 17, y = 9, so column 2 of row 1; with
// 44 columns its word is at byte 92 and the number is in byte 93.
int32_t MapPalette(const RunFiles& files, size_t pixel) {
  const int32_t x = static_cast<int32_t>(pixel) % kPictureWidth;
  const int32_t y = static_cast<int32_t>(pixel) / kPictureWidth;
  const auto at = static_cast<size_t>(2 * (kMapColumns * (y / kTileSize) + x / kTileSize));
  return files.map[at + 1] >> 4;
}

// Every rule that the five files and the console lines of a run keep, whatever the reduction.
void ExpectValidResult(const Result& result, const std::vector<uint8_t>& defaultColourCodes) {
  const RunFiles& files = result.files;
  ASSERT_EQ(result.run.status, 0) << result.run.output << result.run.errors;
  ASSERT_EQ(files.palette.size(), static_cast<size_t>(kPaletteFileBytes));
  ASSERT_EQ(files.rawTiles.size(), static_cast<size_t>(kRawTileFileBytes));
  ASSERT_EQ(files.map.size(), static_cast<size_t>(kMapFileBytes));
  // The options must change nothing before the reduction, so the colour codes are compared with
  // those of a run without any option.
  EXPECT_EQ(files.colourCodes, defaultColourCodes) << "the pixel pass is the default one";

  // rawblks.tmp holds each cell's record in its own palette's indices, and the map shows them.
  const std::vector<uint8_t> indices = RawTileIndices(files.rawTiles);
  const std::vector<ColourCode> shown = Decode(files);
  const uint16_t colour0 = PaletteWord(files, 0, 0);
  // The indices that pixels really use, gathered for each palette. They are the independent count
  // against which the printed palette sizes are checked further down.
  std::array<std::set<int32_t>, kRegionCount> used;
  int32_t zeros = 0;
  for (size_t i = 0; i < indices.size(); ++i) {
    const int32_t p = MapPalette(files, i);
    used[static_cast<size_t>(p)].insert(indices[i]);
    zeros += indices[i] == 0 ? 1 : 0;
    // Index 0 shows entry 0 of palette 0 whatever palette the cell has; any other index is looked
    // up in the cell's own palette.
    const uint16_t word = indices[i] == 0 ? colour0 : PaletteWord(files, p, indices[i]);
    ASSERT_EQ(shown[i], ColourCodeOfHardwareColour(word)) << "pixel " << i;
  }

  // The background line gives colour 0 and the pixels of index 0; a palette size line counts
  // the entries of its palette, colour 0 the same in all, the others distinct, the rest colour 0.
  const std::vector<std::string> lines = Lines(result.run.output);
  ASSERT_EQ(lines.size(), 1u + kRegionCount) << result.run.output;
  EXPECT_EQ(lines[0],
            FormatNumber(ColourCodeOfHardwareColour(colour0)) + " " + FormatNumber(zeros));
  for (int32_t p = 0; p < kRegionCount; ++p) {
    auto& entries = used[static_cast<size_t>(p)];
    // Colour 0 counts even where no pixel uses it, so a palette without any pixel still has size
    // 1.
    entries.insert(0);
    const auto size = static_cast<int32_t>(entries.size());
    EXPECT_EQ(lines[static_cast<size_t>(1 + p)], "colors " + FormatNumber(size)) << "palette " << p;
    // The set is sorted and has no repeats, so a largest index of size - 1 means there is no gap.
    // Indices 0, 1, 2 and 4 would give size 4 but a largest index of 4, and fail.
    EXPECT_EQ(*entries.rbegin(), size - 1) << "palette " << p << " uses entries 0 .. size - 1";
    std::set<uint16_t> colours;
    for (int32_t e = 0; e < kPaletteEntries; ++e) {
      const uint16_t word = PaletteWord(files, p, e);
      if (e == 0 || e >= size) {
        EXPECT_EQ(word, colour0) << "palette " << p << " entry " << e;
      } else {
        // insert reports false for a colour already seen in this palette. Colour 0 is never put in
        // the set, so it needs the second comparison.
        EXPECT_TRUE(colours.insert(word).second && word != colour0)
            << "palette " << p << " entry " << e << " repeats a colour";
      }
    }
  }

  // The tile set holds each record once.
  ASSERT_FALSE(files.tileSet.empty());
  // Only with a whole number of records does the copy below stay inside the tile set on its last
  // round.
  ASSERT_EQ(files.tileSet.size() % kTileRecordBytes, 0u);
  std::set<std::array<uint8_t, kTileRecordBytes>> records;
  for (size_t at = 0; at < files.tileSet.size(); at += kTileRecordBytes) {
    std::array<uint8_t, kTileRecordBytes> record;
    std::copy_n(files.tileSet.begin() + static_cast<std::ptrdiff_t>(at), record.size(),
                record.begin());
    EXPECT_TRUE(records.insert(record).second)
        << "tile " << at / kTileRecordBytes << " repeats an earlier one";
  }
}

// The case holds a function instead of the picture's bytes, so a picture is made when its test
// runs and not while the tests are being registered. PrintTo makes GoogleTest show the name in its
// messages.
struct ValidityCase {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  friend void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }
};

class QualityValidityTest : public ::testing::TestWithParam<std::tuple<ValidityCase, std::string>> {
};

TEST_P(QualityValidityTest, result_keeps_every_rule_of_the_format) {
  const auto& [c, option] = GetParam();
  const std::vector<uint8_t> picture = c.make();
  if (picture.empty()) GTEST_SKIP() << kNoRose;
  // A run with the default reduction supplies the colour codes that the run with the option must
  // reproduce.
  const MemoryRun plain = ConvertInMemory(picture.data(), picture.size());
  ASSERT_FALSE(plain.failure);
  ExpectValidResult(RunWith(picture, {option}), plain.colourCodes);
}

// Six pictures times three modes give 18 tests, each with a picture and a mode of its own to name
// in a failure.
INSTANTIATE_TEST_SUITE_P(
    pictures, QualityValidityTest,
    ::testing::Combine(
        ::testing::Values(
            ValidityCase{"rose", [] { return RosePicture(); }},
            ValidityCase{"photo_like", [] { return EncodeBmp(PhotoLikePicture(3)); }},
            ValidityCase{"noise", [] { return EncodeBmp(NoisePicture(5)); }},
            ValidityCase{"few_colours",
                         [] { return EncodeBmp(FewColoursPicture(7, 5), BmpKind::kTopDown); }},
            ValidityCase{"distinct_tiles", [] { return EncodeBmp(DistinctTilesPicture()); }},
            ValidityCase{"hardware_cells", [] { return EncodeBmp(HardwareCellsPicture(9)); }}),
        ::testing::Values(std::string(kModes[0]), std::string(kModes[1]), std::string(kModes[2]))),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so the dashes in
      // front are cut and the equals sign is replaced: the rose with --dither=ordered becomes
      // rose_dither_ordered.
      std::string mode = std::get<1>(info.param).substr(2);
      std::replace(mode.begin(), mode.end(), '=', '_');
      return std::string(std::get<0>(info.param).name) + "_" + mode;
    });

// How close a result looks, as the quality benchmark measures it: both pictures blurred with a
// Gaussian of sigma 1 pixel per channel (edges repeated) or not, turned from sRGB into CIELAB
// (D65) and compared pixel by pixel with CIEDE2000.
struct Lab {
  double l = 0, a = 0, b = 0;
};

using Plane = std::vector<double>;

// Both overloads give three planes in the order red, green, blue with values in 0..1, pixels in
// the same order, so that Compare can pair them by index.
std::array<Plane, 3> Channels(const RgbPicture& picture) {
  std::array<Plane, 3> planes;
  for (size_t c = 0; c < 3; ++c) {
    for (const auto& rgb : picture.pixels) planes[c].push_back(rgb[c] / 255.0);
  }
  return planes;
}

std::array<Plane, 3> Channels(const std::vector<ColourCode>& shown) {
  std::array<Plane, 3> planes;
  for (const ColourCode code : shown) {
    planes[0].push_back(ShownValue(RedLevel(code)) / 255.0);
    planes[1].push_back(ShownValue(GreenLevel(code)) / 255.0);
    planes[2].push_back(ShownValue(BlueLevel(code)) / 255.0);
  }
  return planes;
}

Plane Blur(const Plane& plane) {
  constexpr int32_t kRadius = 4;  // four sigmas
  std::array<double, 2 * kRadius + 1> weight{};
  double total = 0;
  // With a sigma of 1 the weights are exp(-i * i / 2): 1 in the middle, about 0.61 one pixel away
  // and 0.0003 at the ends. They are then divided by their sum, so a flat plane keeps its value.
  for (int32_t i = -kRadius; i <= kRadius; ++i)
    total += weight[i + kRadius] = std::exp(-0.5 * i * i);
  for (double& w : weight) w /= total;
  const auto pass = [&](const Plane& in, bool across) {
    Plane out(in.size());
    for (int32_t y = 0; y < kPictureHeight; ++y) {
      for (int32_t x = 0; x < kPictureWidth; ++x) {
        double sum = 0;
        for (int32_t i = -kRadius; i <= kRadius; ++i) {
          // Places beyond the edge read the edge pixel: for x = 1 and i = -3 the column is 0. The
          // weights therefore still add up to 1 at the border.
          const int32_t sx = across ? std::clamp(x + i, 0, kPictureWidth - 1) : x;
          const int32_t sy = across ? y : std::clamp(y + i, 0, kPictureHeight - 1);
          sum += weight[i + kRadius] * in[static_cast<size_t>(sy * kPictureWidth + sx)];
        }
        out[static_cast<size_t>(y * kPictureWidth + x)] = sum;
      }
    }
    return out;
  };
  // A Gaussian separates into a pass across and a pass down: 9 + 9 products for each pixel in
  // place of 81, with the same result up to rounding.
  return pass(pass(plane, true), false);
}

// Takes sRGB values in 0..1, undoes their curve, goes to XYZ relative to the D65 white and from
// there to CIELAB. White has y = 1 and so l = 100 with a and b close to 0; black has f(0) = 16 /
// 116 and so l = 0.
Lab ToLab(double r, double g, double b) {
  const auto light = [](double v) {
    return v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
  };
  const double lr = light(r), lg = light(g), lb = light(b);
  const double x = (0.412453 * lr + 0.357580 * lg + 0.180423 * lb) / 0.95047;
  const double y = 0.212671 * lr + 0.715160 * lg + 0.072169 * lb;
  const double z = (0.019334 * lr + 0.119193 * lg + 0.950227 * lb) / 1.08883;
  // Below the threshold a straight line replaces the cube root, whose slope has no bound near 0.
  // The two meet at about 0.2069.
  const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

double Ciede2000(const Lab& p, const Lab& q) {
  constexpr double kPi = std::numbers::pi;
  const auto radians = [](double degrees) { return degrees * kPi / 180; };
  const double c7 = std::pow((std::hypot(p.a, p.b) + std::hypot(q.a, q.b)) / 2, 7);
  // Stretches the a axis for colours near grey: g is 0.5 when both colours are grey and falls
  // towards 0 as chroma grows well past 25.
  const double g = 0.5 * (1 - std::sqrt(c7 / (c7 + std::pow(25.0, 7))));
  const double a1 = (1 + g) * p.a, a2 = (1 + g) * q.a;
  const double c1 = std::hypot(a1, p.b), c2 = std::hypot(a2, q.b);
  // Brings the angle from atan2 into 0 .. 2 pi; the steps for the hue difference and the mean hue
  // below depend on that range.
  const auto hue = [&](double a, double b) {
    const double h = std::atan2(b, a);
    return h < 0 ? h + 2 * kPi : h;
  };
  const double h1 = hue(a1, p.b), h2 = hue(a2, q.b);
  double dh = h2 - h1;
  // A grey has no hue, so it adds no hue difference. Otherwise the shorter way round the circle is
  // taken: from 350 to 10 degrees the raw difference is -340, which becomes 20.
  if (c1 * c2 == 0) {
    dh = 0;
  } else if (dh > kPi) {
    dh -= 2 * kPi;
  } else if (dh < -kPi) {
    dh += 2 * kPi;
  }
  const double dl = q.l - p.l, dc = c2 - c1, dhh = 2 * std::sqrt(c1 * c2) * std::sin(dh / 2);
  const double l = (p.l + q.l) / 2, c = (c1 + c2) / 2;
  double h = h1 + h2;
  // If one colour is grey its hue is 0, and the plain sum is already the hue of the other.
  // Otherwise the mean must lie on the shorter arc: 350 and 20 degrees add up to 370 and give 5,
  // where halving would give 185.
  if (c1 * c2 != 0) {
    if (std::abs(h1 - h2) <= kPi) {
      h /= 2;
    } else {
      h = h < 2 * kPi ? (h + 2 * kPi) / 2 : (h - 2 * kPi) / 2;
    }
  }
  const double t = 1 - 0.17 * std::cos(h - radians(30)) + 0.24 * std::cos(2 * h) +
                   0.32 * std::cos(3 * h + radians(6)) - 0.20 * std::cos(4 * h - radians(63));
  // This angle matters only for hues around 275 degrees, in the blues, where it reaches 30
  // degrees. Through rt it ties the chroma and hue differences together; elsewhere rt is close to
  // 0.
  const double turn = radians(30) * std::exp(-std::pow((h - radians(275)) / radians(25), 2));
  const double rc = 2 * std::sqrt(std::pow(c, 7) / (std::pow(c, 7) + std::pow(25.0, 7)));
  // A difference in lightness counts fully around l = 50 and less towards black and white: at l =
  // 100 the divisor is about 1.75.
  const double sl = 1 + 0.015 * (l - 50) * (l - 50) / std::sqrt(20 + (l - 50) * (l - 50));
  const double sc = 1 + 0.045 * c, sh = 1 + 0.015 * c * t;
  const double rt = -std::sin(2 * turn) * rc;
  return std::sqrt(std::pow(dl / sl, 2) + std::pow(dc / sc, 2) + std::pow(dhh / sh, 2) +
                   rt * (dc / sc) * (dhh / sh));
}

struct Difference {
  double mean = 0;
  double p95 = 0;
};

// The planes come in by value because blurring overwrites them, while the caller compares the same
// original several times. Blurring is done on the sRGB values, before ToLab.
Difference Compare(std::array<Plane, 3> original, std::array<Plane, 3> shown, bool blurred) {
  if (blurred) {
    for (size_t c = 0; c < 3; ++c) {
      original[c] = Blur(original[c]);
      shown[c] = Blur(shown[c]);
    }
  }
  std::vector<double> d;
  for (size_t i = 0; i < original[0].size(); ++i) {
    d.push_back(Ciede2000(ToLab(original[0][i], original[1][i], original[2][i]),
                          ToLab(shown[0][i], shown[1][i], shown[2][i])));
  }
  Difference result;
  for (const double v : d) result.mean += v / static_cast<double>(d.size());
  std::sort(d.begin(), d.end());
  // The 95th percentile, interpolated between two neighbours in the sorted list. For 352 x 224 =
  // 78848 pixels the place is 74904.65, so 0.65 of the step from entry 74904 to the next is added.
  // There must be at least two pixels, or the next entry would not exist.
  const double at = 0.95 * static_cast<double>(d.size() - 1);
  const auto below = static_cast<size_t>(at);
  result.p95 = d[below] + (at - static_cast<double>(below)) * (d[below + 1] - d[below]);
  return result;
}

TEST(QualityTest, rose_looks_as_close_as_the_modes_promise) {
  if (RosePicture().empty()) GTEST_SKIP() << kNoRose;
  const auto original = Channels(PixelsOf(RosePicture()));
  // One full run of the program for each set of options, decoded back from its files, so the
  // palette, the tiles and the map are all part of what is measured.
  const auto shown = [&](std::vector<std::string> options) {
    return Channels(Decode(RunWith(RosePicture(), std::move(options)).files));
  };
  const auto plain = shown({});
  const auto quality = shown({"--quality"});
  const auto dither = shown({"--dither"});
  const auto ordered = shown({"--dither=ordered"});
  const Difference plainPixels = Compare(original, plain, false);
  const Difference qualityPixels = Compare(original, quality, false);
  // A dither lets single pixels stray so that neighbours average out; it is therefore judged on
  // blurred pictures, and the mode without a dither on single pixels.
  const Difference plainSeen = Compare(original, plain, true);
  const Difference ditherSeen = Compare(original, dither, true);
  const Difference orderedSeen = Compare(original, ordered, true);
  // The measured values go into the test report even when all the limits hold, so that a slow
  // drift can be seen before a limit fails.
  RecordProperty("pixel_mean_default", std::to_string(plainPixels.mean));
  RecordProperty("pixel_mean_quality", std::to_string(qualityPixels.mean));
  RecordProperty("seen_mean_dither", std::to_string(ditherSeen.mean));
  RecordProperty("seen_p95_dither", std::to_string(ditherSeen.p95));
  RecordProperty("seen_mean_ordered", std::to_string(orderedSeen.mean));
  // The default run as the benchmark measured it.
  EXPECT_NEAR(plainPixels.mean, 7.71, 0.02);
  EXPECT_NEAR(plainSeen.mean, 4.43, 0.02);
  // Each pixel near its own colour without a dither; a dither that looks closer still.
  EXPECT_LE(qualityPixels.mean, 5.90);
  EXPECT_LE(qualityPixels.p95, plainPixels.p95);
  EXPECT_LE(ditherSeen.mean, 2.21);
  EXPECT_LE(ditherSeen.p95, 6.84);
  // The ordered dither has no limit of its own; it only has to look closer than the default run.
  EXPECT_LT(orderedSeen.mean, plainSeen.mean);
}

TEST(QualityTest, picture_in_hardware_colours_that_fit_comes_back_exactly) {
  // The Regions' colours fit the Regions' palettes; the cells' colours fit palettes of cells.
  for (const RgbPicture& picture : {HardwareRegionsPicture(21), HardwareCellsPicture(22)}) {
    // The dithering modes must pass too: a pixel that finds its exact colour in the palette leaves
    // no error to spread.
    for (const char* option : kModes) {
      const Result result = RunWith(EncodeBmp(picture), {option});
      ASSERT_EQ(result.run.status, 0) << result.run.errors;
      const std::vector<ColourCode> shown = Decode(result.files);
      int32_t changed = 0;
      for (size_t i = 0; i < shown.size(); ++i) {
        // Counting instead of stopping at the first pixel tells in one message how far off a
        // result is.
        changed += HardwareColour(shown[i]) != picture.pixels[i] ? 1 : 0;
      }
      EXPECT_EQ(changed, 0) << option;
    }
  }
}

TEST(QualityTest, ordered_dither_gives_equal_cells_equal_tiles) {
  // An ordered dither depends on nothing but a pixel's colour, its place and its palette, so a
  // picture that scrolls or changes in one place keeps its pattern everywhere else. Error
  // diffusion carries each pixel's error on, so equal cells differ.
  const std::vector<uint8_t> picture = EncodeBmp(RepeatedCellPicture());
  const Result ordered = RunWith(picture, {"--dither=ordered"});
  const Result diffused = RunWith(picture, {"--dither"});
  ASSERT_EQ(ordered.run.status, 0) << ordered.run.errors;
  // One record for the whole picture also means that the Regions' palettes give the cell the same
  // indices everywhere, not just the same pattern.
  EXPECT_EQ(ordered.files.tileSet.size(), static_cast<size_t>(kTileRecordBytes));
  EXPECT_GT(diffused.files.tileSet.size(), static_cast<size_t>(10 * kTileRecordBytes));
  const std::vector<ColourCode> shown = Decode(ordered.files);
  EXPECT_GT(std::set<ColourCode>(shown.begin(), shown.end()).size(), 2u) << "a dither, not flat";
}

TEST(QualityTest, flat_picture_stays_one_tile) {
  // Black and white are hardware colours; the other two lie between hardware levels, where a
  // dither could be tempted to mix neighbouring colours. They must stay flat as well.
  for (const std::array<uint8_t, 3> colour :
       {std::array<uint8_t, 3>{100, 150, 200}, {0, 0, 0}, {255, 255, 255}, {18, 200, 37}}) {
    for (const char* option : kModes) {
      const Result result = RunWith(EncodeBmp(FlatPicture(colour)), {option});
      ASSERT_EQ(result.run.status, 0) << result.run.errors;
      EXPECT_EQ(result.files.tileSet.size(), static_cast<size_t>(kTileRecordBytes))
          << option << " on " << int{colour[0]} << ", " << int{colour[1]} << ", " << int{colour[2]};
      const std::vector<std::string> lines = Lines(result.run.output);
      ASSERT_EQ(lines.size(), 1u + kRegionCount);
      // The one colour becomes colour 0, so the background line counts all the pixels of the
      // picture as index 0.
      EXPECT_EQ(lines[0],
                FormatNumber(ColourCodeOfHardwareColour(PaletteWord(result.files, 0, 0))) + " " +
                    FormatNumber(kPicturePixels));
      for (int32_t p = 1; p <= kRegionCount; ++p) {
        // The doubled space belongs to the number's padding. No palette needs an entry besides
        // colour 0.
        EXPECT_EQ(lines[static_cast<size_t>(p)], "colors  1 ");
      }
    }
  }
}

// A run of the program reads a 24-bit BMP's rows from the file as its stages go (bottom-up or
// top-down, wherever its rows begin); a run in memory holds them: the same bytes either way.
TEST(QualityTest, every_run_gives_the_same_bytes_as_a_run_in_memory) {
  for (const BmpKind kind : {BmpKind::kClassic, BmpKind::kTopDown, BmpKind::kVersion5}) {
    const std::vector<uint8_t> picture = EncodeBmp(PhotoLikePicture(11), kind);
    for (const auto& [option, reduction] :
         {std::pair{kModes[0], Reduction::kQuality}, std::pair{kModes[1], Reduction::kDither},
          std::pair{kModes[2], Reduction::kOrderedDither}}) {
      // The comparison helpers are shared by nine combinations, so the trace says which of them a
      // failure belongs to.
      SCOPED_TRACE(std::string(option) + ", BMP kind " + std::to_string(static_cast<int>(kind)));
      // The same command runs twice in separate directories, which would reveal output that
      // depends on leftover state or on the directory.
      const Result first = RunWith(picture, {option});
      const Result second = RunWith(picture, {option});
      EXPECT_EQ(first.run.output, second.run.output);
      ExpectSameFiles(second.files, first.files);
      const MemoryRun memory = ConvertInMemory(picture.data(), picture.size(), reduction);
      ExpectSameFiles(FilesOf(memory), first.files);
    }
  }
}

TEST(QualityTest, preview_shows_each_cell_in_its_palette_colours) {
  // Has to be alive before the conversion starts, since the preview is drawn during the run and
  // nothing is drawn without a presenter.
  const FrameReading reading;
  const std::vector<uint8_t> picture = EncodeBmp(PhotoLikePicture(2));
  const MemoryRun run = ConvertInMemory(picture.data(), picture.size(), Reduction::kDither);
  ASSERT_FALSE(run.failure);
  RunFiles files;
  // Only the three parts that Decode reads are filled in; the other fields stay empty.
  files.palette = run.palette;
  files.tileSet = run.tileSet;
  files.map = run.map;
  const std::vector<ColourCode> shown = Decode(files);
  const PreviewScreen& screen = ThePreviewScreen();
  // The console lines cover the left of the upper rows; the rest shows the picture.
  constexpr int32_t kTextEnd = 16 * kGlyphSize;
  for (int32_t y = 0; y < kScreenHeight; ++y) {
    for (int32_t x = kTextEnd; x < kScreenWidth; ++x) {
      // The preview shows the picture's top left part without scaling, but the two row lengths
      // differ: with widths of 320 and 352, point (200, 3) is entry 1160 of the frame and pixel
      // 1256 of the picture.
      ASSERT_EQ(screen.frame[static_cast<size_t>(y * kScreenWidth + x)],
                PreviewIndexOf(shown[static_cast<size_t>(y * kPictureWidth + x)]))
          << "point " << x << ", " << y;
    }
  }
}

// The reduction's tables are made when a run needs them: the program starts under an address
// space of 4000 KiB, and a run whose tables do not fit there stops with the report of the want
// of memory (some of them in the region pass itself), never with a crash, and writes no results.
TEST(QualityTest, tables_are_made_when_a_run_needs_them) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address space limit";
#endif
  if (!HaveImageMagick()) GTEST_SKIP() << kNoImageMagickReason;
  TempDir dir;
  // The largest map: one flat sky colour with the rose in it, so that its tiles fit in VRAM.
  const std::string picture = dir / "level.bmp";
  // The rose sits in the middle: (1024 - 352) / 2 = 336 and (512 - 224) / 2 = 144. If the command
  // fails, the test ends here instead of running on a missing picture.
  ASSERT_EQ(std::system(("convert -size 1024x512 'xc:rgb(36,72,145)' '(' rose: -resize 352x224! "
                         "')' -geometry +336+144 -composite -type TrueColor BMP3:'" +
                         picture + "'")
                            .c_str()),
            0);
  RunSettings settings;
  settings.directory = dir.path();
  constexpr long kStart = 4000L << 10;
  settings.addressSpaceLimit = kStart;
  // Shows that the lowest limit is enough for the program to start, so the failures in the loop
  // come from the conversion's own needs.
  EXPECT_EQ(RunPcebg({"--version"}, settings).status, 0);
  std::array<char, 32> regionPass{};
  std::snprintf(regionPass.data(), regionPass.size(), "at address %04d:", kStepRegionPass);
  int inRegionPass = 0;
  // Raises the limit by 16 KiB until a run succeeds. The steps must stay small enough for some
  // limit to fall where memory runs out in the region pass; the bound of 64 MiB keeps the loop
  // from going on for ever.
  for (long limit = kStart;; limit += 16L << 10) {
    ASSERT_LT(limit, 64L << 20) << "no limit let the run convert";
    settings.addressSpaceLimit = limit;
    const BinaryRun run =
        RunPcebg({"--dither", "--tile-base", "512", "--map-width", "128", picture}, settings);
    if (run.status == 0) break;
    // Status 1 is the program's own report of failure; a run ended by a crash would not give it.
    ASSERT_EQ(run.status, 1) << "under " << limit << " bytes: " << run.errors;
    EXPECT_NE(run.errors.find("Cannot allocate memory"), std::string::npos) << run.errors;
    EXPECT_TRUE(ReadFileBytes(dir / "bmp.pal").empty()) << "under " << limit << " bytes";
    // The step's address in the console output shows how far the run had come when memory ran out.
    inRegionPass += run.output.find(regionPass.data()) != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(inRegionPass, 0) << "no run ran out of memory in the region pass";
}

TEST(QualityTest, options_are_leading_arguments) {
  struct Case {
    std::vector<const char*> argv;
    Reduction reduction;
    const char* tail;
  };
  // A dither wins over --quality in either order, and --dither=ordered wins over a --dither in
  // front of it. Options end at the first other argument or at a bare pair of dashes; what follows
  // is joined with spaces into the command tail, even if it looks like an option.
  for (const Case& c : std::vector<Case>{
           {{"pcebg", "--quality", "a.bmp"}, Reduction::kQuality, "a.bmp"},
           {{"pcebg", "--dither", "-o", "out", "a.bmp"}, Reduction::kDither, "a.bmp"},
           {{"pcebg", "--dither=ordered", "a.bmp"}, Reduction::kOrderedDither, "a.bmp"},
           {{"pcebg", "--quality", "--dither", "a.bmp"}, Reduction::kDither, "a.bmp"},
           {{"pcebg", "--dither", "--quality", "a.bmp"}, Reduction::kDither, "a.bmp"},
           {{"pcebg", "--dither", "--dither=ordered", "a.bmp"}, Reduction::kOrderedDither, "a.bmp"},
           {{"pcebg", "--dither=ordered", "--quality", "a.bmp"},
            Reduction::kOrderedDither,
            "a.bmp"},
           {{"pcebg", "a.bmp", "--quality"}, Reduction::kDefault, "a.bmp --quality"},
           {{"pcebg", "--", "--dither"}, Reduction::kDefault, "--dither"},
       }) {
    RunOptions options;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data(), options, error));
    EXPECT_EQ(options.reduction, c.reduction) << c.tail;
    EXPECT_EQ(options.commandTail, c.tail);
  }
  // An unknown value after the equals sign is refused with the whole argument quoted, not taken as
  // a plain --dither.
  const std::vector<const char*> unknown = {"pcebg", "--dither=bayer", "a.bmp"};
  RunOptions options;
  std::string error;
  EXPECT_FALSE(ParseCommandLine(static_cast<int>(unknown.size()), unknown.data(), options, error));
  EXPECT_EQ(error, "--dither=bayer: unknown option");
  for (const char* option : kModes) EXPECT_NE(UsageText().find(option), std::string::npos);
}

}  // namespace
}  // namespace pcebg::test
