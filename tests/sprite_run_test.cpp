// The sprite run through the real binary: sheets with alpha (PNG, 32-bit BMP) or a transparent
// colour come back from spr.pat, spr.pal and spr.tab pixel for pixel by the tests' own decoder;
// --render draws what the files show, --reverse draws the same; refusals write nothing, and a
// run killed at any change of its commit leaves the earlier or the new files.
#include <gtest/gtest.h>
#include <signal.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fault_support.h"
#include "sprite_decoder.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A sheet of RGBA pixels, top row first.
struct Sheet {
  int32_t width = 0;
  int32_t height = 0;
  Bytes rgba;
  // Packs an opaque pixel as 0xRRGGBB with the top byte 0, so it can never equal kClear, whose
  // bits are all set. Alpha 127 shows nothing and alpha 128 shows the colour. No bounds check: x
  // and y must lie inside the sheet.
  uint32_t Shown(int32_t x, int32_t y) const {
    const uint8_t* p = &rgba[size_t(4 * (y * width + x))];
    return p[3] < 128 ? kClear : (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  }
};

// Frames of console colours, frame f from one of four sets of 12; a quarter of the pixels are
// transparent, with colours of their own under alpha below 128 (or the key colour).
Sheet DrawSheet(FrameSize frame, int32_t columns, int32_t rows, uint32_t seed) {
  Sheet sheet{columns * frame.width, rows * frame.height, {}};
  sheet.rgba.resize(size_t(4 * sheet.width * sheet.height));
  // mt19937 gives the same numbers for the same seed on every platform, so a seed names one fixed
  // sheet. Adding or moving a draw below changes every later pixel.
  std::mt19937 random(seed);
  for (int32_t y = 0; y < sheet.height; ++y) {
    for (int32_t x = 0; x < sheet.width; ++x) {
      const int32_t f = y / frame.height * columns + x / frame.width;
      // The level codes of the four sets don't overlap: set 0 runs from 1 to 56, set 3 from 292 to
      // 347. Twelve colours fit the 15 visible entries of one palette, so conversion can be exact.
      // The + 1 keeps code 0, black, out of every sheet, and the key colour FF00FF, code 455, lies
      // above the highest code.
      const uint32_t rgb = ConsoleColour(uint32_t(f % 4) * 97 + random() % 12 * 5 + 1);
      uint8_t* p = &sheet.rgba[size_t(4 * (y * sheet.width + x))];
      p[0] = uint8_t(rgb >> 16), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb);
      // Both sides of the 128 threshold get varied alpha values, not just 0 and 255, so a reader
      // that treats only alpha 0 as transparent fails.
      p[3] = random() % 4 == 0 ? uint8_t(random() % 128) : uint8_t(128 + random() % 128);
    }
  }
  return sheet;
}

// Encodes in memory and returns an empty vector if any spng step fails; the run on that file then
// shows the fault. The && chain stops at the first error, and the option to encode to a buffer has
// to be set before encoding starts.
Bytes EncodePngRgba(const Sheet& sheet) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_ihdr header{};
  header.width = uint32_t(sheet.width), header.height = uint32_t(sheet.height);
  header.bit_depth = 8, header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  Bytes png;
  if (spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1) == 0 && spng_set_ihdr(ctx, &header) == 0 &&
      spng_encode_image(ctx, sheet.rgba.data(), sheet.rgba.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) == 0) {
    size_t size = 0;
    int error = 0;
    // The buffer passes to the caller here: freeing the context does not free it, so it is copied
    // and released by hand.
    auto* buffer = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
    png.assign(buffer, buffer + size);
    free(buffer);
  }
  spng_ctx_free(ctx);
  return png;
}

// Returns three bytes a pixel without alpha, or nullopt on any spng error. The size is written in
// either case and stays 0 x 0 when the header could not be read, so callers test the result first.
std::optional<Bytes> DecodePngRgb(const Bytes& png, int32_t& width, int32_t& height) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_ihdr header{};
  size_t size = 0;
  Bytes rgb;
  bool good = spng_set_png_buffer(ctx, png.data(), png.size()) == 0 &&
              spng_get_ihdr(ctx, &header) == 0 &&
              spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0;
  if (good) {
    rgb.resize(size);
    good = spng_decode_image(ctx, rgb.data(), size, SPNG_FMT_RGB8, 0) == 0;
  }
  spng_ctx_free(ctx);
  width = int32_t(header.width), height = int32_t(header.height);
  return good ? std::optional<Bytes>(rgb) : std::nullopt;
}

