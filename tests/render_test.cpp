// --render and --reverse through the real binary: the PNG holds, pixel for pixel, the picture
// that the three result files show, as libspng and ImageMagick decode it; the reverse mode gives
// the same PNG from the files and refuses files that do not fit together, writing nothing.
#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace pcebg::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kPictureName = "picture.bmp";
constexpr const char* kPngName = "result.png";

// The depth and colour type are those stated in the PNG's header, while rgb is always converted to
// 8-bit RGB. A wrong format therefore shows in the header fields and not in the pixels.
struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colourType = 0;
  Bytes rgb;  // 8-bit red, green, blue, rows top first
};

std::optional<DecodedPng> DecodeWithSpng(const Bytes& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) return std::nullopt;
  DecodedPng decoded;
  spng_ihdr header{};
  size_t size = 0;
  // The order matters: the buffer must be set before the header can be read, and the size is
  // needed before the pixels are decoded. Each call returns 0 on success, and the chain stops at
  // the first failure.
  bool good = spng_set_png_buffer(ctx, png.data(), png.size()) == 0 &&
              spng_get_ihdr(ctx, &header) == 0 &&
              spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0;
  if (good) {
    decoded.width = header.width;
    decoded.height = header.height;
    decoded.bitDepth = header.bit_depth;
    decoded.colourType = header.color_type;
    decoded.rgb.resize(size);
    good = spng_decode_image(ctx, decoded.rgb.data(), size, SPNG_FMT_RGB8, 0) == 0;
  }
  // The context is freed on success and failure alike, before either return; the pixels are
  // already in a buffer that decoded owns.
  spng_ctx_free(ctx);
  if (!good) return std::nullopt;
  return decoded;
}

