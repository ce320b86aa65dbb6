// Pictures of other sizes and the layout options, through the real binary: the files decoded by
// the options' own rules (tile base, palette range, map width and fill) give back every pixel of
// a picture drawn in hardware colours, and every tile the reduction wrote; a dithered photograph
// of each size stays close; sizes and layouts that do not fit are refused before anything is
// written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace pcebg::test {
namespace {

using Rgb = std::array<uint8_t, 3>;

// A picture of any size, top row first.
struct SizedPicture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<Rgb> pixels;
  Rgb& At(int32_t x, int32_t y) { return pixels[static_cast<size_t>(y * width + x)]; }
  const Rgb& At(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

void PutLittle(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int32_t size) {
  for (int32_t i = 0; i < size; ++i) bytes[at + static_cast<size_t>(i)] = (value >> (8 * i)) & 255;
}

// A 24-bit BMP with a 40-byte header, rows bottom-up and padded to 4 bytes.
std::vector<uint8_t> EncodeSizedBmp(const SizedPicture& picture) {
  const auto rowBytes = static_cast<size_t>((3 * picture.width + 3) / 4 * 4);
  std::vector<uint8_t> bytes(54 + rowBytes * static_cast<size_t>(picture.height));
  bytes[0] = 'B';
  bytes[1] = 'M';
  PutLittle(bytes, 2, static_cast<uint32_t>(bytes.size()), 4);
  PutLittle(bytes, 10, 54, 4);
  PutLittle(bytes, 14, 40, 4);
  PutLittle(bytes, 18, static_cast<uint32_t>(picture.width), 4);
  PutLittle(bytes, 22, static_cast<uint32_t>(picture.height), 4);
  PutLittle(bytes, 26, 1, 2);
  PutLittle(bytes, 28, 24, 2);
  for (int32_t y = 0; y < picture.height; ++y) {
    const size_t row = 54 + rowBytes * static_cast<size_t>(picture.height - 1 - y);
    for (int32_t x = 0; x < picture.width; ++x) {
      const Rgb& p = picture.At(x, y);
      bytes[row + 3 * static_cast<size_t>(x) + 0] = p[2];
      bytes[row + 3 * static_cast<size_t>(x) + 1] = p[1];
      bytes[row + 3 * static_cast<size_t>(x) + 2] = p[0];
    }
  }
  return bytes;
}

uint32_t Mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  return v ^ (v >> 16);
}

Rgb ShownColour(uint32_t code) {
  return {static_cast<uint8_t>((code & 7) * 255 / 7),
          static_cast<uint8_t>(((code >> 3) & 7) * 255 / 7),
          static_cast<uint8_t>(((code >> 6) & 7) * 255 / 7)};
}

// Drawn in hardware colours so that `bands` palettes show it exactly: the cell rows fall into
// that many bands, each drawn from 15 colours of its own and the black that all share. The
// pattern repeats every 32 pixels, so that a band has at most 16 distinct tiles.
SizedPicture BandedPicture(int32_t width, int32_t height, int32_t bands) {
  SizedPicture picture{width, height, std::vector<Rgb>(static_cast<size_t>(width * height))};
  const int32_t rows = height / 8;
  for (int32_t y = 0; y < height; ++y) {
    const int32_t band = (y / 8) * bands / rows;
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t k = Mix(static_cast<uint32_t>((x % 32) + 32 * (y % 32))) % 20;
      // Colour k of band b: 15 codes of 512 chosen apart from those of the other bands.
      const uint32_t code = 1 + static_cast<uint32_t>(band) * 15 + (k - 5);
      picture.At(x, y) = k < 5 ? Rgb{0, 0, 0} : ShownColour(code * 2);
    }
  }
  return picture;
}

// Smooth colour with noise, like a photograph.
SizedPicture PhotoPicture(int32_t width, int32_t height) {
  SizedPicture picture{width, height, std::vector<Rgb>(static_cast<size_t>(width * height))};
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      const auto noise = static_cast<int32_t>(Mix(static_cast<uint32_t>(y * width + x)) % 24) - 12;
      auto channel = [&](double value) {
        return static_cast<uint8_t>(std::clamp(static_cast<int32_t>(value) + noise, 0, 255));
      };
      picture.At(x, y) = {channel(255 * u), channel(128 + 120 * std::sin(6 * v + 3 * u)),
                          channel(255 * (1 - v))};
    }
  }
  return picture;
}

