// Faults through the real binary: every failed or interrupted run leaves the earlier results as
// they were and no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fault_support.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

// A FIFO, or a device with the numbers of /dev/null (as root), in place of what is at path.
void ReplaceWithNode(FaultRun& r, const std::string& path, bool device) {
  (void)unlink(path.c_str());
  // The unlink result is ignored because the name may have no entry yet. If something that cannot
  // be unlinked stays there, such as a directory, mknod or mkfifo fails with EEXIST and the case
  // is skipped.
  const int made =
      device ? mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) : mkfifo(path.c_str(), 0666);
  // A skip inside this helper would only return from the helper, so the reason is stored and the
  // test body skips after prepare.
  if (made != 0) r.skipReason = device ? "mknod of a device needs root" : "mkfifo failed";
}

// What must be as it was after the fault: the whole directory, or the three results.
enum class Kept { kEverything, kResults };

// One row of the table and one test. prepare changes the FaultRun before the first snapshot, so
// the planted obstacle belongs to the state that has to survive.
struct FaultCase {
  const char* name;
  // Returns void so that the ASSERT macros can be used inside. A failed ASSERT leaves only the
  // lambda, so the test body has to check HasFatalFailure itself.
  std::function<void(FaultRun&)> prepare;
  // Compared as a whole with the last line of standard output, so the run of spaces after PCEBG
  // counts too.
  const char* message;  // the report's line
  // kResults still demands the three results and render.png unchanged; kEverything adds a
  // comparison of the whole directory.
  Kept kept;
};