// ImageMagick's reading of the PNG as 8-bit RGB, or nothing when it fails or is missing.
std::optional<Bytes> DecodeWithImageMagick(const std::string& path) {
  // The png: prefix makes ImageMagick read the file as PNG whatever its name, and rgb:- sends bare
  // samples to the pipe. The path stands in single quotes for the shell, so it must not contain
  // one itself.
  FILE* pipe = popen(("convert 'png:" + path + "' -depth 8 rgb:- 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  Bytes bytes;
  std::array<uint8_t, 65536> chunk{};
  size_t n = 0;
  // A pipe may deliver its data in pieces, so reading goes on until fread returns 0.
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
  }
  // The exit status is known only now, so bytes from a failed conversion are dropped here.
  if (pclose(pipe) != 0) return std::nullopt;
  return bytes;
}

bool HaveImageMagick() { return std::system("convert -version >/dev/null 2>&1") == 0; }

// The picture that the three files show, at floor(L x 255 / 7) for level L, from the tests'
// own decoder.
Bytes ExpectedRgb(const std::string& directory) {
  std::string problem;
  const auto codes =
      DecodePicture(ReadFileBytes(directory + "/bmp.pal"), ReadFileBytes(directory + "/bmp.set"),
                    ReadFileBytes(directory + "/bmp.map"), problem);
  // This is EXPECT and not ASSERT because a fatal assertion can only return from a void function.
  // The check below then returns an empty picture before codes is used.
  EXPECT_TRUE(codes) << problem;
  Bytes rgb;
  if (!codes) return rgb;
  for (const ColourCode code : *codes) {
    for (const int32_t level : {RedLevel(code), GreenLevel(code), BlueLevel(code)}) {
      // Integer division gives the floor: level 3 becomes 765 / 7 = 109, and level 7 becomes 255.
      rgb.push_back(static_cast<uint8_t>(level * 255 / 7));
    }
  }
  return rgb;
}

// The first pixel where two RGB pictures of 352 x 224 differ, or empty.
std::string FirstDifference(const Bytes& actual, const Bytes& expected) {
  // The sizes must agree first, since the loop reads expected at the positions of actual.
  if (actual.size() != expected.size()) {
    return std::to_string(actual.size()) + " bytes, expected " + std::to_string(expected.size());
  }
  int32_t count = 0;
  std::string first;
  for (size_t i = 0; i < actual.size(); i += 3) {
    if (std::equal(actual.begin() + static_cast<long>(i), actual.begin() + static_cast<long>(i + 3),
                   expected.begin() + static_cast<long>(i))) {
      continue;
    }
    // The count goes on after the first difference, so the message tells one stray pixel from a
    // broken picture.
    if (count++ == 0) {
      const size_t pixel = i / 3;
      // Byte 1059 belongs to pixel 353, which is column 1 of row 1.
      first = "pixel (" + std::to_string(pixel % kPictureWidth) + ", " +
              std::to_string(pixel / kPictureWidth) + ")";
    }
  }
  return count == 0 ? "" : std::to_string(count) + " pixels differ, first at " + first;
}

struct RenderCase {
  const char* name;
  // A function rather than a picture, so that the picture is made when its test runs and not when
  // the suite is registered.
  std::function<RgbPicture()> picture;
  std::vector<std::string> options;
};
// GoogleTest finds this by the type's namespace and uses it to show the parameter.
void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, the_png_is_the_result_and_the_reverse_mode_gives_it_again) {
  const RenderCase& c = GetParam();
  const Bytes picture = EncodeBmp(c.picture());
  // Two directories get the same picture, one run without --render and one with it, so that
  // everything the two runs leave can be compared.
  TempDir plain;
  TempDir rendered;
  WriteFileBytes(plain / kPictureName, picture);
  WriteFileBytes(rendered / kPictureName, picture);
  WriteFileBytes(rendered / kPngName, {'o', 'l', 'd'});  // an earlier PNG is replaced
  std::vector<std::string> arguments = c.options;
  arguments.push_back(kPictureName);
  const BinaryRun without = RunPcebg(arguments, At(plain.path()));
  // The option goes in front of those of the case, and the picture's name stays last. The run
  // without it had to come first, because both use this one vector.
  arguments.insert(arguments.begin(), {"--render", kPngName});
  const BinaryRun with = RunPcebg(arguments, At(rendered.path()));

  // The run is the same run, with the PNG beside its files.
  ASSERT_EQ(with.status, 0) << with.output << with.errors;
  // Both runs use the same relative names in their own directories, so the text must match to the
  // letter.
  EXPECT_EQ(with.output, without.output);
  EXPECT_EQ(with.errors, "");
  const RunFiles a = ReadRunFiles(plain.path());
  const RunFiles b = ReadRunFiles(rendered.path());
  // Comparing inside EXPECT_TRUE keeps a failure from printing whole files.
  EXPECT_TRUE(a.palette == b.palette && a.tileSet == b.tileSet && a.map == b.map);
  std::vector<std::string> names = ListDirectory(plain.path());
  // The PNG may be the only extra name, so a temporary file left behind fails the test too.
  names.push_back(kPngName);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(ListDirectory(rendered.path()), names);

  const Bytes png = ReadFileBytes(rendered / kPngName);
  const auto decoded = DecodeWithSpng(png);
  ASSERT_TRUE(decoded) << "libspng cannot decode the PNG";
  EXPECT_EQ(decoded->width, 352u);
  EXPECT_EQ(decoded->height, 224u);
  EXPECT_EQ(decoded->bitDepth, 8);
  EXPECT_EQ(decoded->colourType, SPNG_COLOR_TYPE_TRUECOLOR);
  // The expected picture comes from the three result files, not from the source picture, which the
  // conversion may have changed by reducing its colours.
  const Bytes expected = ExpectedRgb(rendered.path());
  EXPECT_EQ(FirstDifference(decoded->rgb, expected), "") << "libspng's reading";
  // Without ImageMagick this second reading is skipped, and libspng's alone decides.
  if (HaveImageMagick()) {
    const auto magick = DecodeWithImageMagick(rendered / kPngName);
    ASSERT_TRUE(magick) << "ImageMagick cannot decode the PNG";
    EXPECT_EQ(FirstDifference(*magick, expected), "") << "ImageMagick's reading";
  }

  // The reverse mode renders the same files to the same PNG, and changes nothing else.
  TempDir elsewhere;
  const std::vector<std::string> before = ListDirectory(rendered.path());
  const BinaryRun reverse =
      RunPcebg({"--reverse", rendered.path(), "again.png"}, At(elsewhere.path()));
  ASSERT_EQ(reverse.status, 0) << reverse.output << reverse.errors;
  EXPECT_EQ(reverse.output, "");
  // The bytes of the whole file must match, not just its pixels, so both modes have to encode in
  // the same way.
  EXPECT_EQ(ReadFileBytes(elsewhere / "again.png"), png);
  EXPECT_EQ(ListDirectory(elsewhere.path()), std::vector<std::string>{"again.png"});
  EXPECT_EQ(ListDirectory(rendered.path()), before);
}

