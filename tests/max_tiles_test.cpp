// Whole runs with --max-tiles: never more tiles than asked, every cell shown with a tile of the
// set, a picture of few distinct cells converted as without the option, the budget refused
// below one tile for each palette, a budget above VRAM's room no budget at all, and the same
// bytes from a run whose work is spread over threads as from one that may make none.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "fault_support.h"
#include "quality/tile_looks.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

struct Result {
  BinaryRun run;
  RunFiles files;
  bool hasSet = false;
};

Result RunWith(const std::vector<uint8_t>& picture, std::vector<std::string> options,
               RunSettings settings = {}) {
  TempDir dir;
  WriteFileBytes(dir / "picture.bmp", picture);
  options.insert(options.begin(), "--no-window");
  options.push_back("picture.bmp");
  Result result;
  settings.directory = dir.path();
  result.run = RunPcebg(options, settings);
  result.hasSet = FileExists(dir / "bmp.set");
  if (result.hasSet) result.files = ReadRunFiles(dir.path());
  return result;
}

int32_t TilesOf(const RunFiles& files) {
  return static_cast<int32_t>(files.tileSet.size()) / kTileRecordBytes;
}

// A picture of the given size, smooth colour and noise: every cell differs from the others.
std::vector<uint8_t> BusyPicture(int32_t width, int32_t height) {
  const RgbPicture photo = PhotoLikePicture(7);
  std::vector<uint8_t> bytes;
  const int32_t row = (width * 3 + 3) / 4 * 4;
  const auto put16 = [&](uint32_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  };
  const auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  bytes.push_back('B');
  bytes.push_back('M');
  put32(static_cast<uint32_t>(54 + row * height));
  put32(0);
  put32(54);
  put32(40);
  put32(static_cast<uint32_t>(width));
  put32(static_cast<uint32_t>(height));
  put16(1);
  put16(24);
  for (int32_t i = 0; i < 6; ++i) put32(0);
  for (int32_t y = height - 1; y >= 0; --y) {
    for (int32_t x = 0; x < width; ++x) {
      const auto& rgb = photo.At(x % kPictureWidth, y % kPictureHeight);
      // Each copy of the photograph in its own shade, so that no two cells repeat.
      const int32_t shade = 24 * ((x / kPictureWidth) + 2 * (y / kPictureHeight));
      bytes.push_back(static_cast<uint8_t>((rgb[2] + shade) % 256));
      bytes.push_back(rgb[1]);
      bytes.push_back(rgb[0]);
    }
    bytes.resize(bytes.size() + static_cast<size_t>(row - width * 3));
  }
  return bytes;
}

struct BudgetCase {
  const char* name;
  const char* mode;
  int32_t budget;
};

class max_tiles_budget_test : public testing::TestWithParam<BudgetCase> {};

TEST_P(max_tiles_budget_test, set_holds_at_most_the_budget_and_every_cell_names_one_of_its_tiles) {
  const BudgetCase& c = GetParam();
  const std::vector<uint8_t> picture = EncodeBmp(PhotoLikePicture(3));
  const Result full = RunWith(picture, {c.mode});
  ASSERT_EQ(full.run.status, 0) << full.run.output << full.run.errors;
  ASSERT_GT(TilesOf(full.files), c.budget) << "the picture must need more tiles than the budget";
  const Result limited = RunWith(picture, {c.mode, "--max-tiles", std::to_string(c.budget)});
  ASSERT_EQ(limited.run.status, 0) << limited.run.output << limited.run.errors;
  EXPECT_LE(TilesOf(limited.files), c.budget);
  EXPECT_GT(TilesOf(limited.files), c.budget / 2) << "the budget is used";
  std::string problem;
  EXPECT_TRUE(
      DecodePicture(limited.files.palette, limited.files.tileSet, limited.files.map, problem)
          .has_value())
      << problem;
  // The palettes stay those of the full result.
  EXPECT_EQ(full.files.palette, limited.files.palette);
}

INSTANTIATE_TEST_SUITE_P(Modes, max_tiles_budget_test,
                         testing::Values(BudgetCase{"Quality400", "--quality", 400},
                                         BudgetCase{"Dither400", "--dither", 400},
                                         BudgetCase{"Dither64", "--dither", 64},
                                         BudgetCase{"Ordered256", "--dither=ordered", 256}),
                         CaseName());

// The budget's work is cut into parts that give the same results on any thread: a run that can
// make no thread, or only one, gives the bytes of one that makes as many as the machine runs.
TEST(max_tiles_test, same_bytes_with_and_without_threads) {
  const std::vector<uint8_t> picture = EncodeBmp(PhotoLikePicture(3));
  for (const char* mode : {"--quality", "--dither", "--dither=ordered"}) {
    const std::vector<std::string> options = {mode, "--max-tiles", "300"};
    const Result threaded = RunWith(picture, options);
    ASSERT_EQ(threaded.run.status, 0) << threaded.run.output << threaded.run.errors;
    for (const char* threads : {"0", "1"}) {
      SCOPED_TRACE(std::string(mode) + " with at most " + threads + " threads");
      RunSettings settings;
      std::string skipReason;
      if (!LoadFaultShim(settings, skipReason)) GTEST_SKIP() << skipReason;
      settings.environment["PCEBG_FAULT_THREADS"] = threads;
      const Result few = RunWith(picture, options, settings);
      EXPECT_EQ(few.run.status, 0) << few.run.errors;
      EXPECT_EQ(few.run.output, threaded.run.output);
      ExpectSameFiles(few.files, threaded.files);
    }
  }
}

