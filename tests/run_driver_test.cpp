// The run driver through the real binary: command line, failure reports, exit statuses, and
// what a run leaves on the disk.
#include "run/run_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "readers/picture_file.h"
#include "run/console.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

// Both wrong-size failure cases below end their message with this text, so a change of the sizes
// that --quality takes is made here once for the two.
const std::string kQualityTakes = "(--quality takes any multiple of 8 up to 1024 x 512)";

const std::vector<std::string> kAllFiles = {"9bit.tmp", "bmp.map", "bmp.pal", "bmp.set",
                                            "rawblks.tmp"};

// The list is taken by value, so kAllFiles keeps its five names. Sorting again puts the added name
// where a listing has it: p.bmp lands between bmp.set and rawblks.tmp.
std::vector<std::string> With(std::vector<std::string> names, const std::string& more) {
  names.push_back(more);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RunDriverTest, number_format) {
  // A number of zero or more gets a blank where the minus sign would stand, and each number gets
  // one blank after it: 73 becomes " 73 " and -5 becomes "-5 ". The lowest 32-bit value is written
  // as a subtraction because 2147483648 alone does not fit an int.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {73, " 73 "}, {0, " 0 "}, {-5, "-5 "}, {78848, " 78848 "}, {-2147483647 - 1, "-2147483648 "}};
  for (const auto& [number, text] : cases) EXPECT_EQ(FormatNumber(number), text) << number;
}

TEST(RunDriverTest, command_tail_takes_the_arguments_after_the_options) {
  struct Case {
    // The program's name is the first entry, as in main. Unlike main's array there is no null
    // after the last entry, so the parser has to stop by the count it is given.
    std::vector<const char*> argv;
    std::string tail;
    std::string directory;
  };
  // Options are read only while they lead. The first argument that is no option ends them, so "-o
  // out" behind pic.bmp stays in the path. So does "--", which is itself dropped: "-o out -- -o"
  // gives the directory "out" and the path "-o". What remains is joined with single blanks.
  const std::vector<Case> cases = {
      {{"pcebg", "pic.bmp"}, "pic.bmp", ""},
      {{"pcebg", "my", "picture.bmp"}, "my picture.bmp", ""},
      {{"pcebg", "-o", "out", "Pic.BMP"}, "Pic.BMP", "out"},
      {{"pcebg", "--output-dir", "out", "--", "-o"}, "-o", "out"},
      {{"pcebg", "-x", "pic.bmp"}, "-x pic.bmp", ""},  // not an option: part of the path
      {{"pcebg", "pic.bmp", "-o", "out"}, "pic.bmp -o out", ""},
      {{"pcebg", "--", "--quality"}, "--quality", ""},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so that an output directory set by one row cannot show up in the next,
    // which may expect an empty one.
    RunOptions options;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data(), options, error));
    EXPECT_EQ(options.commandTail, c.tail);
    EXPECT_EQ(options.outputDirectory, c.directory);
  }
  // Only the blanks in front are cut; the two inside the path stay. A path of nothing but blanks
  // becomes empty, and the failure case blank_path below shows what the binary reports for it.
  EXPECT_EQ(PicturePathOf("   pic.bmp  x"), "pic.bmp  x");
  EXPECT_EQ(PicturePathOf("   "), "");
  EXPECT_EQ(PicturePathOf("\tpic.bmp"), "\tpic.bmp");  // only blanks are skipped
}