// An 8-bit BMP with a colour table of 256 entries (red, green, blue), rows bottom-up.
std::vector<uint8_t> EncodeSizedIndexedBmp(int32_t width, int32_t height,
                                           const std::vector<uint8_t>& indices,
                                           const std::vector<Rgb>& table) {
  const auto rowBytes = static_cast<size_t>((width + 3) / 4 * 4);
  const size_t offset = 54 + 4 * 256;
  std::vector<uint8_t> bytes(offset + rowBytes * static_cast<size_t>(height));
  bytes[0] = 'B';
  bytes[1] = 'M';
  PutLittle(bytes, 2, static_cast<uint32_t>(bytes.size()), 4);
  PutLittle(bytes, 10, static_cast<uint32_t>(offset), 4);
  PutLittle(bytes, 14, 40, 4);
  PutLittle(bytes, 18, static_cast<uint32_t>(width), 4);
  PutLittle(bytes, 22, static_cast<uint32_t>(height), 4);
  PutLittle(bytes, 26, 1, 2);
  PutLittle(bytes, 28, 8, 2);
  PutLittle(bytes, 46, 256, 4);
  for (size_t i = 0; i < table.size(); ++i) {
    bytes[54 + 4 * i] = table[i][2];
    bytes[55 + 4 * i] = table[i][1];
    bytes[56 + 4 * i] = table[i][0];
  }
  for (int32_t y = 0; y < height; ++y) {
    const size_t row = offset + rowBytes * static_cast<size_t>(height - 1 - y);
    for (int32_t x = 0; x < width; ++x) {
      bytes[row + static_cast<size_t>(x)] = indices[static_cast<size_t>(y * width + x)];
    }
  }
  return bytes;
}

// The layout a run was given, as a game would load its files.
struct Layout {
  int32_t width, height;
  int32_t tileBase = 256;
  int32_t firstPalette = 0, lastPalette = 15;
  std::optional<int32_t> mapWidth = std::nullopt;  // none: as wide as the picture
  std::optional<int32_t> mapFill = std::nullopt;   // none: the first tile in the first palette
};

// The pixel index of a tile record in the VDC's 4-plane format.
int32_t RecordIndex(const uint8_t* record, int32_t x, int32_t y) {
  const int32_t bit = 7 - x;
  return ((record[2 * y] >> bit) & 1) | (((record[2 * y + 1] >> bit) & 1) << 1) |
         (((record[16 + 2 * y] >> bit) & 1) << 2) | (((record[16 + 2 * y + 1] >> bit) & 1) << 3);
}

struct Decoded {
  std::vector<Rgb> pixels;       // as the console shows them
  std::vector<uint8_t> indices;  // each pixel's palette index
  std::string problem;           // empty when the files follow the layout
};

// Decodes the files by the layout's rules: map rows of the map width, words naming character
// tileBase + t in palette p, "bmp.pal" holding palettes FIRST to LAST, index 0 the shared colour.
Decoded DecodeWithLayout(const RunFiles& files, const Layout& layout) {
  Decoded out;
  const int32_t columns = layout.width / 8, rows = layout.height / 8;
  const int32_t mapWidth = layout.mapWidth.value_or(columns);
  const int32_t palettes = layout.lastPalette - layout.firstPalette + 1;
  const auto tiles = static_cast<int32_t>(files.tileSet.size() / 32);
  if (files.palette.size() != static_cast<size_t>(32 * palettes) ||
      files.map.size() != static_cast<size_t>(2 * mapWidth * rows) ||
      files.tileSet.size() % 32 != 0 || tiles == 0 || layout.tileBase + tiles > 2048) {
    out.problem = "sizes " + std::to_string(files.palette.size()) + ", " +
                  std::to_string(files.tileSet.size()) + ", " + std::to_string(files.map.size());
    return out;
  }
  auto entry = [&](int32_t palette, int32_t index) {
    const size_t at = static_cast<size_t>(32 * palette + 2 * index);
    return static_cast<uint32_t>(files.palette[at] | (files.palette[at + 1] << 8));
  };
  for (int32_t p = 0; p < palettes; ++p) {
    if (entry(p, 0) != entry(0, 0))
      out.problem = "colour 0 differs in palette " + std::to_string(p);
  }
  const auto fill =
      static_cast<uint32_t>(layout.mapFill.value_or((layout.firstPalette << 12) + layout.tileBase));
  out.pixels.resize(static_cast<size_t>(layout.width * layout.height));
  out.indices.resize(out.pixels.size());
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < mapWidth; ++c) {
      const size_t at = static_cast<size_t>(2 * (r * mapWidth + c));
      const uint32_t word = files.map[at] | (files.map[at + 1] << 8);
      if (c >= columns) {
        if (word != fill) out.problem = "fill word " + std::to_string(word);
        continue;
      }
      const int32_t t = static_cast<int32_t>(word & 0xFFF) - layout.tileBase;
      const int32_t p = static_cast<int32_t>(word >> 12) - layout.firstPalette;
      if (t < 0 || t >= tiles || p < 0 || p >= palettes) {
        out.problem = "cell " + std::to_string(r) + ", " + std::to_string(c) + " names " +
                      std::to_string(word);
        return out;
      }
      const uint8_t* record = files.tileSet.data() + 32 * static_cast<size_t>(t);
      for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 8; ++x) {
          const int32_t index = RecordIndex(record, x, y);
          const uint32_t colour = entry(index == 0 ? 0 : p, index);
          const size_t pixel = static_cast<size_t>((8 * r + y) * layout.width + 8 * c + x);
          out.indices[pixel] = static_cast<uint8_t>(index);
          out.pixels[pixel] =
              ShownColour(((colour >> 3) & 7) | (((colour >> 6) & 7) << 3) | ((colour & 7) << 6));
        }
      }
    }
  }
  return out;
}