// CaseName turns each case into the name of its test; GoogleTest needs these to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    pictures, RenderTest,
    ::testing::Values(
        RenderCase{"photo", [] { return PhotoLikePicture(11); }, {}},
        RenderCase{"distinct_tiles", DistinctTilesPicture, {}},
        RenderCase{
            "few_colours_in_a_directory", [] { return FewColoursPicture(12, 9); }, {"-o", "."}},
        RenderCase{"photo_dither", [] { return PhotoLikePicture(13); }, {"--dither"}}),
    test::CaseName());

// The map has 44 words of two bytes in a row, low byte first. Row 9, column 14 is at 88 * 9 + 2 *
// 14 = 820.
void SetMapWord(Bytes& map, int32_t row, int32_t column, uint16_t word) {
  map[static_cast<size_t>(88 * row + 2 * column)] = static_cast<uint8_t>(word);
  map[static_cast<size_t>(88 * row + 2 * column + 1)] = static_cast<uint8_t>(word >> 8);
}

// The results of a run in "files", which the case damages; the reverse mode runs in the
// directory "files" is in, with the arguments the case gives.
struct ReverseCase {
  const char* name;
  // Damages the files if the case needs it and returns the arguments for the run; tiles is the
  // number of tiles in the undamaged tile set.
  std::function<std::vector<std::string>(const TempDir&, int32_t tiles)> prepare;
  // The failure report's line; NEXT and LAST stand for the characters after and at the end of
  // the tile set.
  std::string report;
};
void PrintTo(const ReverseCase& c, std::ostream* out) { *out << c.name; }

class ReverseRefusalTest : public ::testing::TestWithParam<ReverseCase> {
 protected:
  // The conversion runs once for the whole suite. Each test works on its own copy of the three
  // files, so damage in one case does not reach another.
  static void SetUpTestSuite() {
    results_ = new TempDir;
    WriteFileBytes(*results_ / kPictureName, EncodeBmp(PhotoLikePicture(14)));
    const BinaryRun run = RunPcebg({kPictureName}, At(results_->path()));
    ASSERT_EQ(run.status, 0) << run.output;
  }
  static void TearDownTestSuite() { delete results_; }
  static inline TempDir* results_ = nullptr;
};