// Each option in the runs it goes with, and the message of one in a run it does not: the
// options of a conversion are refused by --reverse, --size needs it, and --recover ignores them.
TEST(RunDriverTest, options_go_with_their_runs) {
  // One text serves for whichever option of a conversion is met, so the rows that expect it differ
  // only in the option and in its place on the command line.
  constexpr const char* kReverseRefusal =
      "option --reverse takes none of -o, --render, --show, --quality, --dither, --map-fill";
  struct Case {
    std::vector<const char*> argv;
    std::string error;  // empty: accepted
  };
  // Options are judged together, not as they are read: --quality is refused before --reverse as
  // well as after it. Where a line has two faults the rows fix which is reported, as with
  // --palettes and --size in one line, where --palettes wins. A --recover run accepts the options
  // of a conversion, but --palettes without its mode is refused there too.
  const std::vector<Case> cases = {
      {{"pcebg", "--reverse", "d", "-o", "out", "x.png"}, kReverseRefusal},
      {{"pcebg", "--reverse", "d", "--output-dir", "out", "x.png"}, kReverseRefusal},
      {{"pcebg", "--reverse", "d", "--render", "r.png", "x.png"}, kReverseRefusal},
      {{"pcebg", "--reverse", "d", "--show", "x.png"}, kReverseRefusal},
      {{"pcebg", "--quality", "--reverse", "d", "x.png"}, kReverseRefusal},
      {{"pcebg", "--dither", "--reverse", "d", "x.png"}, kReverseRefusal},
      {{"pcebg", "--dither=ordered", "--reverse", "d", "x.png"}, kReverseRefusal},
      {{"pcebg", "--indexed", "--reverse", "d", "x.png"}, kReverseRefusal},
      {{"pcebg", "--reverse", "d", "--map-width", "64", "--map-fill", "0", "x.png"},
       kReverseRefusal},
      {{"pcebg", "--reverse", "d", "--show"}, kReverseRefusal},  // before the missing PNG
      {{"pcebg", "--no-window", "--reverse", "d", "--tile-base", "0", "--palettes", "2-3",
        "--map-width", "128", "--size", "512x256", "x.png"},
       ""},
      {{"pcebg", "--size", "256x224", "p.bmp"}, "option --size needs --reverse"},
      {{"pcebg", "--recover", "d", "--size", "256x224"}, "option --size needs --reverse"},
      {{"pcebg", "--palettes", "0-3", "--size", "8x8", "p.bmp"},
       "option --palettes needs --quality, --dither or --dither=ordered"},
      {{"pcebg", "--map-fill", "1", "p.bmp"}, "option --map-fill needs --map-width"},
      {{"pcebg", "--recover", "d", "-o", "out", "--quality", "--render", "r.png", "--show"}, ""},
      {{"pcebg", "--recover", "d", "--palettes", "0-3"},
       "option --palettes needs --quality, --dither or --dither=ordered"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    std::string error;
    // The return value and the message have to agree: an accepted row gives true and leaves the
    // message empty. The failure text reads argv[1] and argv[2], so a row needs at least two
    // arguments after the program's name.
    EXPECT_EQ(ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data(), options, error),
              c.error.empty())
        << c.argv[1] << " " << c.argv[2];
    EXPECT_EQ(error, c.error) << c.argv[1] << " " << c.argv[2];
  }
}

// The options that are not given leave their fields empty; those given hold their values.
TEST(RunDriverTest, layout_options_hold_what_was_given) {
  std::string error;
  RunOptions plain;
  const std::vector<const char*> none = {"pcebg", "p.bmp"};
  ASSERT_TRUE(ParseCommandLine(static_cast<int>(none.size()), none.data(), plain, error));
  // Each field is an optional, so this asks whether a value is present, not whether it differs
  // from zero.
  EXPECT_FALSE(plain.layout.palettes || plain.layout.mapWidth || plain.layout.mapFill ||
               plain.layout.size);
  // With nothing given, the accessors supply the defaults: all 16 palettes, and the width of a
  // standard picture, 352 pixels.
  EXPECT_EQ(plain.layout.PaletteCount(), 16);
  EXPECT_EQ(plain.layout.ReverseSize().width, 352);
  RunOptions given;
  const std::vector<const char*> all = {"pcebg", "--quality",  "--palettes", "4-15", "--map-width",
                                        "64",    "--map-fill", "0",          "p.bmp"};
  ASSERT_TRUE(ParseCommandLine(static_cast<int>(all.size()), all.data(), given, error)) << error;
  // This has to stop the test on failure, because the lines below dereference the optionals.
  ASSERT_TRUE(given.layout.palettes && given.layout.mapWidth && given.layout.mapFill);
  EXPECT_EQ(given.layout.palettes->first, 4);
  // Both ends of the range count: 4-15 is 15 - 4 + 1 = 12 palettes.
  EXPECT_EQ(given.layout.PaletteCount(), 12);
  EXPECT_EQ(*given.layout.mapWidth, 64);
  EXPECT_EQ(*given.layout.mapFill, 0);  // a fill of word 0 is given, not the default
}