// BMP fields are little-endian, so the low byte goes first; bits above the low 16 are dropped.
void Put16(Bytes& b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void Put32(Bytes& b, uint32_t v) { Put16(b, v & 0xFFFF), Put16(b, v >> 16); }

// A BMP of the sheet: 32 bits with an alpha mask (108-byte header, top-down), or 24 bits with
// every transparent pixel in the key colour.
Bytes EncodeSheetBmp(const Sheet& sheet, std::optional<uint32_t> key) {
  const uint32_t bits = key ? 24 : 32;
  // BMP rows fill whole 4-byte units: 5 pixels of 24 bits take 15 bytes and are stored in 16.
  const uint32_t rowBytes = (uint32_t(sheet.width) * bits / 8 + 3) & ~3u;
  const uint32_t header = key ? 40 : 108;
  Bytes b = {'B', 'M'};
  // The three fields that follow the "BM" mark: the size of the whole file, a reserved zero, and
  // the offset of the pixels, which start right after the 14-byte file header and the second
  // header.
  Put32(b, 14 + header + rowBytes * uint32_t(sheet.height)), Put32(b, 0), Put32(b, 14 + header);
  Put32(b, header), Put32(b, uint32_t(sheet.width));
  // A negative height marks rows stored top-down, a positive one bottom-up. The row loop below
  // must choose its order by the same test of the key, or the picture comes out upside down.
  Put32(b, key ? uint32_t(sheet.height) : uint32_t(-sheet.height));
  // One plane, the depth, then the compression field: 0 for plain pixels, 3 for channels given by
  // masks.
  Put16(b, 1), Put16(b, bits), Put32(b, key ? 0 : 3), Put32(b, 0);
  // Resolution and colour counts, all left 0; these 16 bytes complete the first 40 of the header.
  for (int32_t i = 0; i < 4; ++i) Put32(b, 0);
  if (!key) {
    for (uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) Put32(b, mask);
    // 40 bytes of common fields, 16 of masks and these 52 make the 108 that the header declares.
    b.resize(b.size() + 52, 0);  // colour space, end points, gamma
  }
  for (int32_t r = 0; r < sheet.height; ++r) {
    const int32_t y = key ? sheet.height - 1 - r : r;
    const size_t start = b.size();
    for (int32_t x = 0; x < sheet.width; ++x) {
      const uint8_t* p = &sheet.rgba[size_t(4 * (y * sheet.width + x))];
      // 24 bits have no room for alpha, so a transparent pixel's own colour is replaced by the
      // key. The 32-bit form keeps that colour under its low alpha.
      const uint32_t rgb = key && p[3] < 128 ? *key : uint32_t(p[0] << 16 | p[1] << 8 | p[2]);
      // Blue, green, red, then alpha: the byte order that the four masks describe when read as a
      // little-endian word.
      b.insert(b.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16)});
      if (!key) b.push_back(p[3]);
    }
    b.resize(start + rowBytes, 0);
  }
  return b;
}

// The braces fill by position: patterns, palettes, table.
SpriteFiles ReadSpriteFiles(const std::string& directory) {
  return {ReadFileBytes(directory + "/spr.pat"), ReadFileBytes(directory + "/spr.pal"),
          ReadFileBytes(directory + "/spr.tab")};
}

enum class Format { kPng, kAlphaBmp, kKeyedBmp };

// One conversion and how to read it back. base and first must repeat what the options ask for,
// because the decoder subtracts them: with --sprite-base 0x2000, pattern number 128 in VRAM is the
// first pattern of spr.pat.
struct SheetCase {
  const char* name;
  FrameSize frame;
  int32_t columns, rows;
  Format format;
  std::vector<std::string> options;
  int32_t base = 0x4000;
  int32_t first = 0;
};

