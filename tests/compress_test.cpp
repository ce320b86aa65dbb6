// --compress: the tile set and the map stored as ZX0 streams that decode to exactly the plain
// run's files, the VRAM form within its 2 KiB reach, and --render and --reverse drawing them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/zx0_decoder.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

struct CompressCase {
  std::string name;
  std::vector<std::string> options;  // the run's mode and layout
  std::string form;                  // zx0 or zx0-vram
};

class CompressTest : public ::testing::TestWithParam<CompressCase> {};

std::vector<uint8_t> Decoded(const std::vector<uint8_t>& stream, Zx0StreamFacts& facts) {
  std::vector<uint8_t> data;
  EXPECT_TRUE(DecodeZx0(stream, data, &facts)) << "no whole ZX0 stream";
  return data;
}

TEST_P(CompressTest, the_streams_decode_to_the_plain_files_and_reverse_reads_them) {
  const CompressCase& c = GetParam();
  TempDir dir;
  WriteFileBytes(dir / "photo.bmp", EncodeBmp(PhotoLikePicture(3)));
  std::vector<std::string> plain = {"--no-window", "-o", dir / "plain"};
  plain.insert(plain.end(), c.options.begin(), c.options.end());
  std::vector<std::string> packed = {"--no-window", "-o",       dir / "packed",      "--compress",
                                     c.form,        "--render", dir / "rendered.png"};
  packed.insert(packed.end(), c.options.begin(), c.options.end());
  for (const char* folder : {"plain", "packed"}) ASSERT_EQ(RunTool({"mkdir", dir / folder}), 0);
  plain.push_back(dir / "photo.bmp");
  packed.push_back(dir / "photo.bmp");
  const BinaryRun plainRun = RunPcebg(plain, At(dir.path()));
  const BinaryRun packedRun = RunPcebg(packed, At(dir.path()));
  ASSERT_EQ(plainRun.status, 0) << plainRun.errors;
  ASSERT_EQ(packedRun.status, 0) << packedRun.errors;
  EXPECT_EQ(packedRun.output, plainRun.output);

  // In place of the plain files, never beside them; the palettes stay plain.
  EXPECT_EQ(ListDirectory(dir / "packed"),
            (std::vector<std::string>{"9bit.tmp", "bmp.map.zx0", "bmp.pal", "bmp.set.zx0",
                                      "rawblks.tmp"}));
  EXPECT_EQ(ReadFileBytes(dir / "packed/bmp.pal"), ReadFileBytes(dir / "plain/bmp.pal"));
  for (const char* name : {"bmp.set", "bmp.map"}) {
    const std::vector<uint8_t> stream = ReadFileBytes(dir / "packed/" + name + ".zx0");
    Zx0StreamFacts facts;
    EXPECT_EQ(Decoded(stream, facts), ReadFileBytes(dir / "plain/" + name)) << name;
    if (c.form == "zx0-vram") {
      EXPECT_LE(facts.largestOffset, 2048) << name;
    }
  }

  // --reverse reads the streams and draws what the plain files draw.
  std::vector<std::string> reverse = {"--reverse", dir / "packed", "--compress", c.form};
  std::vector<std::string> plainReverse = {"--reverse", dir / "plain"};
  for (size_t i = 0; i < c.options.size(); ++i) {
    const std::string& option = c.options[i];
    if (option.rfind("--dither", 0) == 0 || option == "--quality") continue;
    reverse.push_back(option);
    plainReverse.push_back(option);
  }
  reverse.push_back(dir / "packed.png");
  plainReverse.push_back(dir / "plain.png");
  ASSERT_EQ(RunPcebg(plainReverse, At(dir.path())).status, 0);
  const BinaryRun reverseRun = RunPcebg(reverse, At(dir.path()));
  ASSERT_EQ(reverseRun.status, 0) << reverseRun.errors;
  EXPECT_EQ(ReadFileBytes(dir / "packed.png"), ReadFileBytes(dir / "plain.png"));
  // --render draws what the streams decode to, in the same run.
  EXPECT_EQ(ReadFileBytes(dir / "rendered.png"), ReadFileBytes(dir / "plain.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CompressTest,
    ::testing::Values(CompressCase{"default_zx0", {}, "zx0"},
                      CompressCase{"default_vram", {}, "zx0-vram"},
                      CompressCase{"dither_vram", {"--dither"}, "zx0-vram"},
                      CompressCase{"quality_bat_vram",
                                   {"--quality", "--map-width", "64", "--tile-base", "512"},
                                   "zx0-vram"}),
    [](const ::testing::TestParamInfo<CompressCase>& info) { return info.param.name; });

// A damaged stream is refused by --reverse with its message, and no PNG is written.
TEST(CompressTest, reverse_refuses_a_damaged_stream) {
  TempDir dir;
  WriteFileBytes(dir / "photo.bmp", EncodeBmp(PhotoLikePicture(4)));
  ASSERT_EQ(
      RunPcebg({"--no-window", "--compress", "zx0", dir / "photo.bmp"}, At(dir.path())).status, 0);
  std::vector<uint8_t> set = ReadFileBytes(dir / "bmp.set.zx0");
  set.resize(set.size() / 2);  // cut short
  WriteFileBytes(dir / "bmp.set.zx0", set);
  const BinaryRun run =
      RunPcebg({"--reverse", dir.path(), "--compress", "zx0", dir / "out.png"}, At(dir.path()));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("Bad results: bmp.set.zx0 is no whole ZX0 stream"), std::string::npos)
      << run.output;
  EXPECT_FALSE(FileExists(dir / "out.png"));
}

}  // namespace
}  // namespace pcebg::test