TEST(RunDriverTest, help_version_and_misuse) {
  // Starts empty and is the working directory of all the runs up to the listing further down, so
  // that one check shows that help, version and misuse leave no file.
  TempDir dir;
  const BinaryRun help = RunPcebg({"--help"}, At(dir.path()));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Usage: pcebg"), std::string::npos);
  EXPECT_EQ(RunPcebg({"-h"}, At(dir.path())).output, help.output);
  const BinaryRun version = RunPcebg({"--version"}, At(dir.path()));
  EXPECT_EQ(version.status, 0);
  // VersionText is called in the test program and the output comes from the binary, so the two
  // have to be built from the same version.
  EXPECT_EQ(version.output, std::string("pcebg ") + VersionText() + "\n");
  // Every picture format of the build is listed.
  for (const std::string_view format : PictureFormats()) {
    EXPECT_NE(help.output.find(format), std::string::npos) << format;
  }
  EXPECT_NE(help.output.find("--no-window"), std::string::npos);
  // Misuse: a value missing, or a leading argument that starts with "--" and is no option.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-o"}, {"--quailty", "p.bmp"}, {"-o", "out", "--x", "p.bmp"}}) {
    const BinaryRun misuse = RunPcebg(arguments, At(dir.path()));
    // Misuse of the command line ends with 2, while a bad picture or path ends with 1, as
    // FailureTest expects. The usage text goes to standard error here, and standard output stays
    // empty.
    EXPECT_EQ(misuse.status, 2) << arguments[0];
    EXPECT_EQ(misuse.output, "");
    EXPECT_TRUE(misuse.errors.starts_with("pcebg: ")) << misuse.errors;
    EXPECT_NE(misuse.errors.find("\nUsage: pcebg"), std::string::npos) << misuse.errors;
  }
  EXPECT_TRUE(ListDirectory(dir.path()).empty());

  // A missing or empty directory, and a picture given to --recover, are misuse: nothing is read
  // or written.
  WriteFileBytes(dir / "p.bmp", EncodeBmp(FlatPicture({10, 20, 30})));
  // An empty argument counts as a missing one: "-o" with "" gives the same message as "-o" at the
  // end of the line. The message names the option as it was typed, -o or --output-dir.
  const std::vector<std::pair<std::vector<std::string>, std::string>> misuses = {
      {{"-o"}, "pcebg: option -o needs a directory"},
      {{"-o", "", "p.bmp"}, "pcebg: option -o needs a directory"},
      {{"--output-dir", "", "p.bmp"}, "pcebg: option --output-dir needs a directory"},
      {{"--recover", ""}, "pcebg: option --recover needs a directory"},
      {{"--render", "", "p.bmp"}, "pcebg: option --render needs a file name"},
      {{"--recover", ".", "p.bmp"}, "pcebg: option --recover takes no picture"},
  };
  for (const auto& [arguments, message] : misuses) {
    const BinaryRun misuse = RunPcebg(arguments, At(dir.path()));
    EXPECT_EQ(misuse.status, 2) << message;
    EXPECT_EQ(misuse.output, "");
    // Only the first line is compared, since the usage text follows it. Without a line break, find
    // gives npos and substr takes the whole text, so a report without usage is still compared.
    EXPECT_EQ(misuse.errors.substr(0, misuse.errors.find('\n')), message);
    EXPECT_NE(misuse.errors.find("Usage: pcebg"), std::string::npos);
    EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::string>{"p.bmp"});
  }
}

