// Whole runs with --quality and --dither: closeness to the picture, every rule of the result
// files, the same bytes on every run, and what the dither does to photographs and flat areas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>

#include "convert/console.h"
#include "convert/picture_file.h"
#include "convert/run_driver.h"
#include "convert/tile_set_map.h"
#include "preview/preview_screen.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

constexpr int32_t kShownLevels = 8;

int32_t ShownValue(int32_t level) { return level * 255 / 7; }

// ImageMagick's built-in rose at picture size, made once; empty without ImageMagick.
const std::vector<uint8_t>& RosePicture() {
  static const std::vector<uint8_t> bytes = [] {
    if (std::system("command -v convert >/dev/null 2>&1") != 0) return std::vector<uint8_t>();
    TempDir dir;
    const std::string command = "convert rose: -resize 352x224! -type truecolor BMP3:'" +
                                (dir / "rose.bmp") + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::vector<uint8_t>();
    return ReadFileBytes(dir / "rose.bmp");
  }();
  return bytes;
}

constexpr const char* kNoRose =
    "ImageMagick's convert is missing (package imagemagick): no rose picture";

// The picture's pixels as red, green, blue, top row first.
RgbPicture PixelsOf(const std::vector<uint8_t>& bmp) {
  Picture picture;
  RgbPicture pixels;
  EXPECT_FALSE(LoadPictureFromBytes(bmp.data(), bmp.size(), picture));
  if (picture.rows.empty()) return pixels;
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const uint8_t* bgr = picture.rows.data() + PixelOffset(picture, x, y);
      pixels.At(x, y) = {bgr[2], bgr[1], bgr[0]};
    }
  }
  return pixels;
}

double Psnr(const RgbPicture& original, const std::vector<ColourCode>& shown) {
  double squares = 0;
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const ColourCode c = shown[static_cast<size_t>(y * kPictureWidth + x)];
      const std::array<int32_t, 3> levels = {RedLevel(c), GreenLevel(c), BlueLevel(c)};
      for (size_t i = 0; i < 3; ++i) {
        const double d = original.At(x, y)[i] - ShownValue(levels[i]);
        squares += d * d;
      }
    }
  }
  return 10 * std::log10(255.0 * 255.0 * 3 * kPicturePixels / squares);
}

// Every pixel at the nearest of the 512 hardware colours: no palette comes closer.
std::vector<ColourCode> NearestHardwareColours(const RgbPicture& original) {
  std::vector<ColourCode> codes;
  for (const auto& rgb : original.pixels) {
    std::array<int32_t, 3> levels{};
    for (size_t i = 0; i < 3; ++i) {
      for (int32_t l = 1; l < kShownLevels; ++l) {
        if (std::abs(rgb[i] - ShownValue(l)) < std::abs(rgb[i] - ShownValue(levels[i]))) {
          levels[i] = l;
        }
      }
    }
    codes.push_back(static_cast<ColourCode>(levels[0] + 8 * levels[1] + 64 * levels[2]));
  }
  return codes;
}

struct Result {
  BinaryRun run;
  RunFiles files;
};

Result RunWith(const std::vector<uint8_t>& picture, std::vector<std::string> options) {
  TempDir dir;
  WriteFileBytes(dir / "picture.bmp", picture);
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
  return codes.value_or(std::vector<ColourCode>(static_cast<size_t>(kPicturePixels)));
}

uint16_t PaletteWord(const RunFiles& files, int32_t palette, int32_t entry) {
  const auto at = static_cast<size_t>(2 * (kPaletteEntries * palette + entry));
  return static_cast<uint16_t>(files.palette[at] | (files.palette[at + 1] << 8));
}

int32_t RegionOfPixel(size_t pixel) {
  const int32_t x = static_cast<int32_t>(pixel) % kPictureWidth;
  const int32_t y = static_cast<int32_t>(pixel) / kPictureWidth;
  return kRegionColumns * (y / kRegionHeight) + x / kRegionWidth;
}