// The palette index of every pixel as the reduction wrote it to "rawblks.tmp": one record for
// each cell, in map order, for a picture of any size but 352 x 224.
std::vector<uint8_t> RawIndicesInMapOrder(const std::vector<uint8_t>& raw, int32_t width,
                                          int32_t height) {
  std::vector<uint8_t> indices(static_cast<size_t>(width * height));
  const int32_t columns = width / 8;
  for (int32_t cell = 0; cell < columns * (height / 8); ++cell) {
    const uint8_t* record = raw.data() + 32 * static_cast<size_t>(cell);
    for (int32_t y = 0; y < 8; ++y) {
      for (int32_t x = 0; x < 8; ++x) {
        indices[static_cast<size_t>((8 * (cell / columns) + y) * width + 8 * (cell % columns) +
                                    x)] = static_cast<uint8_t>(RecordIndex(record, x, y));
      }
    }
  }
  return indices;
}

std::vector<std::string> LayoutArguments(const Layout& layout) {
  std::vector<std::string> arguments;
  if (layout.tileBase != 256)
    arguments.insert(arguments.end(), {"--tile-base", std::to_string(layout.tileBase)});
  if (layout.firstPalette != 0 || layout.lastPalette != 15) {
    arguments.insert(arguments.end(), {"--palettes", std::to_string(layout.firstPalette) + "-" +
                                                         std::to_string(layout.lastPalette)});
  }
  if (layout.mapWidth)
    arguments.insert(arguments.end(), {"--map-width", std::to_string(*layout.mapWidth)});
  if (layout.mapFill)
    arguments.insert(arguments.end(), {"--map-fill", std::to_string(*layout.mapFill)});
  return arguments;
}

struct LayoutCase {
  const char* name;
  const char* mode;
  Layout layout;
  friend void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }
};

class ExactLayout : public ::testing::TestWithParam<LayoutCase> {};

