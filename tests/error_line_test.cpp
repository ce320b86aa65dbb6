// The line on standard error that names the file and the reason of every failure, in the form of
// the GNU tools ("pcebg: PATH: REASON"), through the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "run/console.h"
#include "run/messages.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

// Runs the real binary in a scratch directory and compares what it prints on standard error with
// the expected text. A table row supplies a step that spoils the directory, the arguments or the
// settings, along with the exit status and line that must follow. The test body first makes a good
// run, so that a row starts from existing results, then applies the row's step and runs again.
// Expected system reasons come from strerror in the test process instead of fixed text. Two tests
// outside the table cover a path after "--" and lines formatted without a run.
std::string Reason(int error) { return std::strerror(error); }

// A directory with the picture p.bmp and the results of an earlier run on it, and the run to try.
struct ErrorRun {
  TempDir directory;
  std::vector<std::string> arguments = {"p.bmp"};
  // Built from directory, so it must stay declared after it: members are initialised in
  // declaration order.
  RunSettings settings = At(directory.path());
  // -1 means no lock is held. A row that takes the lock leaves its descriptor here, so the lock
  // outlasts the row's step and is held while the tool runs.
  int heldLockFd = -1;
  // Left empty unless the row cannot be tried in this build; the test body skips the row once it
  // is set.
  std::string skipReason;

  ~ErrorRun() {
    if (heldLockFd >= 0) close(heldLockFd);
  }
  std::string operator/(const std::string& name) const { return directory / name; }
};

// --render and --reverse write PNGs, which a build without libspng refuses before anything else.
void NeedsPng(ErrorRun& run) {
#ifndef PCEBG_HAVE_PNG
  run.skipReason = "this pcebg is built without PNG support (Debian package libspng-dev)";
#else
  (void)run;
#endif
}

// The expected line is a function, so strerror is called when the test runs and not while the
// static table is being built. The prepare step returns void, which the ASSERT macros inside it
// need.
struct ErrorCase {
  const char* name;
  std::function<void(ErrorRun&)> prepare;
  int status;
  std::function<std::string()> line;  // the first line on standard error, line end included
};

// GoogleTest finds this by its name and uses it to print the parameter; without it a failure would
// show the struct as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