// Every rule that the five files and the console lines of a run keep, whatever the reduction.
void ExpectValidResult(const Result& result, const std::vector<uint8_t>& defaultColourCodes) {
  const RunFiles& files = result.files;
  ASSERT_EQ(result.run.status, 0) << result.run.output << result.run.errors;
  ASSERT_EQ(files.palette.size(), static_cast<size_t>(kPaletteFileBytes));
  ASSERT_EQ(files.rawTiles.size(), static_cast<size_t>(kRawTileFileBytes));
  ASSERT_EQ(files.map.size(), static_cast<size_t>(kMapFileBytes));
  EXPECT_EQ(files.colourCodes, defaultColourCodes) << "the pixel pass is the default one";

  // Palettes: colour 0 shared, entries past the palette size hold colour 0, the others distinct.
  const std::vector<std::string> lines = Lines(result.run.output);
  ASSERT_EQ(lines.size(), 1u + kRegionCount) << result.run.output;
  const uint16_t colour0 = PaletteWord(files, 0, 0);
  const std::vector<uint8_t> indices = RawTileIndices(files.rawTiles);
  std::array<std::set<int32_t>, kRegionCount> used;
  int32_t zeros = 0;
  for (size_t i = 0; i < indices.size(); ++i) {
    used[static_cast<size_t>(RegionOfPixel(i))].insert(indices[i]);
    zeros += indices[i] == 0 ? 1 : 0;
  }
  EXPECT_EQ(lines[0],
            FormatNumber(ColourCodeOfHardwareColour(colour0)) + " " + FormatNumber(zeros));
  for (int32_t p = 0; p < kRegionCount; ++p) {
    auto& entries = used[static_cast<size_t>(p)];
    entries.insert(0);
    const auto size = static_cast<int32_t>(entries.size());
    EXPECT_EQ(lines[static_cast<size_t>(1 + p)], "colors " + FormatNumber(size)) << "Region " << p;
    EXPECT_EQ(*entries.rbegin(), size - 1) << "Region " << p << " uses entries 0 .. size - 1";
    std::set<uint16_t> colours;
    for (int32_t e = 0; e < kPaletteEntries; ++e) {
      const uint16_t word = PaletteWord(files, p, e);
      if (e == 0 || e >= size) {
        EXPECT_EQ(word, colour0) << "Region " << p << " entry " << e;
      } else {
        EXPECT_TRUE(colours.insert(word).second && word != colour0)
            << "Region " << p << " entry " << e << " repeats a colour";
      }
    }
  }

  // The tile set holds distinct records, and the map shows exactly what rawblks.tmp holds.
  ASSERT_FALSE(files.tileSet.empty());
  ASSERT_EQ(files.tileSet.size() % kTileRecordBytes, 0u);
  std::set<std::vector<uint8_t>> records;
  for (size_t at = 0; at < files.tileSet.size(); at += kTileRecordBytes) {
    EXPECT_TRUE(
        records
            .emplace(files.tileSet.begin() + static_cast<std::ptrdiff_t>(at),
                     files.tileSet.begin() + static_cast<std::ptrdiff_t>(at) + kTileRecordBytes)
            .second)
        << "tile " << at / kTileRecordBytes << " repeats an earlier one";
  }
  for (int32_t r = 0; r < kMapRows; ++r) {
    for (int32_t c = 0; c < kMapColumns; ++c) {
      const auto at = static_cast<size_t>(2 * (kMapColumns * r + c));
      const int32_t word = files.map[at] | (files.map[at + 1] << 8);
      EXPECT_EQ(word >> 12, PaletteOfCell(r, c)) << "map cell " << r << ", " << c;
    }
  }
  const std::vector<ColourCode> shown = Decode(files);
  for (size_t i = 0; i < shown.size(); ++i) {
    const uint16_t word = PaletteWord(files, RegionOfPixel(i), indices[i]);
    ASSERT_EQ(shown[i], ColourCodeOfHardwareColour(word)) << "pixel " << i;
  }
}