// A picture that the palettes of the range can show exactly comes back exactly, pixel for pixel,
// with the files laid out as the options say; the tiles that the map names are the records that
// the reduction wrote for the cells.
TEST_P(ExactLayout, GivesBackEveryPixelThroughTheLayoutsRules) {
  const LayoutCase& c = GetParam();
  const Layout& layout = c.layout;
  const SizedPicture picture =
      BandedPicture(layout.width, layout.height, layout.lastPalette - layout.firstPalette + 1);
  TempDir dir;
  WriteFileBytes(dir / "p.bmp", EncodeSizedBmp(picture));
  std::vector<std::string> arguments = {"--no-window", c.mode};
  const std::vector<std::string> options = LayoutArguments(layout);
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back("p.bmp");
  const BinaryRun run = RunPcebg(arguments, At(dir.path()));
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  const int32_t palettes = layout.lastPalette - layout.firstPalette + 1;
  std::vector<std::string> lines = Lines(run.output);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("colors"); }),
            palettes);
  const RunFiles files = ReadRunFiles(dir.path());
  EXPECT_EQ(files.colourCodes.size(), static_cast<size_t>(2 * layout.width * layout.height));
  EXPECT_EQ(files.rawTiles.size(), static_cast<size_t>(layout.width * layout.height / 2));
  const Decoded decoded = DecodeWithLayout(files, layout);
  ASSERT_EQ(decoded.problem, "");
  int32_t wrong = 0;
  for (size_t i = 0; i < picture.pixels.size(); ++i)
    wrong += decoded.pixels[i] != picture.pixels[i];
  EXPECT_EQ(wrong, 0) << "pixels not given back";
  if (layout.width != 352 || layout.height != 224) {
    EXPECT_EQ(decoded.indices, RawIndicesInMapOrder(files.rawTiles, layout.width, layout.height));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ExactLayout,
    ::testing::Values(LayoutCase{"Width256", "--quality", {256, 224}},
                      LayoutCase{"Width320", "--quality", {320, 224}},
                      LayoutCase{"Width512Map64", "--quality", {512, 224, 256, 0, 15, 64}},
                      LayoutCase{"Largest", "--quality", {1024, 512, 512, 0, 15, 128}},
                      LayoutCase{"OneCell", "--quality", {8, 8}},
                      LayoutCase{"Width256Map128", "--dither", {256, 224, 1024, 0, 15, 128}}),
    test::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Layouts, ExactLayout,
    ::testing::Values(
        LayoutCase{"TileBase0", "--quality", {352, 224, 0}},
        LayoutCase{"TileBase128Map64", "--quality", {352, 224, 128, 0, 15, 64}},
        LayoutCase{"TileBase1000", "--quality", {352, 224, 1000}},
        LayoutCase{"OnePalette", "--quality", {352, 224, 256, 0, 0}},
        LayoutCase{"Palettes0To11", "--dither", {352, 224, 256, 0, 11}},
        LayoutCase{"Palettes4To15Filled", "--dither=ordered", {352, 224, 256, 4, 15, 64, 0x1234}}),
    test::CaseName());

// A dithered photograph of each size: the files follow the layout, the map names the records
// that the reduction wrote, and the picture they show stays close to the original.
TEST(PhotoLayout, DitheredPicturesOfEverySizeStayClose) {
  for (const Layout layout : {Layout{256, 224}, Layout{512, 224, 256, 0, 15, 64},
                              Layout{64, 512, 0, 2, 9}, Layout{1024, 64, 256, 0, 15, 128}}) {
    SCOPED_TRACE(std::to_string(layout.width) + " x " + std::to_string(layout.height));
    const SizedPicture picture = PhotoPicture(layout.width, layout.height);
    TempDir dir;
    WriteFileBytes(dir / "p.bmp", EncodeSizedBmp(picture));
    std::vector<std::string> arguments = LayoutArguments(layout);
    arguments.insert(arguments.begin(), {"--no-window", "--dither"});
    arguments.push_back("p.bmp");
    const BinaryRun run = RunPcebg(arguments, At(dir.path()));
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const RunFiles files = ReadRunFiles(dir.path());
    const Decoded decoded = DecodeWithLayout(files, layout);
    ASSERT_EQ(decoded.problem, "");
    EXPECT_EQ(decoded.indices, RawIndicesInMapOrder(files.rawTiles, layout.width, layout.height));
    double error = 0;
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
      for (int32_t k = 0; k < 3; ++k)
        error += std::abs(decoded.pixels[i][k] - picture.pixels[i][k]);
    }
    EXPECT_LT(error / (3.0 * static_cast<double>(picture.pixels.size())), 24.0);
  }
}