// Each bad picture or path: the report's message, exit status 1, and nothing created or changed.
struct FailureCase {
  // Used for the name of the test and by PrintTo, so it has to be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  // A function rather than a ready list, because the directory it fills exists only once the test
  // body runs.
  std::function<std::vector<std::string>(const TempDir&)> prepare;  // gives the arguments
  std::string message;
  // The address at the end of the report. It depends on what failed: a missing output directory is
  // reported at 0003:0000, a missing picture at 0003:0001.
  std::string place;
  // GoogleTest finds this through the argument's type and prints the case by name; otherwise it
  // would print the bytes of the object.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// The valid file that the malformed cases start from, each changing one thing in its own copy.
// Equal calls have to give equal bytes, because the output directory test compares the results of
// two of them.
std::vector<uint8_t> GoodBmp() { return EncodeBmp(PhotoLikePicture(2)); }

// Overwrites and never lengthens: the patch has to end within the file, or the copy writes past
// the vector. Fields of a BMP header are little-endian, so the low byte comes first in the
// patches.
std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t at, std::vector<uint8_t> with) {
  std::copy(with.begin(), with.end(), bytes.begin() + static_cast<long>(at));
  return bytes;
}

// Writes the file and gives the command line that names it, so that a case can return the two
// steps as one expression.
std::vector<std::string> Picture(const TempDir& dir, const std::vector<uint8_t>& bytes) {
  WriteFileBytes(dir / "p.bmp", bytes);
  return {"p.bmp"};
}

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, reports_the_failure_and_leaves_the_directory_as_it_was) {
  const FailureCase& c = GetParam();
  TempDir dir;
  // Has to run before the listing, so that the files a case makes count as part of the earlier
  // state and not as something the run created.
  const std::vector<std::string> arguments = c.prepare(dir);
  const std::vector<std::string> before = ListDirectory(dir.path());
  std::vector<std::vector<uint8_t>> contents;
  for (const auto& name : before) contents.push_back(ReadFileBytes(dir / name));

  const BinaryRun run = RunPcebg(arguments, At(dir.path()));
  EXPECT_EQ(run.status, 1);
  // The report on standard output starts with a line break and has to match to the last blank. The
  // reason on standard error is only checked to be a single line.
  EXPECT_EQ(run.output, "\n" + c.message + " in module PCEBG    at address " + c.place + "\n");
  EXPECT_TRUE(IsOneErrorLine(run.errors)) << run.errors;
  EXPECT_EQ(ListDirectory(dir.path()), before);
  for (size_t i = 0; i < before.size(); ++i) {
    // The names were compared first; this catches a file that kept its name but was written to.
    // The contents were read in the order of the listing, so one index serves both.
    EXPECT_EQ(ReadFileBytes(dir / before[i]), contents[i]) << before[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    bad_input, FailureTest,
    ::testing::Values(
        FailureCase{"no_path", [](const TempDir&) { return std::vector<std::string>{}; },
                    "Bad file name or number", "0002:0000"},
        FailureCase{"blank_path", [](const TempDir&) { return std::vector<std::string>{"   "}; },
                    "Bad file name or number", "0002:0000"},
        FailureCase{"missing_picture",
                    [](const TempDir&) { return std::vector<std::string>{"none.bmp"}; },
                    "File not found", "0003:0001"},
        FailureCase{"missing_directory",
                    [](const TempDir&) { return std::vector<std::string>{"no/such/p.bmp"}; },
                    "Path not found", "0003:0001"},
        FailureCase{"missing_output_directory",
                    [](const TempDir& d) {
                      // A good picture is put in place so that the output directory is the only
                      // thing that can fail.
                      Picture(d, GoodBmp());
                      return std::vector<std::string>{"-o", "nowhere", "p.bmp"};
                    },
                    "Path not found", "0003:0000"},
        FailureCase{"picture_is_a_directory",
                    [](const TempDir& d) {
                      mkdir((d / "dir.bmp").c_str(), 0755);
                      return std::vector<std::string>{"dir.bmp"};
                    },
                    "Path/File access error", "0003:0001"},
        FailureCase{"name_too_long",
                    [](const TempDir&) { return std::vector<std::string>{std::string(300, 'a')}; },
                    "Bad file name", "0003:0001"},
        FailureCase{"empty_file", [](const TempDir& d) { return Picture(d, {}); },
                    "Bad picture: not a BMP file", "0003:0001"},
        FailureCase{"short_header",
                    [](const TempDir& d) {
                      auto bytes = GoodBmp();
                      // The file header of 14 bytes and the info header of 40 make 54, so 53 is
                      // the longest file that still lacks part of them.
                      bytes.resize(53);
                      return Picture(d, bytes);
                    },
                    "Bad picture: not a BMP file", "0003:0001"},
        FailureCase{"no_signature",
                    [](const TempDir& d) {
                      // A BMP file begins with the letters BM; here they are swapped.
                      return Picture(d, Patched(GoodBmp(), 0, {'M', 'B'}));
                    },
                    "Bad picture: not a BMP file", "0003:0001"},
        FailureCase{"core_header_over_a_longer_one",
                    [](const TempDir& d) {
                      // Offset 14 holds the size of the info header. A size of 12 marks the old
                      // core header, whose fields are laid out differently.
                      return Picture(d, Patched(GoodBmp(), 14, {12, 0}));
                    },
                    "Bad picture: not a BMP file", "0003:0001"},
        FailureCase{"two_planes",
                    [](const TempDir& d) {
                      // Offset 26 holds the number of colour planes, which is 1 in a valid file.
                      return Picture(d, Patched(GoodBmp(), 26, {2, 0}));
                    },
                    "Bad picture: not a BMP file", "0003:0001"},
        FailureCase{"wrong_width",
                    [](const TempDir& d) {
                      // The width is at offset 18, low byte first: 0x40 + 1 * 256 = 320.
                      return Picture(d, Patched(GoodBmp(), 18, {0x40, 1}));
                    },
                    "Bad picture: 320 x 224 pixels, not 352 x 224 " + kQualityTakes, "0003:0001"},
        FailureCase{"wrong_height_top_down",
                    [](const TempDir& d) {
                      // The height at offset 22 is signed: the four bytes make 0xFFFFFF38, which
                      // is -200. A negative height marks rows stored from the top down, and the
                      // message shows it with its sign.
                      return Picture(d, Patched(GoodBmp(), 22, {0x38, 0xFF, 0xFF, 0xFF}));
                    },
                    "Bad picture: 352 x -200 pixels, not 352 x 224 " + kQualityTakes, "0003:0001"},
        FailureCase{"two_bits",
                    [](const TempDir& d) {
                      // Offset 28 holds the bits per pixel.
                      return Picture(d, Patched(GoodBmp(), 28, {2, 0}));
                    },
                    "Bad picture: 2 bits per pixel, not 1, 4, 8, 16, 24 or 32", "0003:0001"},
        FailureCase{"compressed",
                    [](const TempDir& d) { return Picture(d, Patched(GoodBmp(), 30, {4})); },
                    "Bad picture: compressed", "0003:0001"},
        FailureCase{"truncated",
                    [](const TempDir& d) {
                      auto bytes = GoodBmp();
                      // One byte short is enough to fail. The data offset case below comes to the
                      // same message from the other side: the pixels start later, so the last of
                      // them lie past the end of the file.
                      bytes.resize(bytes.size() - 1);
                      return Picture(d, bytes);
                    },
                    "Bad picture: file ends inside the pixel data", "0003:0001"},
        FailureCase{"data_offset_past_the_end",
                    [](const TempDir& d) { return Picture(d, Patched(GoodBmp(), 10, {55})); },
                    "Bad picture: file ends inside the pixel data", "0003:0001"},
        FailureCase{"picture_is_an_output_file",
                    [](const TempDir& d) {
                      // The contents are a valid picture; only its name is the fault, since the
                      // run would write its palette over the file it reads.
                      WriteFileBytes(d / "bmp.pal", GoodBmp());
                      return std::vector<std::string>{"bmp.pal"};
                    },
                    "Bad picture: it is one of the output files", "0003:0001"},
        FailureCase{"picture_linked_as_a_working_file",
                    [](const TempDir& d) {
                      Picture(d, GoodBmp());
                      // A hard link gives the picture a second name, that of a working file. The
                      // names on the command line differ, so comparing them would not find it; the
                      // two have to be recognised as one file.
                      if (link((d / "p.bmp").c_str(), (d / "9bit.tmp").c_str()) != 0) {
                        // An ASSERT macro cannot be used here, because it returns without a value
                        // and this function has to return the arguments.
                        ADD_FAILURE() << "link";
                      }
                      return std::vector<std::string>{"p.bmp"};
                    },
                    "Bad picture: it is one of the output files", "0003:0001"}),
    test::CaseName());

TEST(RunDriverTest, successful_run_exits_zero_and_writes_the_five_files) {
  TempDir dir;
  WriteFileBytes(dir / "p.bmp", GoodBmp());
  const BinaryRun run = RunPcebg({"p.bmp"}, At(dir.path()));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Lines(run.output).size(), 17u);
  EXPECT_EQ(ListDirectory(dir.path()), With(kAllFiles, "p.bmp"));
}

TEST(RunDriverTest, output_directory_and_paths_with_blanks) {
  TempDir dir;
  // Made beforehand because a run does not create its output directory: the case
  // missing_output_directory expects a failure.
  mkdir((dir / "out").c_str(), 0755);
  mkdir((dir / "my pictures").c_str(), 0755);
  WriteFileBytes(dir / "my pictures/Title Screen.bmp", GoodBmp());
  // The arguments after the options are joined with single blanks into one path.
  const BinaryRun run =
      RunPcebg({"-o", "out", "my", "pictures/Title", "Screen.bmp"}, At(dir.path()));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ListDirectory(dir / "out"), kAllFiles);
  // Nothing may be left beside the two directories: with -o, the working files go to the output
  // directory too.
  EXPECT_EQ(ListDirectory(dir.path()), (std::vector<std::string>{"my pictures", "out"}));

  TempDir plain;
  WriteFileBytes(plain / "p.bmp", GoodBmp());
  ASSERT_EQ(RunPcebg({"p.bmp"}, At(plain.path())).status, 0);
  for (const auto& name : kAllFiles) {
    // The output directory and the picture's path change only where the files go, not one byte of
    // what they hold.
    EXPECT_EQ(ReadFileBytes(dir / ("out/" + name)), ReadFileBytes(plain / name)) << name;
  }
}