TEST(quality_test, rose_comes_close_to_the_best_the_hardware_can_show) {
  if (RosePicture().empty()) GTEST_SKIP() << kNoRose;
  const RgbPicture original = PixelsOf(RosePicture());
  const double ceiling = Psnr(original, NearestHardwareColours(original));
  const double plain = Psnr(original, Decode(RunWith(RosePicture(), {}).files));
  const double quality = Psnr(original, Decode(RunWith(RosePicture(), {"--quality"}).files));
  const double dither = Psnr(original, Decode(RunWith(RosePicture(), {"--dither"}).files));
  RecordProperty("psnr_default", std::to_string(plain));
  RecordProperty("psnr_quality", std::to_string(quality));
  RecordProperty("psnr_dither", std::to_string(dither));
  EXPECT_NEAR(ceiling, 27.4, 0.2);
  EXPECT_NEAR(plain, 23.45, 0.2);
  EXPECT_GE(quality, 26.3);
  EXPECT_LE(quality, ceiling);
  EXPECT_GT(dither, plain);
}

struct ValidityCase {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  friend void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }
};

class quality_validity_test
    : public ::testing::TestWithParam<std::tuple<ValidityCase, std::string>> {};

TEST_P(quality_validity_test, result_keeps_every_rule_of_the_format) {
  const auto& [c, option] = GetParam();
  const std::vector<uint8_t> picture = c.make();
  if (picture.empty()) GTEST_SKIP() << kNoRose;
  const MemoryRun plain = ConvertInMemory(picture.data(), picture.size());
  ASSERT_FALSE(plain.failure);
  ExpectValidResult(RunWith(picture, {option}), plain.colourCodes);
}

INSTANTIATE_TEST_SUITE_P(
    pictures, quality_validity_test,
    ::testing::Combine(
        ::testing::Values(
            ValidityCase{"rose", [] { return RosePicture(); }},
            ValidityCase{"photo_like", [] { return EncodeBmp(PhotoLikePicture(3)); }},
            ValidityCase{"noise", [] { return EncodeBmp(NoisePicture(5)); }},
            ValidityCase{"few_colours",
                         [] { return EncodeBmp(FewColoursPicture(7, 5), BmpKind::kTopDown); }},
            ValidityCase{"distinct_tiles", [] { return EncodeBmp(DistinctTilesPicture()); }}),
        ::testing::Values(std::string("--quality"), std::string("--dither"))),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).substr(2);
    });

TEST(quality_test, every_run_gives_the_same_bytes_as_a_run_in_memory) {
  const std::vector<uint8_t> picture = EncodeBmp(PhotoLikePicture(11));
  for (const auto& [option, reduction] :
       {std::pair{"--quality", Reduction::kQuality}, std::pair{"--dither", Reduction::kDither}}) {
    const Result first = RunWith(picture, {option});
    const Result second = RunWith(picture, {option});
    EXPECT_EQ(first.run.output, second.run.output) << option;
    EXPECT_EQ(first.files.palette, second.files.palette) << option;
    EXPECT_EQ(first.files.rawTiles, second.files.rawTiles) << option;
    EXPECT_EQ(first.files.tileSet, second.files.tileSet) << option;
    EXPECT_EQ(first.files.map, second.files.map) << option;
    const MemoryRun memory = ConvertInMemory(picture.data(), picture.size(), reduction);
    (void)TakeConsoleText();
    EXPECT_EQ(memory.palette, first.files.palette) << option;
    EXPECT_EQ(memory.rawTiles, first.files.rawTiles) << option;
    EXPECT_EQ(memory.tileSet, first.files.tileSet) << option;
    EXPECT_EQ(memory.map, first.files.map) << option;
  }
}

TEST(quality_test, dither_changes_a_photograph_and_wins_over_quality) {
  if (RosePicture().empty()) GTEST_SKIP() << kNoRose;
  const Result quality = RunWith(RosePicture(), {"--quality"});
  const Result dither = RunWith(RosePicture(), {"--dither"});
  const Result both = RunWith(RosePicture(), {"--quality", "--dither"});
  EXPECT_NE(dither.files.rawTiles, quality.files.rawTiles);
  EXPECT_EQ(both.run.output, dither.run.output);
  EXPECT_EQ(both.files.rawTiles, dither.files.rawTiles);
  EXPECT_EQ(both.files.palette, dither.files.palette);
}