// An allocation that fails in a part on a worker thread reaches the run as it would on the
// run's own thread, after every part has ended, and the workers take the next piece of work.
TEST(max_tiles_test, a_part_that_fails_fails_the_piece_on_the_calling_thread) {
  quality::Workers workers;
  std::atomic<int32_t> ran{0};
  const auto failing = [&](int32_t part) {
    ++ran;
    if (part == quality::kParts - 1) throw std::bad_alloc();
  };
  EXPECT_THROW(workers.ForEachPart(failing), std::bad_alloc);
  EXPECT_EQ(ran, quality::kParts);
  std::array<int32_t, quality::kParts> parts{};
  workers.ForEachPart([&](int32_t part) { parts[static_cast<size_t>(part)] = part + 1; });
  for (int32_t k = 0; k < quality::kParts; ++k) EXPECT_EQ(parts[static_cast<size_t>(k)], k + 1);
}

// A picture of six distinct blocks of 8 x 8 pixels, repeated over the map.
std::vector<uint8_t> FewCellsPicture() {
  RgbPicture picture;
  for (int32_t y = 0; y < kPictureHeight; ++y) {
    for (int32_t x = 0; x < kPictureWidth; ++x) {
      const int32_t block = ((x / kTileSize) + 2 * (y / kTileSize)) % 6;
      const bool inner = (x % kTileSize) >= block + 1 && (y % kTileSize) < kTileSize - block;
      picture.At(x, y) = {static_cast<uint8_t>(40 * block), static_cast<uint8_t>(inner ? 200 : 30),
                          static_cast<uint8_t>(255 - 30 * block)};
    }
  }
  return EncodeBmp(picture);
}

TEST(max_tiles_test, picture_within_the_budget_converts_as_without_it) {
  const std::vector<uint8_t> picture = FewCellsPicture();
  for (const char* mode : {"--quality", "--dither", "--dither=ordered"}) {
    const Result plain = RunWith(picture, {mode});
    ASSERT_EQ(plain.run.status, 0) << plain.run.output << plain.run.errors;
    // The budget holds a tile for each of the 16 palettes at least.
    const int32_t tiles = std::max(TilesOf(plain.files), 16);
    for (const int32_t budget : {tiles, tiles + 100}) {
      SCOPED_TRACE(std::string(mode) + " --max-tiles " + std::to_string(budget));
      const Result limited = RunWith(picture, {mode, "--max-tiles", std::to_string(budget)});
      EXPECT_EQ(limited.run.status, 0);
      EXPECT_EQ(limited.run.output, plain.run.output);
      ExpectSameFiles(limited.files, plain.files);
    }
  }
}

TEST(max_tiles_test, blank_tile_counts_in_the_budget) {
  const Result limited =
      RunWith(EncodeBmp(PhotoLikePicture(5)), {"--dither", "--blank-tile", "--max-tiles", "100"});
  ASSERT_EQ(limited.run.status, 0) << limited.run.output << limited.run.errors;
  EXPECT_LE(TilesOf(limited.files), 100);
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> options;
  int status;
  const char* message;
};

class max_tiles_refusal_test : public testing::TestWithParam<RefusalCase> {};

TEST_P(max_tiles_refusal_test, refuses_and_writes_nothing) {
  const RefusalCase& c = GetParam();
  const Result result = RunWith(EncodeBmp(PhotoLikePicture(3)), c.options);
  EXPECT_EQ(result.run.status, c.status);
  EXPECT_NE((result.run.output + result.run.errors).find(c.message), std::string::npos)
      << result.run.output << result.run.errors;
  EXPECT_FALSE(result.hasSet);
}

INSTANTIATE_TEST_SUITE_P(
    Options, max_tiles_refusal_test,
    testing::Values(
        RefusalCase{"FewerThanPalettes",
                    {"--dither", "--max-tiles", "15"},
                    1,
                    "Bad layout: --max-tiles 15 is fewer tiles than the 16 that the palettes need"},
        RefusalCase{"FewerThanPalettesAndBlankTile",
                    {"--quality", "--palettes", "0-3", "--blank-tile", "--max-tiles", "4"},
                    1,
                    "Bad layout: --max-tiles 4 is fewer tiles than the 5 that the palettes need"},
        RefusalCase{"DefaultRun", {"--max-tiles", "400"}, 2, "option --max-tiles needs"},
        RefusalCase{"Indexed", {"--indexed", "--max-tiles", "400"}, 2, "option --max-tiles needs"},
        RefusalCase{
            "NoNumber", {"--quality", "--max-tiles", "many"}, 2, "option --max-tiles takes"}),
    CaseName());

// 1024 x 512 pixels of distinct cells: more tiles than VRAM holds, which a budget brings within
// it, and a budget above the room leaves as it was.
TEST(max_tiles_test, budget_above_vram_room_is_no_budget) {
  const std::vector<uint8_t> picture = BusyPicture(kLargestPictureWidth, kLargestPictureHeight);
  const std::vector<std::string> layout = {"--dither", "--tile-base", "512", "--map-width", "128"};
  std::vector<std::string> within = layout;
  within.insert(within.end(), {"--max-tiles", "1536"});
  const Result fitted = RunWith(picture, within);
  ASSERT_EQ(fitted.run.status, 0) << fitted.run.output << fitted.run.errors;
  EXPECT_LE(TilesOf(fitted.files), 1536);
  std::vector<std::string> above = layout;
  above.insert(above.end(), {"--max-tiles", "1537"});
  const Result refused = RunWith(picture, above);
  EXPECT_EQ(refused.run.status, 1);
  EXPECT_NE(refused.run.output.find("pass the end of VRAM, room for 1536"), std::string::npos)
      << refused.run.output;
}

}  // namespace
}  // namespace pcebg::test