// The address separates rows that share a text: "Disk full" is expected at 0006:0003 for the
// palette but at 0009:0002 for the tile set. A row with the right words and the wrong place fails.
const FaultCase kFaultCases[] = {
    // The picture is checked before anything is opened in the directory.
    {"NoPicture", [](FaultRun& r) { r.arguments = {}; },
     "Bad file name or number in module PCEBG    at address 0002:0000", Kept::kEverything},
    {"MissingPictureDirectory", [](FaultRun& r) { r.arguments = {r.Picture("nowhere/b.bmp")}; },
     "Path not found in module PCEBG    at address 0003:0001", Kept::kEverything},
    {"MissingPicture", [](FaultRun& r) { r.arguments = {r.Picture("missing.bmp")}; },
     "File not found in module PCEBG    at address 0003:0001", Kept::kEverything},
    {"PictureIsDirectory", [](FaultRun& r) { r.arguments = {r.pictures}; },
     "Path/File access error in module PCEBG    at address 0003:0001", Kept::kEverything},
    {"NotAPicture",
     [](FaultRun& r) {
       // The file exists and can be read, so only its content can be at fault, unlike in the
       // missing-picture rows.
       WriteFileBytes(r.Picture("text.bmp"), {'h', 'e', 'l', 'l', 'o', '\n'});
       r.arguments = {r.Picture("text.bmp")};
     },
     "Bad picture: not a BMP file in module PCEBG    at address 0003:0001", Kept::kEverything},
    {"TruncatedPicture",
     [](FaultRun& r) {
       // The smallest possible cut: a picture of N bytes becomes one of N - 1. The picture must
       // not be empty, or size() - 1 would wrap around and resize would throw. b.bmp itself stays
       // whole, as the short copy gets its own name.
       std::vector<uint8_t> bytes = ReadFileBytes(r.Picture("b.bmp"));
       bytes.resize(bytes.size() - 1);
       WriteFileBytes(r.Picture("short.bmp"), bytes);
       r.arguments = {r.Picture("short.bmp")};
     },
     "Bad picture: file ends inside the pixel data in module PCEBG    at address 0003:0001",
     Kept::kEverything},
    {"PictureIsAResult",
     [](FaultRun& r) {
       // The bytes are those of a good picture, so the refusal has to come from the name. This
       // overwrites the earlier bmp.set before the snapshot, and the copy is then what the run
       // must leave alone.
       WriteFileBytes(r.Output("bmp.set"), ReadFileBytes(r.Picture("b.bmp")));
       r.arguments = {"bmp.set"};
     },
     "Bad picture: it is one of the output files in module PCEBG    at address 0003:0001",
     Kept::kEverything},
    {"MissingOutputDirectory",
     [](FaultRun& r) {
       r.arguments = {"-o", r.Output("nowhere"), r.Picture("b.bmp")};
     },
     "Path not found in module PCEBG    at address 0003:0000", Kept::kEverything},
    {"OutputDirectoryIsAFile",
     [](FaultRun& r) {
       // bmp.pal is an existing regular file; the expected report is the same as for a directory
       // that does not exist.
       r.arguments = {"-o", r.Output("bmp.pal"), r.Picture("b.bmp")};
     },
     "Path not found in module PCEBG    at address 0003:0000", Kept::kEverything},
    // A second run in the directory stops at the lock, before it writes anything.
    {"RunLockHeld",
     [](FaultRun& r) {
       // A directory can only be opened for reading, which is enough for flock. O_CLOEXEC keeps
       // the descriptor out of the started program, so the lock stays with the test process.
       r.heldLockFd = open(r.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       ASSERT_GE(r.heldLockFd, 0);
       // LOCK_NB makes the test fail at once instead of hanging if the lock is already taken. The
       // lock lasts as long as the descriptor is open, which is why it is stored in the FaultRun
       // and not in a local variable.
       ASSERT_EQ(flock(r.heldLockFd, LOCK_EX | LOCK_NB), 0);
     },
     "Permission denied in module PCEBG    at address 0003:0000", Kept::kEverything},
    {"ColourCodeFileIsDirectory", [](FaultRun& r) { ReplaceWithDirectory(r.Output("9bit.tmp")); },
     "Path/File access error in module PCEBG    at address 0003:0002", Kept::kEverything},
    // Permission bits are obeyed even by a user, such as root, whom the system would let write.
    {"ColourCodeFileReadOnly",
     [](FaultRun& r) { ASSERT_EQ(chmod(r.Output("9bit.tmp").c_str(), 0444), 0); },
     "Path/File access error in module PCEBG    at address 0003:0002", Kept::kEverything},
    // Faults met once the run has begun to write: the working files may hold picture B's data.
    {"RawTileFileIsDirectory", [](FaultRun& r) { ReplaceWithDirectory(r.Output("rawblks.tmp")); },
     "Path/File access error in module PCEBG    at address 0003:0004", Kept::kResults},
    {"RawTileFileReadOnly",
     [](FaultRun& r) { ASSERT_EQ(chmod(r.Output("rawblks.tmp").c_str(), 0444), 0); },
     "Path/File access error in module PCEBG    at address 0003:0004", Kept::kResults},
    {"PaletteIsDirectory", [](FaultRun& r) { ReplaceWithDirectory(r.Output("bmp.pal")); },
     "Path/File access error in module PCEBG    at address 0009:0001", Kept::kResults},
    {"TileSetIsDirectory", [](FaultRun& r) { ReplaceWithDirectory(r.Output("bmp.set")); },
     "Path/File access error in module PCEBG    at address 0009:0002", Kept::kResults},
    {"MapReadOnly", [](FaultRun& r) { ASSERT_EQ(chmod(r.Output("bmp.map").c_str(), 0444), 0); },
     "Path/File access error in module PCEBG    at address 0009:0003", Kept::kResults},
    {"FileSizeLimitInFirstStage",
     [](FaultRun& r) { r.settings.fileSizeLimit = kColourCodeFileBytes / 2; },
     "Disk full in module PCEBG    at address 0006:0002", Kept::kResults},
    {"DiskFullAtPalette", [](FaultRun& r) { r.InjectWriteFault("bmp.pal", "nospace"); },
     "Disk full in module PCEBG    at address 0006:0003", Kept::kResults},
    {"DiskFullAtRawTiles", [](FaultRun& r) { r.InjectWriteFault("rawblks.tmp", "short"); },
     "Disk full in module PCEBG    at address 0006:0004", Kept::kResults},
    {"DiskFullAtTileSet", [](FaultRun& r) { r.InjectWriteFault("bmp.set", "nospace"); },
     "Disk full in module PCEBG    at address 0009:0002", Kept::kResults},
    {"DiskFullAtMap", [](FaultRun& r) { r.InjectWriteFault("bmp.map", "short"); },
     "Disk full in module PCEBG    at address 0009:0003", Kept::kResults},
    {"IoErrorAtTileSet", [](FaultRun& r) { r.InjectWriteFault("bmp.set", "io"); },
     "Path/File access error in module PCEBG    at address 0009:0002", Kept::kResults},
    // The PNG of --render: checked before anything is written, stored and put in place with the
    // results.
    {"RenderIsAResult", [](FaultRun& r) { r.Render("bmp.set"); },
     "Cannot write PNG: it is one of the run's files in module PCEBG    at address 0003:0000",
     Kept::kEverything},
    {"RenderIsThePicture", [](FaultRun& r) { r.Render(r.Picture("b.bmp")); },
     "Cannot write PNG: it is one of the run's files in module PCEBG    at address 0003:0000",
     Kept::kEverything},
    {"RenderInMissingDirectory", [](FaultRun& r) { r.Render("nowhere/render.png"); },
     "Path not found in module PCEBG    at address 0003:0000", Kept::kEverything},
    {"RenderIsDirectory",
     [](FaultRun& r) {
       // A directory at the PNG's name is expected to be reported at 0003:0000, before any write,
       // whereas a read-only render.png is reported only at 0009:0004.
       ReplaceWithDirectory(r.Output("render.png"));
       r.Render("render.png");
     },
     "Path/File access error in module PCEBG    at address 0003:0000", Kept::kEverything},
    {"RenderAfterALateFault",
     [](FaultRun& r) {
       // The obstacle is at bmp.set and not at the PNG: render.png is requested, but has to stay
       // as it was because the run fails at 0009:0002.
       ReplaceWithDirectory(r.Output("bmp.set"));
       r.Render("render.png");
     },
     "Path/File access error in module PCEBG    at address 0009:0002", Kept::kResults},
    {"RenderReadOnly",
     [](FaultRun& r) {
       // The fault comes at 0009:0004, after the places the table expects for the palette, tile
       // set and map (0009:0001 to 0009:0003). Those three must nevertheless be the earlier ones
       // afterwards.
       ASSERT_EQ(chmod(r.Output("render.png").c_str(), 0444), 0);
       r.Render("render.png");
     },
     "Path/File access error in module PCEBG    at address 0009:0004", Kept::kResults},
    {"DiskFullAtRender",
     [](FaultRun& r) {
       r.InjectWriteFault("render.png", "short");
       r.Render("render.png");
     },
     "Disk full in module PCEBG    at address 0009:0004", Kept::kResults},
    // A device or a FIFO at a result's name or the PNG's is refused before any write, and stays.
    {"MapIsFifo", [](FaultRun& r) { ReplaceWithNode(r, r.Output("bmp.map"), false); },
     "Cannot write bmp.map: not a regular file in module PCEBG    at address 0003:0003",
     Kept::kEverything},
    {"TileSetIsDevice", [](FaultRun& r) { ReplaceWithNode(r, r.Output("bmp.set"), true); },
     "Cannot write bmp.set: not a regular file in module PCEBG    at address 0003:0002",
     Kept::kEverything},
    {"RenderIsDevice",
     [](FaultRun& r) {
       // Without root this only sets skipReason; the Render call below still runs, but the test
       // body skips before starting the program.
       ReplaceWithNode(r, r.Output("render.png"), true);
       r.Render("render.png");
     },
     "Cannot write render.png: not a regular file in module PCEBG    at address 0003:0000",
     Kept::kEverything},
    {"MapIsFifoWithQuality",
     [](FaultRun& r) {
       ReplaceWithNode(r, r.Output("bmp.map"), false);
       // Inserted in front so that the arguments already there keep their order.
       r.arguments.insert(r.arguments.begin(), "--quality");
     },
     "Cannot write bmp.map: not a regular file in module PCEBG    at address 0003:0003",
     Kept::kEverything},
    // A PNG name too long for the file system is found before anything is written.
    {"RenderNameTooLong", [](FaultRun& r) { r.Render(std::string(252, 'r') + ".png"); },
     "Bad file name in module PCEBG    at address 0003:0000", Kept::kEverything},
    // The second stage gets back other bytes than the first stored: never a wrong result.
    {"RawTileFileLinkedToDevNull",
     [](FaultRun& r) {
       // The working file must already exist here, and must go first: symlink fails with EEXIST on
       // a name in use.
       ASSERT_EQ(unlink(r.Output("rawblks.tmp").c_str()), 0);
       // Writes to /dev/null succeed and reads return nothing, so following the link would give no
       // write error. The expected message is the refusal of the link itself.
       ASSERT_EQ(symlink("/dev/null", r.Output("rawblks.tmp").c_str()), 0);
     },
     "Bad working file: a link or not a regular file in module PCEBG    at address 0003:0004",
     Kept::kResults},
    // A 24-bit BMP's rows are read while the pixel pass goes: a picture cut short meanwhile.
    {"PictureEndsDuringThePixelPass",
     [](FaultRun& r) { r.InjectFault("PCEBG_FAULT_READ_ENDS", "b.bmp"); },
     "Bad picture: file ends inside the pixel data in module PCEBG    at address 0004:0001",
     Kept::kResults},
    // A quality run reads the rows again as its stages go: a picture cut short after the pixel
    // pass (once ColourCodeFile is stored) fails the region pass.
    {"PictureEndsDuringTheQualityStages",
     [](FaultRun& r) {
       // Both settings are needed: the first alone is the previous row's fault, expected in the
       // pixel pass at 0004:0001. Delayed until 9bit.tmp is stored, it is expected at 0005:0001.
       r.InjectFault("PCEBG_FAULT_READ_ENDS", "b.bmp");
       r.InjectFault("PCEBG_FAULT_READ_ENDS_AFTER", "9bit.tmp");
       r.arguments.insert(r.arguments.begin(), "--quality");
     },
     "Bad picture: file ends inside the pixel data in module PCEBG    at address 0005:0001",
     Kept::kResults},
    {"RawTileFileReadsBackZeros",
     [](FaultRun& r) { r.InjectFault("PCEBG_FAULT_READ_FILE", "rawblks.tmp"); },
     "Bad working file: read back other bytes than written in module PCEBG    at address 0007:0001",
     Kept::kResults},
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

// WithParamInterface adds only the parameter. EarlierResults is already a test fixture, and
// TestWithParam would bring in a second ::testing::Test base.
class Faults : public EarlierResults, public ::testing::WithParamInterface<FaultCase> {};

// Plants the fault, takes a snapshot, runs the program once and compares the directory with the
// snapshot. The order matters: a snapshot taken before prepare would report the planted fault
// itself as a change.
TEST_P(Faults, ReportTheFaultAndKeepTheEarlierResults) {
  const FaultCase& fault = GetParam();
  fault.prepare(run_);
  if (HasFatalFailure()) return;
  if (!run_.skipReason.empty()) {
    GTEST_SKIP() << run_.skipReason;
  }
  const Snapshot before = TakeSnapshot(out_.path());

  const BinaryRun result = RunPcebg(run_.arguments, run_.settings);

  EXPECT_EQ(result.status, 1) << result.output << result.errors;
  const std::vector<std::string> lines = Lines(result.output);
  // An ASSERT, since back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), fault.message);
  EXPECT_TRUE(IsOneErrorLine(result.errors)) << result.errors;
  const Snapshot after = TakeSnapshot(out_.path());
  // An empty string means no difference. The names limit the comparison, so working files may
  // differ here.
  EXPECT_EQ(ChangesBetween(before, after, kResultsAndRender), "");
  if (fault.kept == Kept::kEverything) {
    // With no names given the whole directory is compared, working files included.
    EXPECT_EQ(ChangesBetween(before, after, {}), "");
  }
  // Checked separately because the kResults rows never compare the whole directory, so a leftover
  // temporary file would otherwise pass unseen.
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::ValuesIn(kFaultCases), test::CaseName());

struct InterruptCase {
  const char* name;
  const char* heldFile;  // the file whose write holds the run until the signal comes
  // Also gives the expected exit status, 128 plus this number.
  int signal;
  // The default lets rows without a PNG leave the field out.
  bool render = false;  // the run has --render render.png
};

const InterruptCase kInterruptCases[] = {
    {"IntDuringColourCodes", "9bit.tmp", SIGINT},
    {"TermDuringRawTiles", "rawblks.tmp", SIGTERM},
    {"IntDuringTileSet", "bmp.set", SIGINT},
    {"HupDuringMap", "bmp.map", SIGHUP},
    {"IntDuringRender", "render.png", SIGINT, true},
    // The other signals that would end the process end the run the same way.
    {"QuitDuringTileSet", "bmp.set", SIGQUIT},
    {"Usr1DuringColourCodes", "9bit.tmp", SIGUSR1},
    {"Usr2DuringMap", "bmp.map", SIGUSR2},
    {"AlrmDuringRawTiles", "rawblks.tmp", SIGALRM},
    {"PipeDuringTileSet", "bmp.set", SIGPIPE},
};

void PrintTo(const InterruptCase& interrupt, std::ostream* out) { *out << interrupt.name; }

class Interrupts : public EarlierResults, public ::testing::WithParamInterface<InterruptCase> {};

// Holds the run inside a chosen write, sends the signal there and checks what is left. Waiting for
// the mark, and not for a fixed time, makes sure the signal arrives during that write.
TEST_P(Interrupts, EndTheRunWithTheSignalAndKeepTheEarlierResults) {
  const InterruptCase& interrupt = GetParam();
  // The run can only be held in a write with the shim loaded, so without it there is nothing to
  // test.
  if (!LoadFaultShim(run_.settings, run_.skipReason)) {
    GTEST_SKIP() << run_.skipReason;
  }
  // The mark lies beside the pictures and not among the results, so creating it does not disturb
  // the snapshots of out_.
  const std::string mark = pictures_ / "held";
  run_.settings.environment["PCEBG_FAULT_SLEEP_FILE"] = interrupt.heldFile;
  run_.settings.environment["PCEBG_FAULT_SLEEP_MARK"] = mark;
  if (interrupt.render) run_.Render("render.png");
  const Snapshot before = TakeSnapshot(out_.path());

  // The output file is kept out of the results' directory for the same reason as the mark.
  const BackgroundRun run =
      StartPcebg(run_.arguments, run_.settings, pictures_ / "output", pictures_ / "output");
  // This has to stop the test before kill below: a pid of 0 would signal the test's own process
  // group, and -1 every process it may signal.
  ASSERT_GT(run.pid, 0);
  const bool held = WaitForMark(run, mark);
  if (held) kill(run.pid, interrupt.signal);
  // Waits for the run before asserting held, so that a failed case leaves no process behind.
  const int status = WaitForEnd(run);
  ASSERT_TRUE(held) << "the run ended before its write of " << interrupt.heldFile;

  const std::vector<uint8_t> output = ReadFileBytes(run.outputPath);
  const std::string text(output.begin(), output.end());
  // SIGINT is 2, so 130 is expected; SIGTERM is 15, so 143.
  EXPECT_EQ(status, 128 + interrupt.signal) << text;
  // Each message in kFaultCases contains this text; an interrupted run must not report itself as a
  // fault.
  EXPECT_EQ(text.find(" in module "), std::string::npos) << text;
  EXPECT_EQ(ChangesBetween(before, TakeSnapshot(out_.path()), kResultsAndRender), "");
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Interrupts, ::testing::ValuesIn(kInterruptCases), test::CaseName());

// Plants links at the three result names, runs once, and checks both sides: the names now hold
// regular files, and what the links pointed to is unchanged.
TEST_F(EarlierResults, SymbolicLinksAtResultNamesAreReplacedNotFollowed) {
  const std::string target = pictures_ / "target";
  const std::vector<uint8_t> targetBytes = {1, 2, 3};
  WriteFileBytes(target, targetBytes);
  ASSERT_EQ(mkdir((pictures_ / "directory").c_str(), 0755), 0);
  AgeEntries(pictures_.path());
  const Snapshot targetsBefore = TakeSnapshot(pictures_.path());
  // One link to a file, one dangling, one to a directory.
  for (const auto& [name, linkTarget] :
       {std::pair{"bmp.pal", target}, std::pair{"bmp.set", pictures_ / "missing"},
        std::pair{"bmp.map", pictures_ / "directory"}}) {
    // symlink does not replace an existing name, so the earlier result has to go first.
    ASSERT_EQ(unlink((out_ / name).c_str()), 0);
    ASSERT_EQ(symlink(linkTarget.c_str(), (out_ / name).c_str()), 0);
  }

  const BinaryRun result = RunPcebg(run_.arguments, run_.settings);

  ASSERT_EQ(result.status, 0) << result.output << result.errors;
  for (const std::string& name : kResultNames) {
    struct stat info {};
    // lstat looks at the name itself. stat would follow a link that was left in place, and the one
    // to a regular file would pass the check below.
    ASSERT_EQ(lstat((out_ / name).c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
  }
  EXPECT_EQ(ReadFileBytes(out_ / "bmp.pal").size(), static_cast<size_t>(kPaletteFileBytes));
  EXPECT_EQ(ChangesBetween(targetsBefore, TakeSnapshot(pictures_.path()), {"target", "directory"}),
            "");
  // Opening the dangling link with O_CREAT would create this file. The comparison above covers
  // only the two named entries, so it needs its own check.
  EXPECT_FALSE(FileExists(pictures_ / "missing"));
  std::string problem;
  // Decoding the three together shows that they form a usable picture, not merely that regular
  // files exist.
  EXPECT_TRUE(DecodePicture(ReadFileBytes(out_ / "bmp.pal"), ReadFileBytes(out_ / "bmp.set"),
                            ReadFileBytes(out_ / "bmp.map"), problem))
      << problem;
}

struct ModeCase {
  mode_t umask;
  // 0666 without the bits of the umask: 022 gives 0644, 077 gives 0600 and 002 gives 0664.
  mode_t mode;  // of every new file
};

// Umask 022 gives "Umask0022", nine characters and the terminator, which fits the buffer of 16.
// The return copies the text into a std::string, so nothing refers to the local array afterwards.
std::string NameOf(const ModeCase& modes) {
  std::array<char, 16> name{};
  std::snprintf(name.data(), name.size(), "Umask%04o", static_cast<unsigned>(modes.umask));
  return name.data();
}
// ModeCase has no name field, so the test name is built from the umask; the umasks in the table
// must therefore differ.
std::string NameOfModeCase(const ::testing::TestParamInfo<ModeCase>& info) {
  return NameOf(info.param);
}
void PrintTo(const ModeCase& modes, std::ostream* out) { *out << NameOf(modes); }

class NewFileModes : public EarlierResults, public ::testing::WithParamInterface<ModeCase> {};

// Runs the program twice under one umask, first over earlier results and then into an empty
// directory. Both must give the same modes, so neither the replaced file's mode nor a private
// temporary mode may show through.
TEST_P(NewFileModes, FollowTheUmaskWhetherReplacingOrNew) {
  const ModeCase& modes = GetParam();
  // Earlier results with a mode that no umask of the table gives: the new files take none of it.
  for (const std::string& name : kResultNames) ASSERT_EQ(chmod((out_ / name).c_str(), 0602), 0);
  const Snapshot before = TakeSnapshot(out_.path());
  run_.settings.umask = modes.umask;
  const std::string fresh = out_ / "fresh";
  ASSERT_EQ(mkdir(fresh.c_str(), 0755), 0);

  const BinaryRun replacing = RunPcebg(run_.arguments, run_.settings);
  const BinaryRun creating = RunPcebg({"-o", fresh, run_.Picture("b.bmp")}, run_.settings);

  ASSERT_EQ(replacing.status, 0) << replacing.output << replacing.errors;
  ASSERT_EQ(creating.status, 0) << creating.output << creating.errors;
  const Snapshot after = TakeSnapshot(out_.path());
  for (const std::string& name : kResultNames) {
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    EXPECT_EQ(after.at(name).mode & 07777, modes.mode) << name;
    // Guards against a run that only changes the mode of the old file.
    EXPECT_NE(after.at(name).bytes, before.at(name).bytes) << name << " was not replaced";
  }
  const Snapshot created = TakeSnapshot(fresh);
  for (const auto& [name, entry] : created) EXPECT_EQ(entry.mode & 07777, modes.mode) << name;
  // The three results and the two working files. The loop above would not notice a missing file,
  // so the count is checked as well.
  EXPECT_EQ(created.size(), 5u);
  // The joined text is empty only if neither directory has a temporary file.
  EXPECT_EQ(TemporaryNamesIn(out_.path()) + TemporaryNamesIn(fresh), "");
}

INSTANTIATE_TEST_SUITE_P(Table, NewFileModes,
                         ::testing::Values(ModeCase{022, 0644}, ModeCase{077, 0600},
                                           ModeCase{002, 0664}),
                         NameOfModeCase);

// A link or a special file at the name of a working file is never written through. Each maker
// puts one at `at`, 0 on success.
using MakeAt = int (*)(const std::string& at, const std::string& target);

// The system call takes the target first, the makers take the new name first; hence the swapped
// arguments here and below.
int LinkToTarget(const std::string& at, const std::string& target) {
  return symlink(target.c_str(), at.c_str());
}
// The linked name does not exist. Writing through the link would create it beside the target,
// where the comparison of the pictures' directory is made.
int DanglingLink(const std::string& at, const std::string& target) {
  return symlink((target + ".missing").c_str(), at.c_str());
}
// lstat shows a hard link as an ordinary regular file; its link count of 2 is what gives it away.
// Both names must be on one file system, or link fails with EXDEV.
int HardLink(const std::string& at, const std::string& target) {
  return link(target.c_str(), at.c_str());
}
// The target is not used. A plain open of a FIFO for writing blocks until a reader comes, so a run
// that did not refuse it could hang.
int Fifo(const std::string& at, const std::string&) { return mkfifo(at.c_str(), 0644); }

struct LinkCase {
  const char* name;
  const char* working;
  // The address that ends the expected message; the words before it are the same for every row.
  const char* place;
  MakeAt make;
  Kept kept;
};

// 9bit.tmp is refused at 0003:0002, before any write, so the whole directory must be unchanged.
// rawblks.tmp is refused at 0003:0004, when the run may already have written 9bit.tmp, so only the
// results are held to that.
const LinkCase kLinkCases[] = {
    {"ColourCodesLinkToAFile", "9bit.tmp", "0003:0002", LinkToTarget, Kept::kEverything},
    {"ColourCodesDanglingLink", "9bit.tmp", "0003:0002", DanglingLink, Kept::kEverything},
    {"ColourCodesHardLink", "9bit.tmp", "0003:0002", HardLink, Kept::kEverything},
    {"ColourCodesFifo", "9bit.tmp", "0003:0002", Fifo, Kept::kEverything},
    {"RawTilesLinkToAFile", "rawblks.tmp", "0003:0004", LinkToTarget, Kept::kResults},
    {"RawTilesDanglingLink", "rawblks.tmp", "0003:0004", DanglingLink, Kept::kResults},
    {"RawTilesHardLink", "rawblks.tmp", "0003:0004", HardLink, Kept::kResults},
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class WorkingFileLinks : public EarlierResults, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(WorkingFileLinks, AreRefusedAndNeverWrittenThrough) {
  const LinkCase& link = GetParam();
  const std::string target = pictures_ / "elsewhere";
  WriteFileBytes(target, {1, 2, 3});
  AgeEntries(pictures_.path());
  ASSERT_EQ(unlink(run_.Output(link.working).c_str()), 0);
  ASSERT_EQ(link.make(run_.Output(link.working), target), 0);
  // Taken after the link is made, so that the link itself is part of the state to be kept.
  const Snapshot before = TakeSnapshot(out_.path());
  const Snapshot targets = TakeSnapshot(pictures_.path());

  const BinaryRun result = RunPcebg(run_.arguments, run_.settings);

  EXPECT_EQ(result.status, 1) << result.output;
  ASSERT_FALSE(Lines(result.output).empty());
  EXPECT_EQ(Lines(result.output).back(),
            std::string("Bad working file: a link or not a regular file in module PCEBG    at "
                        "address ") +
                link.place);
  // The whole directory is compared, which catches a changed target as well as a file newly
  // created through the dangling link.
  EXPECT_EQ(ChangesBetween(targets, TakeSnapshot(pictures_.path()), {}), "");
  const Snapshot after = TakeSnapshot(out_.path());
  EXPECT_EQ(ChangesBetween(before, after, kResultNames), "");
  // The link must still be there, neither removed nor replaced. Result names are treated the other
  // way: links there are replaced.
  EXPECT_EQ(ChangesBetween(before, after, {link.working}), "");
  if (link.kept == Kept::kEverything) {
    EXPECT_EQ(ChangesBetween(before, after, {}), "");
  }
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Table, WorkingFileLinks, ::testing::ValuesIn(kLinkCases),
                         test::CaseName());

// Console lines that standard output does not take fail the run, and its results go.
TEST_F(EarlierResults, ConsoleThatRefusesItsLinesFailsTheRun) {
  const Snapshot before = TakeSnapshot(out_.path());
  // /dev/full opens normally and fails each write with ENOSPC. With buffered output the error may
  // appear only at the flush, so the run has to check its output before it reports success.
  run_.settings.standardOutput = "/dev/full";
  const BinaryRun result = RunPcebg(run_.arguments, run_.settings);
  EXPECT_EQ(result.status, 1) << result.errors;
  EXPECT_EQ(ChangesBetween(before, TakeSnapshot(out_.path()), kResultNames), "");
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
  // These options convert nothing, but text that could not be printed must still give status 1.
  // The settings still send standard output to /dev/full.
  for (const char* option : {"--help", "--version"}) {
    EXPECT_EQ(RunPcebg({option}, run_.settings).status, 1) << option;
  }
}

}  // namespace
}  // namespace pcebg::test