TEST(quality_test, flat_picture_stays_one_tile) {
  for (const std::array<uint8_t, 3> colour :
       {std::array<uint8_t, 3>{100, 150, 200}, {0, 0, 0}, {255, 255, 255}, {18, 200, 37}}) {
    for (const char* option : {"--quality", "--dither"}) {
      const Result result = RunWith(EncodeBmp(FlatPicture(colour)), {option});
      ASSERT_EQ(result.run.status, 0) << result.run.errors;
      EXPECT_EQ(result.files.tileSet.size(), static_cast<size_t>(kTileRecordBytes))
          << option << " on " << int{colour[0]} << ", " << int{colour[1]} << ", " << int{colour[2]};
      const std::vector<std::string> lines = Lines(result.run.output);
      ASSERT_EQ(lines.size(), 1u + kRegionCount);
      EXPECT_EQ(lines[0],
                FormatNumber(ColourCodeOfHardwareColour(PaletteWord(result.files, 0, 0))) + " " +
                    FormatNumber(kPicturePixels));
      for (int32_t p = 1; p <= kRegionCount; ++p) {
        EXPECT_EQ(lines[static_cast<size_t>(p)], "colors  1 ");
      }
    }
  }
}

TEST(quality_test, preview_shows_each_region_in_its_palette_colours) {
  const FrameReading reading;
  const std::vector<uint8_t> picture = EncodeBmp(PhotoLikePicture(2));
  const MemoryRun run = ConvertInMemory(picture.data(), picture.size(), Reduction::kQuality);
  (void)TakeConsoleText();
  ASSERT_FALSE(run.failure);
  RunFiles files;
  files.palette = run.palette;
  files.tileSet = run.tileSet;
  files.map = run.map;
  const std::vector<ColourCode> shown = Decode(files);
  const PreviewScreen& screen = ThePreviewScreen();
  // The console lines cover the left of the upper rows; the rest shows the picture.
  constexpr int32_t kTextEnd = 16 * kGlyphSize;
  for (int32_t y = 0; y < kScreenHeight; ++y) {
    for (int32_t x = kTextEnd; x < kScreenWidth; ++x) {
      ASSERT_EQ(screen.frame[static_cast<size_t>(y * kScreenWidth + x)],
                PreviewIndexOf(shown[static_cast<size_t>(y * kPictureWidth + x)]))
          << "point " << x << ", " << y;
    }
  }
}

TEST(quality_test, options_are_leading_arguments) {
  struct Case {
    std::vector<const char*> argv;
    Reduction reduction;
    const char* tail;
  };
  for (const Case& c : std::vector<Case>{
           {{"pcebg", "--quality", "a.bmp"}, Reduction::kQuality, "a.bmp"},
           {{"pcebg", "--dither", "-o", "out", "a.bmp"}, Reduction::kDither, "a.bmp"},
           {{"pcebg", "--quality", "--dither", "a.bmp"}, Reduction::kDither, "a.bmp"},
           {{"pcebg", "--dither", "--quality", "a.bmp"}, Reduction::kDither, "a.bmp"},
           {{"pcebg", "a.bmp", "--quality"}, Reduction::kDefault, "a.bmp --quality"},
           {{"pcebg", "--", "--dither"}, Reduction::kDefault, "--dither"},
       }) {
    RunOptions options;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data(), options, error));
    EXPECT_EQ(options.reduction, c.reduction) << c.tail;
    EXPECT_EQ(options.commandTail, c.tail);
  }
  EXPECT_NE(UsageText().find("--quality"), std::string::npos);
  EXPECT_NE(UsageText().find("--dither"), std::string::npos);
}

}  // namespace
}  // namespace pcebg::test