TEST_P(ReverseRefusalTest, refuses_with_exit_1_and_writes_no_png) {
  TempDir work;
  ASSERT_EQ(mkdir((work / "files").c_str(), 0755), 0);
  for (const char* name : {"bmp.pal", "bmp.set", "bmp.map"}) {
    WriteFileBytes(work / "files/" + name, ReadFileBytes(*results_ / name));
  }
  // An older PNG stands at the target name, so a refusal that had already emptied or replaced it
  // would be noticed.
  WriteFileBytes(work / kPngName, {'o', 'l', 'd'});
  const auto tiles = static_cast<int32_t>(ReadFileBytes(*results_ / "bmp.set").size() / 32);
  // The case must do its damage before the directory is recorded below, or its own changes would
  // look like the program's.
  const std::vector<std::string> arguments = GetParam().prepare(work, tiles);
  std::vector<std::pair<std::string, Bytes>> before;
  for (const std::string& name : ListDirectory(work.path())) {
    // The subdirectory cannot be read as a file; its entries are recorded by the next loop.
    if (name != "files") before.emplace_back(name, ReadFileBytes(work / name));
  }
  for (const std::string& name : ListDirectory(work / "files")) {
    before.emplace_back("files/" + name, ReadFileBytes(work / "files/" + name));
  }

  const BinaryRun run = RunPcebg(arguments, At(work.path()));

  std::string report = GetParam().report;
  // Characters are numbered from 256. With 100 tiles the last would be 355 and the next 356.
  // Reports without these words pass through unchanged.
  for (const auto& [name, value] :
       {std::pair{std::string("NEXT"), 256 + tiles}, std::pair{std::string("LAST"), 255 + tiles}}) {
    const size_t at = report.find(name);
    if (at != std::string::npos) report.replace(at, name.size(), std::to_string(value));
  }
  EXPECT_EQ(run.status, 1) << run.output << run.errors;
  // The report goes to standard output between two newlines, while standard error gets a single
  // line of its own.
  EXPECT_EQ(run.output, "\n" + report + "\n");
  EXPECT_TRUE(IsOneErrorLine(run.errors)) << run.errors;
  std::vector<std::pair<std::string, Bytes>> after;
  for (const std::string& name : ListDirectory(work.path())) {
    if (name != "files") after.emplace_back(name, ReadFileBytes(work / name));
  }
  for (const std::string& name : ListDirectory(work / "files")) {
    after.emplace_back("files/" + name, ReadFileBytes(work / "files/" + name));
  }
  // Names and contents are both compared, so a new, missing or altered file fails the test.
  EXPECT_EQ(after, before) << "the reverse mode changed the directory";
}

std::vector<std::string> Reverse(const std::string& png = kPngName) {
  return {"--reverse", "files", png};
}

// The last digit of the address tells which file the report is about: 0 for the PNG, 1 for
// bmp.pal, 2 for bmp.set and 3 for bmp.map. A missing directory shows up at 1, like a fault in
// bmp.pal.
INSTANTIATE_TEST_SUITE_P(
    cases, ReverseRefusalTest,
    ::testing::Values(
        ReverseCase{"map_word_past_the_tile_set",
                    [](const TempDir& w, int32_t tiles) {
                      Bytes map = ReadFileBytes(w / "files/bmp.map");
                      // The top four bits of a map word select the palette, here 5, and the low
                      // twelve the character. This is the first character after the tile set, so
                      // it tests the exact limit. The picture has at most 44 * 28 = 1232 tiles, so
                      // the sum stays below 4096 and leaves the palette bits alone.
                      SetMapWord(map, 9, 14, static_cast<uint16_t>(0x5000 + 256 + tiles));
                      WriteFileBytes(w / "files/bmp.map", map);
                      return Reverse();
                    },
                    "Bad results: map row 9 column 14 names character NEXT, not one of bmp.set's "
                    "characters 256 to LAST in module PCEBG    at address 000A:0003"},
        ReverseCase{"palette_of_the_wrong_size",
                    [](const TempDir& w, int32_t) {
                      Bytes palette = ReadFileBytes(w / "files/bmp.pal");
                      // 480 bytes are 15 whole palettes, so a check for whole palettes alone would
                      // let this through.
                      palette.resize(480);
                      WriteFileBytes(w / "files/bmp.pal", palette);
                      return Reverse();
                    },
                    "Bad results: bmp.pal is 480 bytes, not 512 in module PCEBG    at address "
                    "000A:0001"},
        ReverseCase{"map_of_the_wrong_size",
                    [](const TempDir& w, int32_t) {
                      Bytes map = ReadFileBytes(w / "files/bmp.map");
                      // One byte too many is enough for a refusal; the map must have its exact
                      // size.
                      map.push_back(0);
                      WriteFileBytes(w / "files/bmp.map", map);
                      return Reverse();
                    },
                    "Bad results: bmp.map is 2465 bytes, not 2464 in module PCEBG    at address "
                    "000A:0003"},
        ReverseCase{"tile_set_of_part_tiles",
                    [](const TempDir& w, int32_t) {
                      // 40 lies within the allowed range and fails only as a multiple of 32. The
                      // upper limit of 122880 bytes is 3840 tiles, the characters from 256 to
                      // 4095.
                      WriteFileBytes(w / "files/bmp.set", Bytes(40, 0));
                      return Reverse();
                    },
                    "Bad results: bmp.set is 40 bytes, not a multiple of 32 from 32 to 122880 in "
                    "module PCEBG    at address 000A:0002"},
        ReverseCase{"missing_tile_set",
                    [](const TempDir& w, int32_t) {
                      unlink((w / "files/bmp.set").c_str());
                      return Reverse();
                    },
                    "File not found in module PCEBG    at address 000A:0002"},
        ReverseCase{"missing_directory",
                    [](const TempDir&, int32_t) {
                      return std::vector<std::string>{"--reverse", "nowhere", kPngName};
                    },
                    "Path not found in module PCEBG    at address 000A:0001"},
        ReverseCase{"png_is_one_of_the_files",
                    [](const TempDir&, int32_t) { return Reverse("files/bmp.map"); },
                    "Cannot write PNG: it is one of the run's files in module PCEBG    at "
                    "address 000A:0000"},
        // The working files and the commit record are the run's too, whether it converts or
        // renders.
        ReverseCase{"png_is_a_working_file",
                    [](const TempDir& w, int32_t) {
                      // The file is put there first, so the refusal must also leave its three
                      // bytes as they are. In the next case no pcebg.commit has been made, so
                      // there the name alone has to be enough.
                      WriteFileBytes(w / "files/9bit.tmp", {1, 2, 3});
                      return Reverse("files/9bit.tmp");
                    },
                    "Cannot write PNG: it is one of the run's files in module PCEBG    at "
                    "address 000A:0000"},
        ReverseCase{"png_is_the_commit_record",
                    [](const TempDir&, int32_t) { return Reverse("files/pcebg.commit"); },
                    "Cannot write PNG: it is one of the run's files in module PCEBG    at "
                    "address 000A:0000"},
        ReverseCase{"png_name_too_long",
                    [](const TempDir&, int32_t) { return Reverse(std::string(256, 'p')); },
                    "Bad file name in module PCEBG    at address 000A:0000"},
        ReverseCase{"png_in_a_missing_directory",
                    [](const TempDir&, int32_t) { return Reverse("nowhere/result.png"); },
                    "Path not found in module PCEBG    at address 000A:0000"}),
    test::CaseName());