const ErrorCase kErrorCases[] = {
    {"MissingPicture", [](ErrorRun& r) { r.arguments = {"none.bmp"}; }, 1,
     [] { return "pcebg: none.bmp: " + Reason(ENOENT) + "\n"; }},
    {"MissingPictureDirectory", [](ErrorRun& r) { r.arguments = {"no/such/p.bmp"}; }, 1,
     [] { return "pcebg: no/such/p.bmp: " + Reason(ENOENT) + "\n"; }},
    {"OptionAfterThePicture",
     [](ErrorRun& r) {
       // Words from the picture onwards are taken as one path joined by spaces, here "p.bmp
       // --quality". That is why the reason is ENOENT although p.bmp exists.
       r.arguments = {"p.bmp", "--quality"};
     },
     1,
     [] {
       return "pcebg: p.bmp --quality: " + Reason(ENOENT) + " (options go before the picture)\n";
     }},
    {"OutputDirectoryAfterThePicture",
     [](ErrorRun& r) {
       r.arguments = {"p.bmp", "-o", "out"};
     },
     1,
     [] {
       return "pcebg: p.bmp -o out: " + Reason(ENOENT) + " (options go before the picture)\n";
     }},
    {"MisspeltLongOption",
     [](ErrorRun& r) {
       r.arguments = {"--quailty", "p.bmp"};
     },
     2, [] { return std::string("pcebg: --quailty: unknown option\n"); }},
    {"MisspeltShortOption",
     [](ErrorRun& r) {
       // Unlike an unknown word with two dashes, which ends with status 2, a single-dash word
       // counts as the start of the path and fails with status 1.
       r.arguments = {"-q", "p.bmp"};
     },
     1, [] { return "pcebg: -q p.bmp: " + Reason(ENOENT) + " (-q is not an option of pcebg)\n"; }},
    {"NoPicture", [](ErrorRun& r) { r.arguments = {}; }, 1,
     [] { return std::string("pcebg: no picture named (see pcebg --help)\n"); }},
    {"OutputDirectoryIsAFile",
     [](ErrorRun& r) {
       r.arguments = {"-o", "p.bmp", "p.bmp"};
     },
     1, [] { return "pcebg: p.bmp: " + Reason(ENOTDIR) + "\n"; }},
    {"MissingOutputDirectory",
     [](ErrorRun& r) {
       r.arguments = {"-o", "out", "p.bmp"};
     },
     1, [] { return "pcebg: out: " + Reason(ENOENT) + "\n"; }},
    {"PictureIsADirectory",
     [](ErrorRun& r) {
       ASSERT_EQ(mkdir((r / "art").c_str(), 0755), 0);
       r.arguments = {"art"};
     },
     1, [] { return "pcebg: art: " + Reason(EISDIR) + "\n"; }},
    {"WrongSize",
     [](ErrorRun& r) {
       std::vector<uint8_t> bytes = ReadFileBytes(r / "p.bmp");
       // The BMP header keeps the width at offset 18, low byte first: 0x40 + 0x01 * 256 = 320. The
       // two higher bytes are already zero for 352 (0x0160).
       bytes[18] = 0x40;  // 320 pixels wide
       bytes[19] = 0x01;
       WriteFileBytes(r / "p.bmp", bytes);
     },
     1,
     [] {
       return std::string(
           "pcebg: p.bmp: 320 x 224 pixels, not 352 x 224 (--quality takes any multiple of 8 up "
           "to 1024 x 512)\n");
     }},
    {"DirectoryAtAResultName",
     [](ErrorRun& r) {
       // The good run left a file under this name, and mkdir would fail with EEXIST while it is
       // there.
       ASSERT_EQ(unlink((r / "bmp.set").c_str()), 0);
       ASSERT_EQ(mkdir((r / "bmp.set").c_str(), 0755), 0);
     },
     1, [] { return "pcebg: bmp.set: " + Reason(EISDIR) + "\n"; }},
    {"DirectoryAtAResultNameInTheOutputDirectory",
     [](ErrorRun& r) {
       ASSERT_EQ(mkdir((r / "out").c_str(), 0755), 0);
       ASSERT_EQ(mkdir((r / "out/bmp.map").c_str(), 0755), 0);
       r.arguments = {"-o", "out", "p.bmp"};
     },
     1, [] { return "pcebg: out/bmp.map: " + Reason(EISDIR) + "\n"; }},
    {"WorkingFileWithoutWriteBits",
     [](ErrorRun& r) { ASSERT_EQ(chmod((r / "rawblks.tmp").c_str(), 0444), 0); }, 1,
     [] { return "pcebg: rawblks.tmp: " + Reason(EACCES) + "\n"; }},
    {"RunLockHeld",
     [](ErrorRun& r) {
       // An flock belongs to the open file description, so this one conflicts with the lock the
       // tool takes on the same directory. O_CLOEXEC keeps the descriptor out of the started
       // program, and LOCK_NB makes a failed lock show at once instead of hanging the test.
       r.heldLockFd = open(r.directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       ASSERT_GE(r.heldLockFd, 0);
       ASSERT_EQ(flock(r.heldLockFd, LOCK_EX | LOCK_NB), 0);
     },
     1, [] { return std::string("pcebg: .: another pcebg run is using this directory\n"); }},
    {"DiskFull",
     [](ErrorRun& r) {
#ifdef PCEBG_FAULT_INJECTION
       r.settings.environment["LD_PRELOAD"] = PCEBG_FAULT_INJECTION;
       const char* options = std::getenv("ASAN_OPTIONS");
       // AddressSanitizer stops a program when another preloaded library comes before its runtime,
       // so that check is turned off. Options already set are kept in front: "a=1" becomes
       // "a=1:verify_asan_link_order=0".
       r.settings.environment["ASAN_OPTIONS"] =
           std::string(options == nullptr ? "" : std::string(options) + ":") +
           "verify_asan_link_order=0";
       // The shim compares this as a prefix of the open file's name, so a temporary name that
       // begins with bmp.set fails too.
       r.settings.environment["PCEBG_FAULT_FILE"] = "bmp.set";
       r.settings.environment["PCEBG_FAULT_MODE"] = "nospace";
#else
       r.skipReason = "the write fault shim (pcebg_fault_injection) was not built";
#endif
     },
     1, [] { return "pcebg: bmp.set: " + Reason(ENOSPC) + "\n"; }},
    {"ReverseWithAShortPalette",
     [](ErrorRun& r) {
       std::vector<uint8_t> palette = ReadFileBytes(r / "bmp.pal");
       palette.resize(480);
       WriteFileBytes(r / "bmp.pal", palette);
       r.arguments = {"--reverse", ".", "out.png"};
       NeedsPng(r);
     },
     1, [] { return std::string("pcebg: ./bmp.pal: bmp.pal is 480 bytes, not 512\n"); }},
    {"RenderIntoAMissingDirectory",
     [](ErrorRun& r) {
       r.arguments = {"--render", "no/out.png", "p.bmp"};
       NeedsPng(r);
     },
     1, [] { return "pcebg: no: " + Reason(ENOENT) + "\n"; }},
    {"RenderOverThePicture",
     [](ErrorRun& r) {
       r.arguments = {"--render", "p.bmp", "p.bmp"};
       NeedsPng(r);
     },
     1, [] { return std::string("pcebg: p.bmp: it is one of the run's files\n"); }},
    {"FileSizeLimit", [](ErrorRun& r) { r.settings.fileSizeLimit = kColourCodeFileBytes / 2; }, 1,
     [] { return "pcebg: 9bit.tmp: " + Reason(EFBIG) + "\n"; }},
};

class ErrorLines : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorLines, NameTheFileAndTheReasonBesideTheReport) {
  const ErrorCase& c = GetParam();
  ErrorRun run;
  WriteFileBytes(run / "p.bmp", EncodeBmp(PhotoLikePicture(5)));
  // Must come before the row's step, which may alter the picture, the results or the settings that
  // this run relies on.
  const BinaryRun first = RunPcebg({"p.bmp"}, run.settings);
  ASSERT_EQ(first.status, 0) << first.output << first.errors;
  ASSERT_EQ(first.errors, "");
  c.prepare(run);
  // A failed ASSERT inside the step returns only from its lambda, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;

