// The shared run (--shared), end to end: pictures of one size converted by the real binary to one
// palette file and tile set and a map each, decoded back and held against what the reduction
// chose; equal cells named by equal map words in every mode; the refusals, which write nothing;
// a kill at every step of the commit; and the header against the files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "fault_support.h"
#include "quality/shared_reduction.h"
#include "readers/picture_file.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

// A photograph-like picture, and the same with a 64 x 48 block (48 cells, from cell 12, 8)
// painted over, as a frame of an animation changes it.
constexpr int32_t kBlockLeft = 96, kBlockTop = 64, kBlockWidth = 64, kBlockHeight = 48;

// Works on its own copy, so the caller's picture stays as it was. The casts keep the low byte, so
// the colours wrap: 4 * 96 = 384 is stored as 128. This gives the block gradients with jumps in
// them.
RgbPicture WithBlock(RgbPicture picture) {
  for (int32_t y = kBlockTop; y < kBlockTop + kBlockHeight; ++y) {
    for (int32_t x = kBlockLeft; x < kBlockLeft + kBlockWidth; ++x) {
      picture.At(x, y) = {static_cast<uint8_t>(4 * x), 40, static_cast<uint8_t>(3 * y)};
    }
  }
  return picture;
}

// Testing the top left pixel of the cell is enough because the block's edges lie on cell borders.
// Cell 364 is column 12 of row 8, so its corner is 96, 64, the first cell inside. Moving the block
// off the 8-pixel grid would break this.
bool InBlock(int32_t cell) {
  const int32_t x = (cell % kMapColumns) * kTileSize;
  const int32_t y = (cell / kMapColumns) * kTileSize;
  return x >= kBlockLeft && x < kBlockLeft + kBlockWidth && y >= kBlockTop &&
         y < kBlockTop + kBlockHeight;
}

// A directory with a.bmp, b.bmp (a with the block) and c.bmp (another picture).
class SharedPictures : public testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(dir_ / "a.bmp", EncodeBmp(PhotoLikePicture(7)));
    // Has to start from the same picture as a.bmp, since the tests rely on the cells outside the
    // block being equal.
    WriteFileBytes(dir_ / "b.bmp", EncodeBmp(WithBlock(PhotoLikePicture(7))));
    WriteFileBytes(dir_ / "c.bmp", EncodeBmp(PhotoLikePicture(8)));
  }
  BinaryRun Run(std::vector<std::string> arguments) {
    // The arguments are a copy, so a caller can pass the same list again for a second run.
    arguments.insert(arguments.begin(), "--no-window");
    return RunPcebg(arguments, At(dir_.path()));
  }
  std::vector<uint8_t> Read(const std::string& name) { return ReadFileBytes(dir_ / name); }

  TempDir dir_;
};

// The index counts words, not bytes, and the low byte comes first: 0x34, 0x12 is 0x1234. The
// length is not checked, so a caller has to stay within the file.
uint16_t WordAt(const std::vector<uint8_t>& bytes, size_t word) {
  return static_cast<uint16_t>(bytes[2 * word] | (bytes[2 * word + 1] << 8));
}