// A PNG name that the file system takes is written, however long: the temporary name beside it
// is made to fit as well.
TEST(RenderNameTest, every_name_that_fits_is_written) {
  TempDir dir;
  WriteFileBytes(dir / kPictureName, EncodeBmp(PhotoLikePicture(15)));
  const BinaryRun reference = RunPcebg({"--render", kPngName, kPictureName}, At(dir.path()));
  // The first run also shows whether the program was built with a PNG encoder. This has to be
  // asked before its status is checked, or such a build would fail instead of being skipped.
  if (reference.output.find("no PNG encoder") != std::string::npos) {
    GTEST_SKIP() << "no PNG encoder (libspng)";
  }
  ASSERT_EQ(reference.status, 0) << reference.output << reference.errors;
  const Bytes png = ReadFileBytes(dir / kPngName);
  // 255 bytes is the longest name that common Linux file systems take. A temporary name formed by
  // simply adding to such a name would not fit.
  for (const size_t length : {size_t{234}, size_t{235}, size_t{250}, size_t{255}}) {
    SCOPED_TRACE("a name of " + std::to_string(length) + " bytes");
    // The ending .png takes 4 of the bytes, so the whole name has exactly the wanted length.
    const std::string name = std::string(length - 4, 'n') + ".png";
    const BinaryRun render = RunPcebg({"--render", name, kPictureName}, At(dir.path()));
    EXPECT_EQ(render.status, 0) << render.output << render.errors;
    EXPECT_EQ(ReadFileBytes(dir / name), png);
    // A different letter gives the reverse mode a name of its own, so the PNG from --render cannot
    // be taken for its result.
    const std::string again = std::string(length - 4, 'r') + ".png";
    const BinaryRun reverse = RunPcebg({"--reverse", ".", again}, At(dir.path()));
    EXPECT_EQ(reverse.status, 0) << reverse.output << reverse.errors;
    EXPECT_EQ(ReadFileBytes(dir / again), png);
    // Neither a temporary file nor the commit record may outlast a run that succeeded.
    for (const std::string& left : ListDirectory(dir.path())) {
      EXPECT_EQ(left.find(".tmp-"), std::string::npos) << left;
      EXPECT_NE(left, "pcebg.commit");
    }
    // Removing both names also proves that they exist at full length.
    ASSERT_EQ(unlink((dir / name).c_str()), 0);
    ASSERT_EQ(unlink((dir / again).c_str()), 0);
  }
}