  const BinaryRun result = RunPcebg(run.arguments, run.settings);
  EXPECT_EQ(result.status, c.status) << result.output;
  // Keeps the line end. With no line end in the output, npos + 1 wraps to 0 and the result is
  // empty, so the comparison below fails.
  const std::string firstLine = result.errors.substr(0, result.errors.find('\n') + 1);
  EXPECT_EQ(firstLine, c.line());
  if (c.status == 1) {
    // The report on standard output stays as it is, and the line is all that standard error
    // gets.
    EXPECT_EQ(result.errors, c.line());
    const std::vector<std::string> lines = Lines(result.output);
    // Stops the test before back() is called on an empty list.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" in module PCEBG    at address "), std::string::npos)
        << result.output;
  } else {
    EXPECT_EQ(result.output, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorLines, ::testing::ValuesIn(kErrorCases), test::CaseName());

// An argument after "--" is the picture's path even when it starts with "--", and the hint does
// not call it an option.
TEST(ErrorLine, ArgumentAfterTheEndOfOptionsIsAPath) {
  TempDir directory;
  const BinaryRun run = RunPcebg({"--", "--quailty"}, At(directory.path()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "pcebg: --quailty: " + Reason(ENOENT) + "\n");
  // The directory began empty, so this shows that the failed run left no working file or result
  // behind.
  EXPECT_TRUE(ListDirectory(directory.path()).empty());
}

// The line of a failure made in place, for the failures that no run here can provoke.
TEST(ErrorLine, OfAFailureInPlace) {
  RunFailure cry = Fail(Failure::kCry);
  cry.path = "art/title.bmp";
  EXPECT_EQ(ErrorLineOf(cry), "pcebg: art/title.bmp: no palette colour found for a pixel\n");
  RunFailure descriptors = FileFailure(EMFILE, 2, "9bit.tmp");
  EXPECT_EQ(ErrorLineOf(descriptors), "pcebg: 9bit.tmp: " + Reason(EMFILE) + "\n");
}

}  // namespace
}  // namespace pcebg::test