const SheetCase kSheets[] = {
    {"Png32x32", {32, 32}, 4, 2, Format::kPng, {}},
    {"Png16x16Dither", {16, 16}, 4, 4, Format::kPng, {"--dither"}},
    {"Png48x32OrderedPlaced",
     {48, 32},
     3,
     2,
     Format::kPng,
     {"--dither=ordered", "--palettes", "4-7", "--sprite-base", "0x2000"},
     0x2000,
     4},
    {"AlphaBmp32x64", {32, 64}, 2, 2, Format::kAlphaBmp, {}},
    {"KeyedBmp64x32", {64, 32}, 2, 2, Format::kKeyedBmp, {"--transparent", "FF00FF"}},
};

// googletest finds this by name and prints the case's name in its reports in place of the raw
// bytes of the struct.
void PrintTo(const SheetCase& c, std::ostream* out) { *out << c.name; }

class SheetsComeBack : public testing::TestWithParam<SheetCase> {};

TEST_P(SheetsComeBack, EveryFramePixelAndTheRenderedGrid) {
  const SheetCase& c = GetParam();
  TempDir dir;
  const Sheet sheet = DrawSheet(c.frame, c.columns, c.rows, 11);
  const std::string name = c.format == Format::kPng ? "sheet.png" : "sheet.bmp";
  WriteFileBytes(dir / name, c.format == Format::kPng
                                 ? EncodePngRgba(sheet)
                                 : EncodeSheetBmp(sheet, c.format == Format::kKeyedBmp
                                                             ? std::optional<uint32_t>(0xFF00FF)
                                                             : std::nullopt));
  const std::string size = std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height);
  std::vector<std::string> args = {"--no-window", "--sprites", size};
  args.insert(args.end(), c.options.begin(), c.options.end());
  // The sheet's name closes the command line, after the case's own options.
  args.insert(args.end(), {"--render", "render.png", "--header", "sheet.h", name});
  const BinaryRun run = RunPcebg(args, At(dir.path()));
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  std::vector<std::string> names = {name, "render.png", "sheet.h", "spr.pal", "spr.pat", "spr.tab"};
  std::sort(names.begin(), names.end());
  // The comparison is with the complete list, the sheet included, so one file too many fails as
  // surely as a missing one.
  EXPECT_EQ(ListDirectory(dir.path()), names) << "no background files, no working files";

  // Every frame pixel as the sheet has it.
  const SpriteFiles files = ReadSpriteFiles(dir.path());
  const auto frames = DecodeAsTheConsole(files, c.frame, c.base, c.first);
  // Stops here on a wrong count, since the loop below indexes frames by the sheet's grid.
  ASSERT_EQ(frames.size(), size_t(c.columns * c.rows));
  int32_t wrong = 0;
  for (int32_t y = 0; y < sheet.height; ++y) {
    for (int32_t x = 0; x < sheet.width; ++x) {
      // Sheet position to frame and place in it: with 48 x 32 frames in 3 columns, pixel (100, 40)
      // is in frame 1 * 3 + 2 = 5, at 8 * 48 + 4 = 388.
      const auto& frame = frames[size_t(y / c.frame.height * c.columns + x / c.frame.width)];
      // Mismatches are summed so that a broken conversion gives one failure, not thousands.
      wrong += frame[size_t(y % c.frame.height * c.frame.width + x % c.frame.width)] !=
               sheet.Shown(x, y);
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels shown otherwise than the sheet has them";
  // A pattern is 16 x 16 pixels in four planes of 32 bytes, hence 128 bytes each.
  EXPECT_NE(run.output.find(std::to_string(frames.size()) + " frames, " +
                            std::to_string(files.patterns.size() / 128) + " patterns"),
            std::string::npos)
      << run.output;
  const Bytes headerBytes = ReadFileBytes(dir / "sheet.h");
  const std::string header(headerBytes.begin(), headerBytes.end());
  // The closing space ends the number: without it a count of 8 would also match 80.
  EXPECT_NE(header.find("#define SHEET_FRAMES " + std::to_string(frames.size()) + " "),
            std::string::npos)
      << header;

  // The PNG: the frames the files show, as the sheet lays them out, transparent pixels black.
  int32_t width = 0, height = 0;
  const Bytes png = ReadFileBytes(dir / "render.png");
  const std::optional<Bytes> rgb = DecodePngRgb(png, width, height);
  // These must stop the test: the loop below dereferences rgb and takes its coordinates from width
  // and height.
  ASSERT_TRUE(rgb);
  ASSERT_EQ(width, sheet.width);
  ASSERT_EQ(height, sheet.height);
  for (int32_t i = 0; i < width * height; ++i) {
    const uint32_t shown = sheet.Shown(i % width, i / width);
    // Black stands for transparent without doubt here, since DrawSheet gives no opaque pixel the
    // colour black.
    const uint32_t expected = shown == kClear ? 0 : shown;
    const uint8_t* p = &(*rgb)[size_t(3 * i)];
    ASSERT_EQ(uint32_t(p[0] << 16 | p[1] << 8 | p[2]), expected) << i % width << ", " << i / width;
  }

  // --reverse draws the same PNG from the files.
  std::vector<std::string> reverse = {
      "--no-window", "--reverse", ".", "--sprites", size, "--columns", std::to_string(c.columns)};
  // Only the options that place palettes and patterns are handed on; the dither options concern
  // the conversion alone. spr.tab holds no column count, which is why --columns is given above.
  // Writing i + 1 < size() also holds for a case without options, where size() - 1 would wrap
  // around.
  for (size_t i = 0; i + 1 < c.options.size(); ++i) {
    if (c.options[i] == "--palettes" || c.options[i] == "--sprite-base") {
      reverse.insert(reverse.end(), {c.options[i], c.options[i + 1]});
    }
  }
  reverse.push_back("reverse.png");
  const BinaryRun back = RunPcebg(reverse, At(dir.path()));
  ASSERT_EQ(back.status, 0) << back.output << back.errors;
  // Compares whole files, so the two runs must agree in the encoding of the PNG and not only in
  // its pixels.
  EXPECT_EQ(ReadFileBytes(dir / "reverse.png"), png);
}

INSTANTIATE_TEST_SUITE_P(Sheets, SheetsComeBack, testing::ValuesIn(kSheets), CaseName());

// --indexed: a BMP of 8 bits whose index 16 p + e is entry e of palette p (entry 0
// transparent) keeps its palettes; frame f of the 352 x 224 sheet takes palette f % 4 + 1, and
// its 308 patterns fit from VRAM word 0x2000.
TEST(SpriteRun, IndexedSheetKeepsItsPalettesAndEntries) {
  TempDir dir;
  std::vector<std::array<uint8_t, 3>> table(256);
  for (size_t i = 0; i < table.size(); ++i) {
    // 7 is odd, so i * 7 % 512 differs for each of the 256 entries. No two share a colour, and a
    // pixel shown from a wrong entry or palette can't pass unseen.
    const uint32_t rgb = ConsoleColour(uint32_t(i * 7 % 512));
    table[i] = {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)};
  }
  std::mt19937 random(4);
  std::vector<uint8_t> indices(static_cast<size_t>(kPicturePixels));
  for (int32_t i = 0; i < kPicturePixels; ++i) {
    // 352 pixels hold 11 frames across: pixel (100, 40) is in frame 1 * 11 + 3 = 14, which takes
    // palette 14 % 4 + 1 = 3 and so indices 48 to 63.
    const int32_t f = i / kPictureWidth / 32 * 11 + i % kPictureWidth / 32;
    indices[size_t(i)] = uint8_t(16 * (f % 4 + 1) + random() % 16);
  }
  WriteFileBytes(dir / "sheet.bmp", EncodeIndexedBmp(indices, table));
  // A pattern fills 64 words and VRAM ends at 0x8000, so 0x2000 leaves room for 384 patterns;
  // 0x4000 would leave 256, too few for the 308.
  const BinaryRun run = RunPcebg(
      {"--no-window", "--sprites", "32x32", "--indexed", "--sprite-base", "0x2000", "sheet.bmp"},
      At(dir.path()));
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  // The first palette stays at 0: the sheet's palettes 1 to 4 keep their numbers, with palette 0
  // unused by any pixel.
  const auto frames = DecodeAsTheConsole(ReadSpriteFiles(dir.path()), {32, 32}, 0x2000);
  // 11 columns by 7 rows of 32 x 32 frames.
  ASSERT_EQ(frames.size(), 77u);
  for (int32_t i = 0; i < kPicturePixels; ++i) {
    const int32_t x = i % kPictureWidth, y = i / kPictureWidth;
    const uint8_t index = indices[size_t(i)];
    const uint32_t expected =
        index % 16 == 0 ? kClear
                        : uint32_t(table[index][0] << 16 | table[index][1] << 8 | table[index][2]);
    ASSERT_EQ(frames[size_t(y / 32 * 11 + x / 32)][size_t(y % 32 * 32 + x % 32)], expected)
        << x << ", " << y;
  }
}

