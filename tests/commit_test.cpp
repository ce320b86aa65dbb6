// The commit of the results through the real binary: a run killed or refused at any step of it,
// and the next run or `pcebg --recover`, leave the three results all earlier or all new, byte
// for byte, and no temporary file; stale temporaries and clean rules stop no run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fault_support.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

class Commit : public EarlierResults {
 protected:
  void SetUp() override {
    EarlierResults::SetUp();
    if (HasFatalFailure()) return;
    sets_.earlier = ReadResults(out_.path());
    const BinaryRun later = RunPcebg({run_.Picture("b.bmp")}, At(later_.path()));
    ASSERT_EQ(later.status, 0) << later.output << later.errors;
    sets_.later = ReadResults(later_.path());
    ASSERT_NE(sets_.earlier, sets_.later);
  }

  // Puts the earlier results back, as if the run had not been.
  void RestoreEarlierResults() {
    for (const std::string& name : ListDirectory(out_.path())) {
      if (name.find(".tmp") != std::string::npos || name.find("pcebg.commit") == 0) {
        ASSERT_EQ(unlink((out_ / name).c_str()), 0) << name;
      }
    }
    for (size_t i = 0; i < kResultNames.size(); ++i) {
      WriteFileBytes(out_ / kResultNames[i], sets_.earlier[i]);
    }
  }

  TempDir later_;
  ResultSets sets_;
};

// A file system, and the changes that a run makes in the directory on it when every result has
// an earlier file, counted from 1.
struct FileSystem {
  const char* lacks;  // the shim's PCEBG_FAULT_FILE_SYSTEM, or "" for nothing
  int changes;
  int lastUndone;        // stopped up to this change, the commit is undone; later, finished
  int lastRefusalFails;  // a refusal up to this change fails the run
  int firstHeld;         // the first change made with the signals held back
};

// The record, before the first stage creates its result; then the commit: three exchanges,
// three removals of the earlier files, the record's removal.
constexpr FileSystem kEverything = {"", 8, 4, 4, 2};
// The record written as a file after a refused symbolic link and renamed into place, then as on
// kEverything.
constexpr FileSystem kNoSymbolicLinks = {"no-symbolic-links", 9, 5, 5, 3};
// The record, then three times a refused exchange and a rename over the earlier file, the
// record's removal. A rename cannot be undone: once one is made, the commit is finished, by a
// later run when this one was refused.
constexpr FileSystem kNoExchange = {"no-exchange", 8, 3, 7, 2};

// How the run is stopped at a change of the commit.
struct StepCase {
  const char* name;
  const char* action;  // the shim's PCEBG_FAULT_STEP_ACTION
  FileSystem system;
  int status;            // of the stopped run; -1 for a refusal
  bool byRecoverOption;  // `pcebg --recover DIR` looks next, else a run that fails
};