// A FIFO or a device at the PNG's name, here or in another directory, is never replaced, by
// --render or by --reverse.
TEST(RenderNameTest, a_fifo_or_a_device_at_the_png_name_stays) {
  TempDir dir;
  TempDir other;
  WriteFileBytes(dir / kPictureName, EncodeBmp(PhotoLikePicture(16)));
  // A plain run first, so that the directory holds the result files that --reverse reads below.
  ASSERT_EQ(RunPcebg({kPictureName}, At(dir.path())).status, 0);
  ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0666), 0);
  ASSERT_EQ(mkfifo((other / "fifo.png").c_str(), 0666), 0);
  // The first name is relative to the working directory, the second a full path into another one.
  std::vector<std::string> nodes = {"fifo.png", other / "fifo.png"};
  // Making a device node needs privileges; where it fails, the test goes on with the two FIFOs.
  if (mknod((dir / "device.png").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    nodes.push_back("device.png");  // as root
  }
  for (const std::string& node : nodes) {
    const std::vector<std::vector<std::string>> runs = {{"--render", node, kPictureName},
                                                        {"--reverse", ".", node}};
    // These pair up with runs by index: --render reports the first address, --reverse the second.
    const std::vector<std::string> places = {"0003:0000", "000A:0000"};
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(runs[i][0] + " " + node);
      // Opening a FIFO for writing normally waits for a reader, and none exists here, so the
      // program has to find out what the node is before it opens it that way.
      const BinaryRun run = RunPcebg(runs[i], At(dir.path()));
      EXPECT_EQ(run.status, 1) << run.output << run.errors;
      EXPECT_EQ(run.output, "\nCannot write " + node +
                                ": not a regular file in module PCEBG    at address " + places[i] +
                                "\n");
      struct stat info {};
      // lstat looks at the node itself and does not follow a link. A name starting with a slash is
      // already a full path; the others are taken from dir.
      ASSERT_EQ(lstat((node[0] == '/' ? node : dir / node).c_str(), &info), 0);
      // Had the PNG been renamed over the node, a regular file would stand here.
      EXPECT_FALSE(S_ISREG(info.st_mode));
    }
  }
}

TEST(RenderMisuseTest, wrong_combinations_are_misuse) {
  TempDir dir;
  // The last two cases put the conflicting option after and before --reverse, so the order must
  // not matter.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--render"}, "pcebg: option --render needs a file name\n"},
      {{"--reverse"}, "pcebg: option --reverse needs a directory\n"},
      {{"--reverse", "."}, "pcebg: option --reverse needs the name of the PNG file after DIR\n"},
      {{"--reverse", ".", "--show", "x.png"},
       "pcebg: option --reverse takes none of -o, --render, --show, --quality, --dither, "
       "--map-fill\n"},
      {{"-o", ".", "--reverse", ".", "x.png"},
       "pcebg: option --reverse takes none of -o, --render, --show, --quality, --dither, "
       "--map-fill\n"},
  };
  for (const auto& [arguments, message] : cases) {
    const BinaryRun run = RunPcebg(arguments, At(dir.path()));
    // Misuse ends with status 2, unlike the 1 of a run that fails.
    EXPECT_EQ(run.status, 2) << arguments.size();
    // Only the start is compared, so further text may follow the message.
    EXPECT_EQ(run.errors.substr(0, message.size()), message);
    EXPECT_EQ(run.output, "");
  }
  // Nothing may be created, not even the PNG named in the last two cases.
  EXPECT_TRUE(ListDirectory(dir.path()).empty());
}

}  // namespace
}  // namespace pcebg::test