struct ModeCase {
  const char* name;
  std::vector<std::string> options;
  // Has to be the reduction that the options ask of the binary. The test calls it directly with
  // this value and compares the two results.
  Reduction reduction;
  std::optional<int32_t> budget;  // --max-tiles
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class SharedModes : public SharedPictures, public testing::WithParamInterface<ModeCase> {};

TEST_P(SharedModes, PairComesBackAsTheReductionChoseWithEqualCellsEqual) {
  const ModeCase& c = GetParam();
  // The pictures go behind the options of the mode, because an option after the first picture
  // would no longer be read as one.
  std::vector<std::string> arguments = c.options;
  arguments.insert(arguments.end(), {"--shared", "a.bmp", "b.bmp"});
  const BinaryRun run = Run(arguments);
  ASSERT_EQ(run.status, 0) << run.errors;
  // The shared run leaves no working files, unlike a plain conversion. c.bmp is in the list only
  // because SetUp writes it.
  EXPECT_EQ(ListDirectory(dir_.path()),
            (std::vector<std::string>{"a.bmp", "a.map", "b.bmp", "b.map", "bmp.pal", "bmp.set",
                                      "c.bmp"}));
  const std::vector<uint8_t> palette = Read("bmp.pal");
  const std::vector<uint8_t> tileSet = Read("bmp.set");
  const std::vector<std::vector<uint8_t>> maps = {Read("a.map"), Read("b.map")};
  EXPECT_EQ(Lines(run.output).back(),
            "2 maps, " + std::to_string(tileSet.size() / kTileRecordBytes) + " tiles");

  // What the reduction chose for the two pictures, pixel by pixel.
  std::vector<Picture> pictures(2);
  ASSERT_FALSE(LoadPicture(dir_ / "a.bmp", pictures[0], SizeRule::kAnySize));
  ASSERT_FALSE(LoadPicture(dir_ / "b.bmp", pictures[1], SizeRule::kAnySize));
  // Runs the reduction inside the test on the same two files, with the default layout and the
  // budget of the mode. The expected colours thus come from the reduction itself, and the binary's
  // files only have to carry them unchanged.
  const quality::SharedCells cells =
      quality::ReduceShared(pictures, c.reduction, ResultLayout{}, c.budget, std::nullopt);
  // Without a budget the limit is a tile of its own for each cell of both pictures, 2 * 1232.
  EXPECT_LE(tileSet.size(),
            static_cast<size_t>(c.budget.value_or(kMapCells * 2)) * kTileRecordBytes);
  for (size_t i = 0; i < maps.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "a.map" : "b.map");
    std::string problem;
    // Each map is decoded with the one palette file and tile set, which is what makes them shared.
    const auto shown = DecodePicture(palette, tileSet, maps[i], problem);
    ASSERT_TRUE(shown.has_value()) << problem;
    size_t mismatches = 0;
    for (int32_t y = 0; y < kPictureHeight; ++y) {
      for (int32_t x = 0; x < kPictureWidth; ++x) {
        // The entries lie cell by cell, the second picture behind the first, while the decoded
        // picture lies row by row. Cell numbers run on in the same way: the first pixel of b.bmp
        // is entry 78848, which is in cell 78848 / 64 = 1232.
        const auto at =
            i * kPicturePixels + static_cast<size_t>(quality::CellPixelIndex(kMapColumns, x, y));
        const size_t cell = at / quality::kCellPixels;
        const uint8_t entry = cells.entries[at];
        // Entry 0 shows the common background whatever palette the cell has, so it must not be
        // looked up in the cell's own palette.
        const ColourCode meant =
            entry == 0 ? cells.background : cells.palettes[cells.cellPalette[cell]][entry];
        // Counted and checked once per picture, because an expectation for each of the 78848
        // pixels could flood the report.
        mismatches += (*shown)[static_cast<size_t>(y * kPictureWidth + x)] != meant;
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
  // Every cell outside the block is the same in both pictures, and so is its map word.
  int32_t differing = 0;
  for (int32_t cell = 0; cell < kMapCells; ++cell) {
    const bool same =
        WordAt(maps[0], static_cast<size_t>(cell)) == WordAt(maps[1], static_cast<size_t>(cell));
    if (!InBlock(cell)) {
      EXPECT_TRUE(same) << "cell " << cell;
    }
    differing += same ? 0 : 1;
  }
  // Without this, two identical maps would pass the loop above although the painted block had been
  // lost.
  EXPECT_GT(differing, 0);

  // The same bytes on every run.
  ASSERT_EQ(Run(arguments).status, 0);
  EXPECT_EQ(Read("bmp.pal"), palette);
  EXPECT_EQ(Read("bmp.set"), tileSet);
  EXPECT_EQ(Read("a.map"), maps[0]);
  EXPECT_EQ(Read("b.map"), maps[1]);
}

// The options and the budget of a row have to agree, as with 700 in the last one. The row without
// a mode expects the same reduction as --quality.
const ModeCase kModes[] = {
    {"Quality", {"--quality"}, Reduction::kQuality, std::nullopt},
    {"OrderedDither", {"--dither=ordered"}, Reduction::kOrderedDither, std::nullopt},
    {"ErrorDiffusion", {"--dither"}, Reduction::kDither, std::nullopt},
    {"NoModeIsQuality", {}, Reduction::kQuality, std::nullopt},
    {"ErrorDiffusionInABudget", {"--dither", "--max-tiles", "700"}, Reduction::kDither, 700},
};

INSTANTIATE_TEST_SUITE_P(Modes, SharedModes, testing::ValuesIn(kModes), CaseName());

// A header's value of NAME.
std::string HeaderValue(const std::string& text, const std::string& name) {
  // Holds positions in the text and not copies, so the text has to outlive it. The value is copied
  // into the returned string before a temporary argument ends.
  std::smatch match;
  // The blank after the name keeps a name from matching a longer one that starts with it. A
  // missing name gives an empty string, which a test below uses to show that a macro is absent.
  if (!std::regex_search(text, match, std::regex("#define LEVEL_" + name + " (\\S+)"))) return "";
  return match[1];
}

TEST_F(SharedPictures, HeaderGivesTheCountsOfTheSharedFiles) {
  const BinaryRun run =
      Run({"--dither", "--tile-base", "512", "--map-width", "64", "--palettes", "2-9", "--compress",
           "zx0", "--header", "level.h", "--shared", "a.bmp", "b.bmp"});
  ASSERT_EQ(run.status, 0) << run.errors;
  const std::vector<uint8_t> bytes = Read("level.h");
  const std::string header(bytes.begin(), bytes.end());
  EXPECT_EQ(HeaderValue(header, "FIRST_CHARACTER"), "512");
  EXPECT_EQ(HeaderValue(header, "PALETTE_FIRST"), "2");
  // The range 2-9 includes both ends, so it holds 8 palettes.
  EXPECT_EQ(HeaderValue(header, "PALETTES"), "8");
  EXPECT_EQ(HeaderValue(header, "MAP_COLUMNS"), "64");
  // The given width sets the columns only; the rows stay those of the picture, 224 / 8 = 28.
  EXPECT_EQ(HeaderValue(header, "MAP_ROWS"), "28");
  EXPECT_EQ(HeaderValue(header, "SET_ZX0_BYTES"), std::to_string(Read("bmp.set.zx0").size()));
  EXPECT_EQ(HeaderValue(header, "MAP_ZX0_BYTES"), "");
  // The file holds the eight chosen palettes only, not all sixteen.
  EXPECT_EQ(Read("bmp.pal").size(), 8u * kPaletteBytes);
  // Room for "0x", four digits and the closing null is 7 bytes; a 16-bit word never needs more
  // digits.
  char colour[8];
  std::snprintf(colour, sizeof(colour), "0x%04X", WordAt(Read("bmp.pal"), 0));
  EXPECT_EQ(HeaderValue(header, "COLOUR_ZERO"), colour);
  for (const char* map : {"a.map.zx0", "b.map.zx0"}) EXPECT_TRUE(FileExists(dir_ / map));
  // The tile count of the set, as the same run without compression stores it.
  ASSERT_EQ(Run({"--dither", "--tile-base", "512", "--map-width", "64", "--palettes", "2-9",
                 "--header", "level.h", "--shared", "a.bmp", "b.bmp"})
                .status,
            0);
  // The second run wrote over level.h, which is why the first header was copied into a string
  // before it.
  const std::vector<uint8_t> plain = Read("level.h");
  EXPECT_EQ(HeaderValue(std::string(plain.begin(), plain.end()), "TILES"),
            std::to_string(Read("bmp.set").size() / kTileRecordBytes));
  EXPECT_EQ(HeaderValue(header, "TILES"),
            HeaderValue(std::string(plain.begin(), plain.end()), "TILES"));
  // Two bytes for each word of 64 columns and 28 rows, so a row is stored at the full map width
  // and not at the picture's 44 cells.
  EXPECT_EQ(Read("a.map").size(), 2u * 64 * 28);
}

struct Refusal {
  const char* name;
  std::vector<std::string> arguments;
  // 2 where options do not go together, 1 where the line is accepted but the pictures or the tile
  // limit cannot be used.
  int status;
  // Searched for anywhere in standard error, so a row may give just the telling part of a message.
  const char* message;
};

// The rows name files that the test body makes, so the two have to be changed together. A map
// takes its picture's name without directory and extension, which is why a.bmp and sub/a.bmp would
// both write a.map, and why d.map would be its own map.
const Refusal kRefusals[] = {
    {"OtherSize",
     {"--shared", "a.bmp", "small.bmp"},
     1,
     "small.bmp: 64 x 32 pixels, not 352 x 224 as a.bmp"},
    {"OneMapName",
     {"--shared", "a.bmp", "sub/a.bmp"},
     1,
     "sub/a.bmp: its map a.map is also the map of a.bmp"},
    {"PictureIsAMap", {"--shared", "a.bmp", "d.map"}, 1, "d.map: it is one of the output files"},
    {"NoPicture", {"--shared"}, 1, "pcebg: no picture named"},
    {"Indexed",
     {"--indexed", "--shared", "a.bmp", "b.bmp"},
     2,
     "option --shared takes none of --indexed, --render, --show, --sprites"},
    {"Render",
     {"--shared", "--render", "r.png", "a.bmp", "b.bmp"},
     2,
     "option --shared takes none of --indexed"},
    {"Show", {"--shared", "--show", "a.bmp", "b.bmp"}, 2, "option --shared takes none of"},
    {"Sprites", {"--sprites", "16x16", "--shared", "a.bmp"}, 2, "option --sprites takes none of"},
    {"Reverse", {"--reverse", ".", "--shared", "r.png"}, 2, "option --reverse takes none of"},
    {"TooFewTiles",
     {"--shared", "--max-tiles", "3", "a.bmp", "b.bmp"},
     1,
     "--max-tiles 3 is fewer tiles than the 16"},
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class SharedRefusals : public SharedPictures, public testing::WithParamInterface<Refusal> {};

TEST_P(SharedRefusals, WriteNothing) {
  const Refusal& r = GetParam();
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  // Holds a different picture from a.bmp, so the refusal can only come from the name of the map.
  WriteFileBytes(dir_ / "sub/a.bmp", Read("c.bmp"));
  // A 64 x 32 BMP: a.bmp's header says so, its first rows are the pixels.
  std::vector<uint8_t> small = Read("a.bmp");
  // Width and height are little-endian at offsets 18 and 22. Both low bytes are set because 352 is
  // 0x160, and its 1 would otherwise remain and make the width 320. The rest of the old pixels
  // stay behind the ones in use.
  small[18] = 64, small[19] = 0, small[22] = 32, small[23] = 0;
  WriteFileBytes(dir_ / "small.bmp", small);
  // A hard link makes d.map a valid picture, so nothing but its name can be refused.
  ASSERT_EQ(link((dir_ / "b.bmp").c_str(), (dir_ / "d.map").c_str()), 0);
  AgeEntries(dir_.path());
  // Taken after the last input is made, so any difference found later comes from the run itself.
  const Snapshot before = TakeSnapshot(dir_.path());
  const BinaryRun run = Run(r.arguments);
  EXPECT_EQ(run.status, r.status) << run.output << run.errors;
  EXPECT_NE(run.errors.find(r.message), std::string::npos) << run.errors;
  EXPECT_EQ(ChangesBetween(before, TakeSnapshot(dir_.path()), {}), "");
  EXPECT_EQ(TemporaryNamesIn(dir_.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Table, SharedRefusals, testing::ValuesIn(kRefusals), CaseName());

// The four results of a shared run on a.bmp and b.bmp.
std::vector<std::vector<uint8_t>> SharedResults(const std::string& directory) {
  // Kept in a fixed order that the fault test uses by index: 1 is the tile set and 2 is a.map. Its
  // list for putting files back has to follow the same order.
  std::vector<std::vector<uint8_t>> files;
  for (const char* name : {"bmp.pal", "bmp.set", "a.map", "b.map"}) {
    files.push_back(ReadFileBytes(directory + "/" + name));
  }
  return files;
}

// Killed, or refused, at each change of the directory that its commit makes, and then
// recovered: the earlier four files or the new ones, never a mix; a map that cannot be written
// leaves the earlier ones.
TEST_F(SharedPictures, FaultAtEveryStepLeavesTheEarlierOrTheNewFiles) {
  ASSERT_EQ(Run({"--shared", "a.bmp", "b.bmp"}).status, 0);
  const std::vector<std::vector<uint8_t>> earlier = SharedResults(dir_.path());
  // The later run has the two pictures the other way round.
  const std::vector<uint8_t> a = Read("a.bmp"), b = Read("b.bmp");
  // The new results are made in a directory of their own, by a run without faults, so there is
  // something whole to compare with.
  TempDir later;
  WriteFileBytes(later / "a.bmp", b);
  WriteFileBytes(later / "b.bmp", a);
  ASSERT_EQ(RunPcebg({"--no-window", "--shared", "a.bmp", "b.bmp"}, At(later.path())).status, 0);
  const std::vector<std::vector<uint8_t>> newer = SharedResults(later.path());
  // If the two runs gave equal files, a mix of them could not be told from either, and the checks
  // below would prove nothing.
  ASSERT_NE(newer[1], earlier[1]);
  ASSERT_NE(newer[2], earlier[2]);
  // From here on a run that goes through in this directory gives the newer files, while the files
  // in place are the earlier ones.
  WriteFileBytes(dir_ / "a.bmp", b);
  WriteFileBytes(dir_ / "b.bmp", a);
  // Each step has to start from the complete earlier set, because the step before may have left
  // the newer one.
  const auto restoreEarlier = [&] {
    const std::vector<std::string> names = {"bmp.pal", "bmp.set", "a.map", "b.map"};
    for (size_t i = 0; i < names.size(); ++i) {
      (void)unlink((dir_ / names[i]).c_str());
      WriteFileBytes(dir_ / names[i], earlier[i]);
    }
  };
  const std::vector<std::string> run = {"--no-window", "--shared", "a.bmp", "b.bmp"};
  for (const char* action : {"kill", "refuse"}) {
    bool sawEarlier = false, sawNewer = false, ranThrough = false;
    // The step rises until it lies beyond the last change the run makes; the fault then never
    // happens and the run ends with 0. That run closes the loop, so the number of changes need not
    // be known here.
    for (int step = 1; step <= 16 && !ranThrough; ++step) {
      SCOPED_TRACE(std::string(action) + " at change " + std::to_string(step));
      restoreEarlier();
      RunSettings settings = At(dir_.path());
      std::string skipReason;
      if (!LoadFaultShim(settings, skipReason)) GTEST_SKIP() << skipReason;
      settings.environment["PCEBG_FAULT_STEP"] = std::to_string(step);
      settings.environment["PCEBG_FAULT_STEP_ACTION"] = action;
      const BinaryRun faulted = RunPcebg(run, settings);
      ranThrough = faulted.status == 0;
      if (!ranThrough) {
        // A process ended by a signal is given as 128 plus the signal's number, 137 for SIGKILL. A
        // refused change is an ordinary failure with status 1.
        EXPECT_EQ(faulted.status, action == std::string("kill") ? 128 + SIGKILL : 1)
            << faulted.errors;
      }
      // Runs with plain settings, so the fault cannot strike again during recovery. It also
      // follows the refused runs and the one that went through, where it has to end with 0 as
      // well.
      const BinaryRun recover = RunPcebg({"--recover", "."}, At(dir_.path()));
      EXPECT_EQ(recover.status, 0) << recover.errors;
      const std::vector<std::vector<uint8_t>> after = SharedResults(dir_.path());
      EXPECT_TRUE(after == earlier || after == newer) << "a mix of the two runs' files";
      // Gathered over all the steps: one step may end either way, but both outcomes have to turn
      // up for each action.
      sawEarlier |= after == earlier, sawNewer |= after == newer;
      EXPECT_EQ(TemporaryNamesIn(dir_.path()), "");
    }
    // Fails if 16 steps do not reach the end of the commit, in which case its last changes were
    // not tried and the limit has to be raised.
    EXPECT_TRUE(ranThrough);
    EXPECT_TRUE(sawEarlier && sawNewer) << action;
  }
  restoreEarlier();
  // New settings, so that no step number from the loop remains and only the fault on b.map is
  // active.
  RunSettings settings = At(dir_.path());
  std::string skipReason;
  ASSERT_TRUE(LoadFaultShim(settings, skipReason)) << skipReason;
  settings.environment["PCEBG_FAULT_FILE"] = "b.map";
  const BinaryRun full = RunPcebg(run, settings);
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.errors.find("No space left on device"), std::string::npos) << full.errors;
  // A failure on one map has to hold back the palette, the tile set and the other map too. No
  // recovery is run before this check, so the failed run itself has to leave the earlier files in
  // place.
  EXPECT_EQ(SharedResults(dir_.path()), earlier);
  EXPECT_EQ(TemporaryNamesIn(dir_.path()), "");
}

}  // namespace
}  // namespace pcebg::test