const StepCase kStepCases[] = {
    {"KillThenRecoverOption", "kill", kEverything, 128 + SIGKILL, true},
    {"KillThenNextRun", "kill", kEverything, 128 + SIGKILL, false},
    {"RefusalThenRecoverOption", "refuse", kEverything, -1, true},
    {"RefusalThenNextRun", "refuse", kEverything, -1, false},
    // Signals that can be caught during the commit wait until it is done; the run then dies of
    // them.
    {"TermThenNextRun", "term", kEverything, 128 + SIGTERM, false},
    {"QuitThenRecoverOption", "quit", kEverything, 128 + SIGQUIT, true},
    {"NoSymbolicLinksKill", "kill", kNoSymbolicLinks, 128 + SIGKILL, true},
    {"NoSymbolicLinksRefusal", "refuse", kNoSymbolicLinks, -1, false},
    {"NoExchangeKill", "kill", kNoExchange, 128 + SIGKILL, false},
    {"NoExchangeRefusal", "refuse", kNoExchange, -1, true},
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class CommitStopped : public Commit, public ::testing::WithParamInterface<StepCase> {};

TEST_P(CommitStopped, AtEveryStepLeavesAllEarlierOrAllNewOnceTheNextRunHasLooked) {
  const StepCase& stop = GetParam();
  const bool caught = stop.status != 128 + SIGKILL && stop.status >= 0;
  for (int step = 1; step <= stop.system.changes + 1; ++step) {
    SCOPED_TRACE("stopped before change " + std::to_string(step));
    RestoreEarlierResults();
    RunSettings settings = run_.settings;
    std::string skipReason;
    if (!LoadFaultShim(settings, skipReason)) GTEST_SKIP() << skipReason;
    settings.environment["PCEBG_FAULT_STEP"] = std::to_string(step);
    settings.environment["PCEBG_FAULT_STEP_ACTION"] = stop.action;
    settings.environment["PCEBG_FAULT_FILE_SYSTEM"] = stop.system.lacks;

    const BinaryRun stopped = RunPcebg(run_.arguments, settings);

    const bool beyond = step > stop.system.changes;
    const bool held = step >= stop.system.firstHeld;
    const bool earlier = !beyond && step <= stop.system.lastUndone && !(caught && held);
    int status = beyond ? 0 : stop.status;
    if (status < 0) status = step <= stop.system.lastRefusalFails ? 1 : 0;
    EXPECT_EQ(stopped.status, status) << stopped.output << stopped.errors;

    const BinaryRun next = stop.byRecoverOption
                               ? RunPcebg({"--recover", out_.path()}, At(pictures_.path()))
                               : RunPcebg({run_.Picture("missing.bmp")}, run_.settings);
    EXPECT_EQ(next.status, stop.byRecoverOption ? 0 : 1) << next.output << next.errors;
    EXPECT_EQ(WhichResults(sets_, out_.path()), earlier ? "earlier" : "later");
    EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CommitStopped, ::testing::ValuesIn(kStepCases), test::CaseName());

// A result that the system will not let the run replace, found only when it is exchanged.
struct RefusalCase {
  const char* name;
  const char* refused;
  const char* place;
};

const RefusalCase kRefusalCases[] = {
    {"Palette", "bmp.pal", "0009:0001"},
    {"TileSet", "bmp.set", "0009:0002"},
    {"Map", "bmp.map", "0009:0003"},
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusedExchange : public Commit, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedExchange, SwapsBackWhatWasExchangedAndKeepsTheEarlierResults) {
  run_.InjectFault("PCEBG_FAULT_REFUSE_NAME", GetParam().refused);
  if (!run_.skipReason.empty()) GTEST_SKIP() << run_.skipReason;
  const Snapshot before = TakeSnapshot(out_.path());

  const BinaryRun result = RunPcebg(run_.arguments, run_.settings);

  EXPECT_EQ(result.status, 1);
  ASSERT_FALSE(Lines(result.output).empty());
  EXPECT_EQ(
      Lines(result.output).back(),
      std::string("Path/File access error in module PCEBG    at address ") + GetParam().place);
  EXPECT_EQ(ChangesBetween(before, TakeSnapshot(out_.path()), kResultNames), "");
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedExchange, ::testing::ValuesIn(kRefusalCases),
                         test::CaseName());

// A commit that fails without a kill, after the results were renamed over the earlier ones (no
// exchange on this file system) so that they cannot be swapped back: the record stays for the
// next run to finish, and the PNG of --render, in a directory of its own, leaves no temporary.
TEST_F(Commit, RefusedAtThePngAfterRenamesLeavesNoTemporaryPng) {
  TempDir pngs;
  RunSettings settings = run_.settings;
  std::string skipReason;
  if (!LoadFaultShim(settings, skipReason)) GTEST_SKIP() << skipReason;
  settings.environment["PCEBG_FAULT_FILE_SYSTEM"] = "no-exchange";
  // The record, two changes for each result, then the PNG's rename.
  settings.environment["PCEBG_FAULT_STEP"] = "8";
  settings.environment["PCEBG_FAULT_STEP_ACTION"] = "refuse";

  const BinaryRun refused =
      RunPcebg({"--render", pngs / "render.png", run_.Picture("b.bmp")}, settings);

  EXPECT_EQ(refused.status, 1) << refused.output << refused.errors;
  ASSERT_FALSE(Lines(refused.output).empty());
  EXPECT_EQ(Lines(refused.output).back(),
            "Path/File access error in module PCEBG    at address 0009:0004");
  EXPECT_EQ(ListDirectory(pngs.path()), std::vector<std::string>{});
  const BinaryRun next = RunPcebg({run_.Picture("missing.bmp")}, run_.settings);
  EXPECT_EQ(next.status, 1);
  EXPECT_EQ(WhichResults(sets_, out_.path()), "later");
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

// A FIFO put at a result name after a run was killed in its commit is never exchanged away nor
// removed by the recovery: it reports it, and finishes once the name holds a file again.
TEST_F(Commit, RecoveryLeavesAFifoAtAResultName) {
  RunSettings settings = run_.settings;
  std::string skipReason;
  if (!LoadFaultShim(settings, skipReason)) GTEST_SKIP() << skipReason;
  settings.environment["PCEBG_FAULT_STEP"] = "3";  // after the first exchange
  settings.environment["PCEBG_FAULT_STEP_ACTION"] = "kill";
  ASSERT_EQ(RunPcebg(run_.arguments, settings).status, 128 + SIGKILL);
  ASSERT_EQ(rename((out_ / "bmp.map").c_str(), (pictures_ / "map").c_str()), 0);
  ASSERT_EQ(mkfifo((out_ / "bmp.map").c_str(), 0666), 0);

  const BinaryRun recover = RunPcebg({"--recover", out_.path()}, At(pictures_.path()));

  EXPECT_EQ(recover.status, 1);
  EXPECT_EQ(recover.output, "\nCannot write " + out_ / "bmp.map" +
                                ": not a regular file in module PCEBG    at address 0003:0003\n");
  struct stat info {};
  ASSERT_EQ(lstat((out_ / "bmp.map").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ASSERT_EQ(unlink((out_ / "bmp.map").c_str()), 0);
  ASSERT_EQ(rename((pictures_ / "map").c_str(), (out_ / "bmp.map").c_str()), 0);
  EXPECT_EQ(RunPcebg({"--recover", out_.path()}, At(pictures_.path())).status, 0);
  EXPECT_EQ(WhichResults(sets_, out_.path()), "earlier");
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

// The same with a real immutable file, where the system and the user allow it.
TEST_F(Commit, ImmutableTileSetKeepsTheEarlierResults) {
  const std::string tileSet = out_ / "bmp.set";
  if (std::system(("chattr +i '" + tileSet + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i is not possible here (needs root and a file system with it)";
  }
  const Snapshot before = TakeSnapshot(out_.path());
  const BinaryRun result = RunPcebg(run_.arguments, run_.settings);
  const Snapshot after = TakeSnapshot(out_.path());
  EXPECT_EQ(std::system(("chattr -i '" + tileSet + "'").c_str()), 0);

  EXPECT_EQ(result.status, 1) << result.output;
  ASSERT_FALSE(Lines(result.output).empty());
  EXPECT_EQ(Lines(result.output).back(),
            "Path/File access error in module PCEBG    at address 0009:0002");
  EXPECT_EQ(ChangesBetween(before, after, kResultNames), "");
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

// In a PID namespace every run has the same process number: a file left at a name an earlier
// process of that number might have used stops nothing.
TEST_F(Commit, LeftoverTemporaryNamesOfAnEarlierProcessStopNoRun) {
  if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --pid needs root (util-linux)";
  }
  for (const char* name : {"bmp.pal.tmp-1-1", "bmp.set.tmp-1-2", "bmp.map.tmp-1-3"}) {
    WriteFileBytes(out_ / name, {1});
  }
  RunSettings settings = run_.settings;
  settings.launcher = {"unshare", "--pid", "--fork"};
  for (int run = 0; run < 2; ++run) {
    const BinaryRun result = RunPcebg(run_.arguments, settings);
    EXPECT_EQ(result.status, 0) << result.output << result.errors;
    EXPECT_EQ(WhichResults(sets_, out_.path()), "later");
  }
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "bmp.map.tmp-1-3 bmp.pal.tmp-1-1 bmp.set.tmp-1-2 ");
}

// A run held in the middle, its working files removed by a clean rule, and a second run started.
TEST_F(Commit, CleanRuleDuringARunLetsNoSecondRunIn) {
  std::string skipReason;
  RunSettings held = run_.settings;
  if (!LoadFaultShim(held, skipReason)) GTEST_SKIP() << skipReason;
  const std::string mark = pictures_ / "held";
  held.environment["PCEBG_FAULT_SLEEP_FILE"] = "bmp.set";
  held.environment["PCEBG_FAULT_SLEEP_MARK"] = mark;
  const BackgroundRun first =
      StartPcebg(run_.arguments, held, pictures_ / "first", pictures_ / "first");
  ASSERT_GT(first.pid, 0);
  const bool isHeld = WaitForMark(first, mark);
  ASSERT_EQ(unlink((out_ / "9bit.tmp").c_str()), 0);
  ASSERT_EQ(unlink((out_ / "rawblks.tmp").c_str()), 0);

  const BinaryRun second = RunPcebg({run_.Picture("a.bmp")}, run_.settings);

  if (isHeld) kill(first.pid, SIGTERM);
  EXPECT_EQ(WaitForEnd(first), 128 + SIGTERM);
  ASSERT_TRUE(isHeld);
  EXPECT_EQ(second.status, 1) << second.output;
  ASSERT_FALSE(Lines(second.output).empty());
  EXPECT_EQ(Lines(second.output).back(),
            "Permission denied in module PCEBG    at address 0003:0000");
  EXPECT_EQ(WhichResults(sets_, out_.path()), "earlier");
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

TEST_F(Commit, RecoverOptionWithNothingToDoChangesNothing) {
  const Snapshot before = TakeSnapshot(out_.path());
  const BinaryRun recover = RunPcebg({"--recover", out_.path()}, At(pictures_.path()));
  EXPECT_EQ(recover.status, 0) << recover.output;
  EXPECT_EQ(recover.output, "");
  EXPECT_EQ(ChangesBetween(before, TakeSnapshot(out_.path()), {}), "");
}

TEST_F(Commit, RecoverOptionWaitsForNoRunAndStopsAtItsLock) {
  const int lock = open(out_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const BinaryRun recover = RunPcebg({"--recover", out_.path()}, At(pictures_.path()));
  close(lock);
  EXPECT_EQ(recover.status, 1);
  EXPECT_EQ(recover.output, "\nPermission denied in module PCEBG    at address 0003:0000\n");
}

// --reverse reads results as a finished run leaves them: a commit that a killed run left is
// undone (or finished) before the files are read, and while a run holds the directory it stops
// with "Permission denied" and writes no PNG.
TEST_F(Commit, ReverseFinishesAKilledCommitFirstAndStopsAtARunsLock) {
  TempDir copy;
  for (size_t i = 0; i < kResultNames.size(); ++i) {
    WriteFileBytes(copy / kResultNames[i], sets_.earlier[i]);
  }
  const BinaryRun reference =
      RunPcebg({"--reverse", copy.path(), copy / "earlier.png"}, At(pictures_.path()));
  if (reference.output.find("no PNG encoder") != std::string::npos) {
    GTEST_SKIP() << "no PNG encoder (libspng)";
  }
  ASSERT_EQ(reference.status, 0) << reference.output;

  // Killed after its first exchange: one new result at its name, two earlier ones.
  RunSettings settings = run_.settings;
  std::string skipReason;
  if (!LoadFaultShim(settings, skipReason)) GTEST_SKIP() << skipReason;
  settings.environment["PCEBG_FAULT_STEP"] = "3";
  settings.environment["PCEBG_FAULT_STEP_ACTION"] = "kill";
  ASSERT_EQ(RunPcebg(run_.arguments, settings).status, 128 + SIGKILL);
  ASSERT_EQ(WhichResults(sets_, out_.path()), "bmp.pal later; bmp.set earlier; bmp.map earlier; ");

  const int lock = open(out_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const BinaryRun locked =
      RunPcebg({"--reverse", out_.path(), copy / "locked.png"}, At(pictures_.path()));
  close(lock);
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.output, "\nPermission denied in module PCEBG    at address 000A:0000\n");
  EXPECT_FALSE(FileExists(copy / "locked.png"));

  const BinaryRun reverse =
      RunPcebg({"--reverse", out_.path(), copy / "after.png"}, At(pictures_.path()));
  EXPECT_EQ(reverse.status, 0) << reverse.output;
  EXPECT_EQ(WhichResults(sets_, out_.path()), "earlier");
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
  EXPECT_EQ(ReadFileBytes(copy / "after.png"), ReadFileBytes(copy / "earlier.png"));
}

// Under an address space limit a run either works, or stops with "Out of memory" and leaves the
// earlier results, or cannot even be loaded; it never aborts, and a PNG is never reported as
// unsupported for want of memory.
TEST_F(Commit, OutOfMemoryIsAFailureNeverAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address space limit";
#endif
  if (std::system("convert -version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick)";
  }
  const std::string png = run_.Picture("b.png");
  ASSERT_EQ(std::system(("convert '" + run_.Picture("b.bmp") + "' '" + png + "'").c_str()), 0);
  const BinaryRun pngRun = RunPcebg({png}, At(later_.path()));
  const bool pngBuilt = pngRun.status == 0;
  const std::vector<std::vector<uint8_t>> pngResults = ReadResults(later_.path());

  // From the smallest limit under which the program gets to its own code (below it the loader
  // fails), over the range where its buffers and then the PNG library no longer fit.
  constexpr long kStep = 32L << 10;
  constexpr long kBelow = 512L << 10;
  constexpr long kAbove = 2L << 20;
  long loads = 64L << 20;
  long fails = 0;
  while (loads - fails > kStep) {
    RunSettings settings = At(pictures_.path());
    settings.addressSpaceLimit = (fails + loads) / 2;
    (RunPcebg({"--version"}, settings).status == 0 ? loads : fails) = settings.addressSpaceLimit;
  }
  const long from = loads;
  int reports = 0;
  for (const std::string& picture : {run_.Picture("b.bmp"), png}) {
    if (picture == png && !pngBuilt) continue;
    for (long limit = from - kBelow; limit <= from + kAbove; limit += kStep) {
      SCOPED_TRACE(picture + " under a limit of " + std::to_string(limit) + " bytes");
      RestoreEarlierResults();
      RunSettings settings = run_.settings;
      settings.addressSpaceLimit = limit;
      const BinaryRun result = RunPcebg({picture}, settings);
      const std::vector<std::string> lines = Lines(result.output);
      const std::string last = lines.empty() ? "" : lines.back();
      if (result.status == 0) {
        const ResultSets sets{sets_.earlier, picture == png ? pngResults : sets_.later};
        EXPECT_EQ(WhichResults(sets, out_.path()), "later");
        continue;
      }
      if (limit < from && result.status != 1) continue;  // not even loaded
      ASSERT_EQ(result.status, 1) << result.errors;
      // The report, or when not even the start of the run had memory, only the line on standard
      // error.
      EXPECT_TRUE(result.errors == "pcebg: Cannot allocate memory\n" ||
                  result.errors == "pcebg: " + picture + ": Cannot allocate memory\n")
          << result.errors << result.output;
      if (!result.output.empty()) {
        EXPECT_EQ(last.substr(0, 33), "Out of memory in module PCEBG    ") << result.output;
        ++reports;
      }
      EXPECT_EQ(WhichResults(sets_, out_.path()), "earlier");
      EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
    }
  }
  EXPECT_GT(reports, 0) << "no limit of the sweep made a run report its want of memory";
}

}  // namespace
}  // namespace pcebg::test