// --reverse with the options of the run gives the PNG that --render wrote; without them the
// files do not fit the layout of a 352 x 224 run and are refused.
TEST(ReverseLayout, ReadsTheFilesWithTheOptionsOfTheRun) {
  TempDir dir;
  WriteFileBytes(dir / "p.bmp", EncodeSizedBmp(PhotoPicture(256, 224)));
  const std::vector<std::string> layout = {"--tile-base", "1024",        "--palettes",
                                           "4-15",        "--map-width", "64"};
  std::vector<std::string> run = {"--no-window", "--dither", "--render", "run.png"};
  run.insert(run.end(), layout.begin(), layout.end());
  run.push_back("p.bmp");
  const BinaryRun converted = RunPcebg(run, At(dir.path()));
  if (converted.output.find("no PNG encoder") != std::string::npos) {
    GTEST_SKIP() << "no PNG encoder (libspng)";
  }
  ASSERT_EQ(converted.status, 0) << converted.output << converted.errors;
  std::vector<std::string> reverse = {"--reverse", ".", "--size", "256x224"};
  reverse.insert(reverse.end(), layout.begin(), layout.end());
  reverse.push_back("back.png");
  const BinaryRun back = RunPcebg(reverse, At(dir.path()));
  ASSERT_EQ(back.status, 0) << back.output << back.errors;
  const std::vector<uint8_t> png = ReadFileBytes(dir / "run.png");
  EXPECT_EQ(ReadFileBytes(dir / "back.png"), png);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ((png[18] << 8) | png[19], 256);  // the header's width and height
  EXPECT_EQ((png[22] << 8) | png[23], 224);
  const BinaryRun plain = RunPcebg({"--reverse", ".", "plain.png"}, At(dir.path()));
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.output.find("Bad results: bmp.pal is 384 bytes, not 512"), std::string::npos)
      << plain.output;
  EXPECT_FALSE(FileExists(dir / "plain.png"));
}

// The default reduction takes a tile base and a map width too: the same palettes and tiles as a
// run without them, and map words that show the same picture.
TEST(DefaultLayout, MovesOnlyTheMapWords) {
  const SizedPicture picture = PhotoPicture(352, 224);
  TempDir plainDir, laidDir;
  WriteFileBytes(plainDir / "p.bmp", EncodeSizedBmp(picture));
  WriteFileBytes(laidDir / "p.bmp", EncodeSizedBmp(picture));
  const BinaryRun plain = RunPcebg({"--no-window", "p.bmp"}, At(plainDir.path()));
  const BinaryRun laid = RunPcebg(
      {"--no-window", "--tile-base", "0x200", "--map-width", "128", "--map-fill", "7", "p.bmp"},
      At(laidDir.path()));
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(laid.status, 0) << laid.output << laid.errors;
  EXPECT_EQ(laid.output, plain.output);
  const RunFiles before = ReadRunFiles(plainDir.path());
  const RunFiles after = ReadRunFiles(laidDir.path());
  EXPECT_EQ(after.palette, before.palette);
  EXPECT_EQ(after.tileSet, before.tileSet);
  EXPECT_EQ(after.rawTiles, before.rawTiles);
  const Decoded shown = DecodeWithLayout(before, Layout{352, 224});
  const Decoded moved = DecodeWithLayout(after, Layout{352, 224, 512, 0, 15, 128, 7});
  ASSERT_EQ(moved.problem, "");
  EXPECT_EQ(moved.pixels, shown.pixels);
}

// --indexed keeps the picture's palettes at any size: palette p of the picture is palette p of
// "bmp.pal", and every pixel comes back in its own colour through the layout.
TEST(IndexedLayout, KeepsThePalettesOfAPictureOfAnySize) {
  constexpr int32_t kWidth = 256, kHeight = 64;
  std::vector<Rgb> table(256);
  for (uint32_t i = 0; i < 256; ++i) table[i] = ShownColour(i == 0 ? 0 : (i * 37) % 512);
  std::vector<uint8_t> indices(static_cast<size_t>(kWidth * kHeight));
  SizedPicture shown{kWidth, kHeight, std::vector<Rgb>(indices.size())};
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      const uint32_t palette = static_cast<uint32_t>((x / 8 + y / 8) % 16);
      const uint32_t entry = Mix(static_cast<uint32_t>(y * kWidth + x)) % 16;
      const auto index = static_cast<uint8_t>(16 * palette + entry);
      indices[static_cast<size_t>(y * kWidth + x)] = index;
      shown.At(x, y) = table[entry == 0 ? 0 : index];  // entry 0 shows colour 0
    }
  }
  TempDir dir;
  WriteFileBytes(dir / "p.bmp", EncodeSizedIndexedBmp(kWidth, kHeight, indices, table));
  const BinaryRun run =
      RunPcebg({"--no-window", "--indexed", "--tile-base", "512", "--map-width", "64", "p.bmp"},
               At(dir.path()));
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  const RunFiles files = ReadRunFiles(dir.path());
  const Decoded decoded = DecodeWithLayout(files, Layout{kWidth, kHeight, 512, 0, 15, 64});
  ASSERT_EQ(decoded.problem, "");
  EXPECT_EQ(decoded.pixels, shown.pixels);
  EXPECT_EQ(decoded.indices, RawIndicesInMapOrder(files.rawTiles, kWidth, kHeight));
  for (int32_t r = 0; r < kHeight / 8; ++r) {
    for (int32_t c = 0; c < kWidth / 8; ++c) {
      const size_t at = static_cast<size_t>(2 * (r * 64 + c));
      EXPECT_EQ(files.map[at + 1] >> 4, (r + c) % 16) << "cell " << r << ", " << c;
    }
  }
}