// Files left from an earlier run that held more are replaced by exactly what this run wrote.
TEST(RunDriverTest, longer_files_from_an_earlier_run_keep_no_tail) {
  TempDir dir;
  WriteFileBytes(dir / "p.bmp", EncodeBmp(FlatPicture({200, 10, 10})));
  // 200000 bytes is more than the largest result, 157696, so each of the five files has to shrink.
  for (const auto& name : kAllFiles) WriteFileBytes(dir / name, std::vector<uint8_t>(200000, 0xAB));
  ASSERT_EQ(RunPcebg({"p.bmp"}, At(dir.path())).status, 0);
  const RunFiles files = ReadRunFiles(dir.path());
  // The sizes follow from the picture. It has 352 * 224 = 78848 pixels, at two bytes each here and
  // at half a byte each in the raw tiles. The palette file is 16 palettes of 16 two-byte colours,
  // and the map is 44 * 28 = 1232 cells of two bytes.
  EXPECT_EQ(files.colourCodes.size(), 157696u);
  EXPECT_EQ(files.palette.size(), 512u);
  EXPECT_EQ(files.rawTiles.size(), 39424u);
  // A picture of one colour has equal cells everywhere, so a single tile of 32 bytes is left.
  EXPECT_EQ(files.tileSet.size(), 32u);
  EXPECT_EQ(files.map.size(), 2464u);
}

TEST(RunDriverTest, read_only_picture_converts_and_read_only_working_file_stops_the_run) {
  TempDir dir;
  WriteFileBytes(dir / "p.bmp", GoodBmp());
  chmod((dir / "p.bmp").c_str(), 0444);
  // Also creates rawblks.tmp, which the next step makes read-only; without this run there would be
  // no file to protect.
  EXPECT_EQ(RunPcebg({"p.bmp"}, At(dir.path())).status, 0);
  chmod((dir / "rawblks.tmp").c_str(), 0444);
  const BinaryRun run = RunPcebg({"p.bmp"}, At(dir.path()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "\nPath/File access error in module PCEBG    at address 0003:0004\n");
}

}  // namespace
}  // namespace pcebg::test
