// --header: the counts a program needs, read back by a C compiler and by ca65, equal the counts of
// the files the same run wrote, in the default run, a quality mode with a layout, and compressed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace pcebg::test {
namespace {

// The names of the header after its prefix, in the order the programs below print them.
const std::vector<std::string> kNames = {
    "TILES",       "FIRST_CHARACTER", "TILES_VRAM", "TILES_BYTES", "PALETTE_FIRST", "PALETTES",
    "MAP_COLUMNS", "MAP_ROWS",        "BAT_WIDTH",  "COLOUR_ZERO", "SCREEN_DOTS"};

// What a C compiler makes of the header: the values of the names, one per line.
std::vector<long> ValuesByC(const TempDir& dir, const std::string& header,
                            const std::string& prefix, const std::vector<std::string>& names) {
  std::string program = "#include <stdio.h>\n#include \"" + header + "\"\nint main(void) {\n";
  for (const std::string& name : names) {
    program += "  printf(\"%ld\\n\", (long)(" + prefix + "_" + name + "));\n";
  }
  program += "  return 0;\n}\n";
  const std::vector<uint8_t> bytes(program.begin(), program.end());
  WriteFileBytes(dir / "counts.c", bytes);
  EXPECT_EQ(RunTool({"cc", "-Wall", "-Werror", "-o", dir / "counts", dir / "counts.c"}), 0);
  std::vector<long> values;
  FILE* output = popen((dir / "counts").c_str(), "r");
  long value = 0;
  while (output != nullptr && std::fscanf(output, "%ld", &value) == 1) values.push_back(value);
  if (output != nullptr) pclose(output);
  return values;
}

// What ca65 makes of the equates: each value as a 32-bit word of a linked binary.
std::vector<long> ValuesByCa65(const TempDir& dir, const std::string& header,
                               const std::string& prefix, const std::vector<std::string>& names) {
  std::string source = ".include \"" + header + "\"\n.segment \"CODE\"\n";
  for (const std::string& name : names) source += ".dword " + prefix + "_" + name + "\n";
  WriteFileBytes(dir / "counts.s", std::vector<uint8_t>(source.begin(), source.end()));
  const std::string config =
      "MEMORY { M: file = %O, start = 0, size = $1000; }\n"
      "SEGMENTS { CODE: load = M, type = ro; }\n";
  WriteFileBytes(dir / "counts.cfg", std::vector<uint8_t>(config.begin(), config.end()));
  EXPECT_EQ(RunTool({"ca65", "-I", dir.path(), "-o", dir / "counts.o", dir / "counts.s"}), 0);
  EXPECT_EQ(RunTool({"ld65", "-C", dir / "counts.cfg", "-o", dir / "counts.bin", dir / "counts.o"}),
            0);
  const std::vector<uint8_t> binary = ReadFileBytes(dir / "counts.bin");
  std::vector<long> values;
  for (size_t at = 0; at + 4 <= binary.size(); at += 4) {
    values.push_back(binary[at] | (binary[at + 1] << 8) | (binary[at + 2] << 16) |
                     (static_cast<long>(binary[at + 3]) << 24));
  }
  return values;
}

struct HeaderCase {
  std::string name;
  std::string picture;  // made with ImageMagick, as convert's arguments before the file name
  std::vector<std::string> options;
};

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, c_and_ca65_read_the_counts_of_the_files) {
  if (!HaveImageMagick()) GTEST_SKIP() << kNoImageMagickReason;
  const HeaderCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> convert = {"convert"};
  for (size_t at = 0, end = 0; at < c.picture.size(); at = end + 1) {
    end = c.picture.find(' ', at);
    if (end == std::string::npos) end = c.picture.size();
    convert.push_back(c.picture.substr(at, end - at));
  }
  convert.push_back("BMP3:" + (dir / "level-2.bmp"));
  ASSERT_EQ(RunTool(convert), 0);
  std::vector<std::string> arguments = {"--no-window", "--header", dir / "level-2.h"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  arguments.push_back(dir / "level-2.bmp");
  const BinaryRun run = RunPcebg(arguments, At(dir.path()));
  ASSERT_EQ(run.status, 0) << run.errors;
  arguments[2] = dir / "level-2.inc";
  ASSERT_EQ(RunPcebg(arguments, At(dir.path())).status, 0);

  // The counts of the files themselves.
  const bool compressed =
      std::find(c.options.begin(), c.options.end(), "--compress") != c.options.end();
  const std::vector<uint8_t> set =
      compressed ? std::vector<uint8_t>{} : ReadFileBytes(dir / "bmp.set");
  const std::vector<uint8_t> palette = ReadFileBytes(dir / "bmp.pal");
  const auto option = [&](const std::string& name, long otherwise) {
    const auto at = std::find(c.options.begin(), c.options.end(), name);
    return at == c.options.end() ? otherwise : std::stol(*(at + 1), nullptr, 0);
  };
  std::vector<std::string> names = kNames;
  std::vector<long> want;
  const long first = option("--tile-base", 256);
  const long mapColumns = option("--map-width", 44);
  const long palettes = static_cast<long>(palette.size() / 32);
  const long colourZero = palette[0] | (palette[1] << 8);
  const std::vector<uint8_t> map = ReadFileBytes(dir / (compressed ? "bmp.map.zx0" : "bmp.map"));
  if (compressed) {
    names.push_back("SET_ZX0_BYTES");
    names.push_back("MAP_ZX0_BYTES");
  }
  const long rows = compressed ? 28 : static_cast<long>(map.size() / 2 / mapColumns);
  const long tiles = compressed ? -1 : static_cast<long>(set.size() / 32);
  want = {tiles,
          first,
          16 * first,
          32 * tiles,
          option("--palettes", 0),
          palettes,
          mapColumns,
          rows,
          mapColumns <= 32   ? 32
          : mapColumns <= 64 ? 64
                             : 128,
          colourZero,
          352};
  if (compressed) {
    want.push_back(static_cast<long>(ReadFileBytes(dir / "bmp.set.zx0").size()));
    want.push_back(static_cast<long>(map.size()));
  }
  for (const auto& [values, by] :
       {std::pair{ValuesByC(dir, "level-2.h", "LEVEL_2", names), "C"},
        std::pair{ValuesByCa65(dir, "level-2.inc", "LEVEL_2", names), "ca65"}}) {
    ASSERT_EQ(values.size(), names.size()) << by;
    for (size_t i = 0; i < names.size(); ++i) {
      if (want[i] < 0) continue;  // not known from a compressed set's size
      EXPECT_EQ(values[i], want[i]) << by << ": " << names[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HeaderTest,
    ::testing::Values(
        HeaderCase{"default", "rose: -resize 352x224!", {}},
        HeaderCase{"quality_layout",
                   "rose: -resize 352x224!",
                   {"--quality", "--palettes", "4-15", "--map-width", "64", "--tile-base", "512"}},
        HeaderCase{"compressed", "rose: -resize 352x224!", {"--compress", "zx0-vram"}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

// The header is refused where it would replace one of the run's files or the PNG, and a name
// that is no header is a misuse.
TEST(HeaderTest, refuses_the_runs_own_files) {
  TempDir dir;
  WriteFileBytes(dir / "p.bmp", EncodeBmp(PhotoLikePicture(1)));
  const BinaryRun own =
      RunPcebg({"--no-window", "--header", dir / "bmp.set", dir / "p.bmp"}, At(dir.path()));
  EXPECT_EQ(own.status, 2);  // not .h nor .inc
  const BinaryRun png =
      RunPcebg({"--no-window", "--render", dir / "x.h", "--header", dir / "x.h", dir / "p.bmp"},
               At(dir.path()));
  EXPECT_EQ(png.status, 1);
  EXPECT_NE(png.output.find("Cannot write header: it is one of the run's files"), std::string::npos)
      << png.output;
  EXPECT_EQ(ListDirectory(dir.path()), (std::vector<std::string>{"p.bmp"}));
}

}  // namespace
}  // namespace pcebg::test