struct RefusalCase {
  const char* name;
  int32_t width, height;
  std::vector<std::string> options;
  int status;
  const char* message;  // the report's text, or the start of the usage error
  friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
};

class RefusedLayout : public ::testing::TestWithParam<RefusalCase> {};

// Refused with its message, and nothing beside the picture written.
TEST_P(RefusedLayout, SaysWhyAndWritesNothing) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  WriteFileBytes(dir / "p.bmp", EncodeSizedBmp(BandedPicture(c.width, c.height, 16)));
  std::vector<std::string> arguments = {"--no-window"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  arguments.push_back("p.bmp");
  const BinaryRun run = RunPcebg(arguments, At(dir.path()));
  EXPECT_EQ(run.status, c.status);
  EXPECT_NE((run.output + run.errors).find(c.message), std::string::npos)
      << run.output << run.errors;
  if (c.status == 2 || std::string(c.message).find("VRAM") == std::string::npos) {
    EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::string>{"p.bmp"});
  } else {
    // Found by the tile set pass: earlier results stay as they were, none is made.
    for (const char* name : {"bmp.pal", "bmp.set", "bmp.map"}) EXPECT_FALSE(FileExists(dir / name));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedLayout,
    ::testing::Values(
        RefusalCase{"DefaultRunOfAnotherSize",
                    256,
                    224,
                    {},
                    1,
                    "Bad picture: 256 x 224 pixels, not 352 x 224 (--quality takes any multiple "
                    "of 8 up to 1024 x 512)"},
        RefusalCase{"IndexedNoMultipleOf8",
                    12,
                    8,
                    {"--indexed"},
                    1,
                    "Bad picture: 12 x 8 pixels, not a multiple of 8"},
        RefusalCase{"NoMultipleOf8",
                    252,
                    224,
                    {"--quality"},
                    1,
                    "Bad picture: 252 x 224 pixels, not a multiple of 8 from 8 x 8 to 1024 x 512"},
        RefusalCase{"TooWide", 1032, 8, {"--dither"}, 1, "Bad picture: 1032 x 8 pixels, not a"},
        RefusalCase{"TooTall", 8, 520, {"--dither"}, 1, "Bad picture: 8 x 520 pixels, not a"},
        RefusalCase{"TilesPastVram",
                    352,
                    224,
                    {"--quality", "--tile-base", "2040"},
                    1,
                    "tiles from character 2040 pass the end of VRAM, room for 8"},
        RefusalCase{"MapNarrowerThanPicture",
                    352,
                    224,
                    {"--quality", "--map-width", "32"},
                    1,
                    "Bad layout: the picture is 44 cells wide, more than --map-width 32"},
        RefusalCase{"TilesInTheBat",
                    352,
                    224,
                    {"--quality", "--map-width", "64", "--tile-base", "100"},
                    1,
                    "Bad layout: tiles from character 100 overlap the 64 x 32 BAT, characters 0 "
                    "to 127"},
        RefusalCase{"TallBat",
                    1024,
                    512,
                    {"--quality", "--map-width", "128", "--tile-base", "256"},
                    1,
                    "overlap the 128 x 64 BAT, characters 0 to 511"},
        RefusalCase{"TileBaseOutsideVram",
                    352,
                    224,
                    {"--quality", "--tile-base", "2048"},
                    2,
                    "--tile-base"},
        RefusalCase{
            "BackwardPalettes", 352, 224, {"--quality", "--palettes", "5-4"}, 2, "--palettes"},
        RefusalCase{
            "PalettesOfTheDefaultRun", 352, 224, {"--palettes", "0-11"}, 2, "--palettes needs"},
        RefusalCase{"NoBatWidth", 352, 224, {"--quality", "--map-width", "48"}, 2, "--map-width"},
        RefusalCase{
            "FillWithoutWidth", 352, 224, {"--quality", "--map-fill", "0"}, 2, "--map-fill needs"}),
    test::CaseName());

}  // namespace
}  // namespace pcebg::test