// A directory that holds the files of a run on sheet A, and sheet B beside them.
class EarlierSprites : public testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(dir_ / "a.png", EncodePngRgba(DrawSheet({32, 32}, 2, 2, 1)));
    // Four frames in one row, 128 x 32 pixels; a message in kRefusals quotes this size, so the two
    // change together.
    WriteFileBytes(dir_ / "b.png", EncodePngRgba(DrawSheet({32, 32}, 4, 1, 2)));
    const BinaryRun run = RunPcebg({"--no-window", "--sprites", "32x32", "a.png"}, At(dir_.path()));
    // A failed assertion in SetUp also keeps the test body from running, so the tests can rely on
    // the earlier files being there.
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    earlier_ = ReadSpriteFiles(dir_.path());
    AgeEntries(dir_.path());
  }
  TempDir dir_;
  SpriteFiles earlier_;
};

struct Refusal {
  const char* name;
  std::vector<std::string> args;  // before the sheet
  std::string sheet;
  // In the table, 2 goes with options that clash or have a malformed value, and 1 with a sheet,
  // layout or output name that the run itself refuses.
  int status;
  const char* message;  // in the line on standard error
};

// Each row should break a single rule. 0x7FC0 is a multiple of 64 and passes the alignment check,
// but leaves room for one pattern only; wide.png, 257 frames of 16 pixels, is 4112 wide, just past
// the limit of 4096.
const Refusal kRefusals[] = {
    {"NoWholeFrames",
     {"--sprites", "48x48"},
     "b.png",
     1,
     "128 x 32 pixels, not whole frames of 48 x 48"},
    {"BadFrameSide",
     {"--sprites", "24x16"},
     "b.png",
     1,
     "frames of 24 x 16, not multiples of 16 up to 256"},
    {"PatternsPastVram",
     {"--sprites", "32x32", "--sprite-base", "0x7FC0"},
     "b.png",
     1,
     "pass the end of VRAM"},
    {"IndexedWithoutPalette",
     {"--sprites", "32x32", "--indexed"},
     "b.png",
     1,
     "no palette for --indexed"},
    {"SheetTooLarge",
     {"--sprites", "16x16"},
     "wide.png",
     1,
     "4112 x 16 pixels, more than 4096 x 4096"},
    {"RenderIsASpriteFile",
     {"--sprites", "32x32", "--render", "spr.pat"},
     "b.png",
     1,
     "spr.pat: it is one of the run's files"},
    {"BackgroundOption",
     {"--sprites", "32x32", "--tile-base", "300"},
     "b.png",
     2,
     "option --sprites takes none of --tile-base, --map-width, --map-fill, --colour-zero, "
     "--blank-tile, --compress, --show, --size"},
    {"SpriteBaseUnaligned",
     {"--sprites", "32x32", "--sprite-base", "0x4001"},
     "b.png",
     2,
     "a multiple of 64, not 0x4001"},
    {"SpriteOptionAlone",
     {"--sprite-base", "0x4000"},
     "b.png",
     2,
     "option --sprite-base needs --sprites"},
    {"TransparentWithIndexed",
     {"--sprites", "32x32", "--indexed", "--transparent", "FF00FF"},
     "b.png",
     2,
     "option --transparent needs --sprites without --indexed"},
    // The background runs refuse transparent pixels as before.
    {"BackgroundRunRefusesAlpha", {"--quality"}, "b.png", 1, "transparent pixels"},
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

// EarlierSprites is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SpriteRefusals : public EarlierSprites, public testing::WithParamInterface<Refusal> {};

TEST_P(SpriteRefusals, WriteNothing) {
  const Refusal& r = GetParam();
  // Drawn just for the row that names it, and before the snapshot, or the file itself would count
  // as a change.
  if (r.sheet == "wide.png") {
    Sheet wide = DrawSheet({16, 16}, 257, 1, 3);
    WriteFileBytes(dir_ / "wide.png", EncodePngRgba(wide));
    AgeEntries(dir_.path());
  }
  const Snapshot before = TakeSnapshot(dir_.path());
  std::vector<std::string> args = {"--no-window"};
  args.insert(args.end(), r.args.begin(), r.args.end());
  args.push_back(r.sheet);
  const BinaryRun run = RunPcebg(args, At(dir_.path()));
  EXPECT_EQ(run.status, r.status) << run.output << run.errors;
  EXPECT_NE(run.errors.find(r.message), std::string::npos) << run.errors;
  // An empty text means no difference. The directory holds an earlier run's files, so this also
  // shows that a refused run leaves those untouched.
  EXPECT_EQ(ChangesBetween(before, TakeSnapshot(dir_.path()), {}), "");
  EXPECT_EQ(TemporaryNamesIn(dir_.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Table, SpriteRefusals, testing::ValuesIn(kRefusals), CaseName());

// Killed before each change of the directory that its commit makes (the record, three exchanges,
// three removals, the record's removal), and then recovered: the earlier three files or the new.
TEST_F(EarlierSprites, KilledAtEveryStepLeavesTheEarlierOrTheNewFiles) {
  // An undisturbed run on sheet B in a directory of its own gives the files to compare with, while
  // dir_ keeps those of sheet A.
  TempDir later;
  WriteFileBytes(later / "b.png", ReadFileBytes(dir_ / "b.png"));
  ASSERT_EQ(RunPcebg({"--no-window", "--sprites", "32x32", "b.png"}, At(later.path())).status, 0);
  const SpriteFiles newer = ReadSpriteFiles(later.path());
  // If both sheets gave the same patterns, the comparisons below could hardly tell the earlier
  // files from the new.
  ASSERT_NE(newer.patterns, earlier_.patterns);
  bool sawEarlier = false, sawNewer = false;
  // The commit makes 1 + 3 + 3 + 1 = 8 changes. Step 9 is never reached, so that run finishes; it
  // shows that no ninth change exists. A commit with more or fewer steps needs both this bound and
  // the 8 below changed.
  for (int step = 1; step <= 9; ++step) {
    SCOPED_TRACE("killed before change " + std::to_string(step));
    // The previous round may have left the new files, so each round puts the earlier ones back. A
    // name that is already gone is no error here.
    for (const char* name : {"spr.pat", "spr.pal", "spr.tab"}) (void)unlink((dir_ / name).c_str());
    WriteFileBytes(dir_ / "spr.pat", earlier_.patterns);
    WriteFileBytes(dir_ / "spr.pal", earlier_.palettes);
    WriteFileBytes(dir_ / "spr.tab", earlier_.table);
    RunSettings settings = At(dir_.path());
    std::string skipReason;
    if (!LoadFaultShim(settings, skipReason)) GTEST_SKIP() << skipReason;
    settings.environment["PCEBG_FAULT_STEP"] = std::to_string(step);
    settings.environment["PCEBG_FAULT_STEP_ACTION"] = "kill";
    const BinaryRun killed = RunPcebg({"--no-window", "--sprites", "32x32", "b.png"}, settings);
    // 137 stands for death by SIGKILL, as shells report it.
    EXPECT_EQ(killed.status, step <= 8 ? 128 + SIGKILL : 0) << killed.errors;
    // Built from fresh settings: the fault variables set above must not reach the recovery, or it
    // could be killed as well.
    const BinaryRun recover = RunPcebg({"--recover", "."}, At(dir_.path()));
    EXPECT_EQ(recover.status, 0) << recover.errors;
    const SpriteFiles after = ReadSpriteFiles(dir_.path());
    // All three files have to come from the same run; new patterns beside an earlier table make
    // both flags false.
    const bool isEarlier = after.patterns == earlier_.patterns &&
                           after.palettes == earlier_.palettes && after.table == earlier_.table;
    const bool isNewer = after.patterns == newer.patterns && after.palettes == newer.palettes &&
                         after.table == newer.table;
    EXPECT_TRUE(isEarlier || isNewer) << "a mix of the two runs' files";
    sawEarlier |= isEarlier, sawNewer |= isNewer;
    EXPECT_EQ(TemporaryNamesIn(dir_.path()), "");
  }
  // The finished run of step 9 accounts for the new files, so this demands that at least one
  // killed run came back to the earlier ones.
  EXPECT_TRUE(sawEarlier && sawNewer);
}

}  // namespace
}  // namespace pcebg::test
