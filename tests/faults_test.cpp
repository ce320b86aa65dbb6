// Faults through the real binary: every failed or interrupted run leaves the earlier results as
// they were and no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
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

#include "test_support.h"

namespace pcebg::test {
namespace {

constexpr time_t kEarlierTime = 1000000000;  // 2001: older than any stamp a run could give
const std::vector<std::string> kResultNames = {"bmp.pal", "bmp.set", "bmp.map"};
// The results and the PNG that --render made of them.
const std::vector<std::string> kResultsAndRender = {"bmp.pal", "bmp.set", "bmp.map", "render.png"};

// What a directory entry is, as far as a run could change it.
struct Entry {
  mode_t mode = 0;  // type and permission bits
  int64_t modifiedNs = 0;
  std::vector<uint8_t> bytes;  // a file's content, or a link's target
};
using Snapshot = std::map<std::string, Entry>;

Snapshot TakeSnapshot(const std::string& directory) {
  Snapshot snapshot;
  for (const std::string& name : ListDirectory(directory)) {
    const std::string path = directory + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) continue;
    Entry& entry = snapshot[name];
    entry.mode = info.st_mode;
    entry.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    if (S_ISREG(info.st_mode)) entry.bytes = ReadFileBytes(path);
    if (S_ISLNK(info.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = readlink(path.c_str(), target.data(), target.size());
      entry.bytes.assign(target.begin(), target.begin() + std::max<ssize_t>(n, 0));
    }
  }
  return snapshot;
}

// The names among `names` (all of the earlier ones when empty) whose entry changed, with how.
std::string ChangesBetween(const Snapshot& before, const Snapshot& after,
                           const std::vector<std::string>& names) {
  std::vector<std::string> wanted = names;
  if (wanted.empty()) {
    for (const auto& [name, entry] : before) wanted.push_back(name);
    for (const auto& [name, entry] : after) {
      if (!before.contains(name)) wanted.push_back(name);
    }
  }
  std::string changes;
  for (const std::string& name : wanted) {
    const auto was = before.find(name);
    const auto is = after.find(name);
    std::string change;
    if (was == before.end() && is != after.end()) change = "created";
    if (was != before.end() && is == after.end()) change = "removed";
    if (was != before.end() && is != after.end()) {
      if (was->second.mode != is->second.mode) change += " mode";
      if (was->second.bytes != is->second.bytes) change += " content";
      if (was->second.modifiedNs != is->second.modifiedNs) change += " time";
    }
    if (!change.empty()) changes += name + ": " + change + "; ";
  }
  return changes;
}

std::string TemporaryNamesIn(const std::string& directory) {
  std::string found;
  for (const std::string& name : ListDirectory(directory)) {
    if (name.find(".tmp-") != std::string::npos) found += name + " ";
  }
  return found;
}

// Stamps every entry with an old time, so that a rewrite of any of them shows.
void AgeEntries(const std::string& directory) {
  const timespec times[2] = {{kEarlierTime, 0}, {kEarlierTime, 0}};
  for (const std::string& name : ListDirectory(directory)) {
    const std::string path = directory + "/" + name;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
}

void ReplaceWithDirectory(const std::string& path) {
  ASSERT_EQ(unlink(path.c_str()), 0) << path;
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// Loads the write fault shim into the run; without it the test is skipped.
bool LoadFaultShim(RunSettings& settings, std::string& skipReason) {
#ifdef PCEBG_FAULT_INJECTION
  (void)skipReason;
  settings.environment["LD_PRELOAD"] = PCEBG_FAULT_INJECTION;
  // A sanitizer runtime that is not the first library loaded would stop the run.
  const char* options = std::getenv("ASAN_OPTIONS");
  settings.environment["ASAN_OPTIONS"] =
      std::string(options == nullptr ? "" : std::string(options) + ":") +
      "verify_asan_link_order=0";
  return true;
#else
  (void)settings;
  skipReason = "the write fault shim (pcebg_fault_injection) was not built";
  return false;
#endif
}

// The directory of the earlier results, the pictures and the run to try in it.
struct FaultRun {
  std::string directory;               // holds the results of an earlier run on picture A
  std::string pictures;                // a.bmp, b.bmp and the damaged pictures
  std::vector<std::string> arguments;  // the run on picture B, unless the case changes it
  RunSettings settings;
  int heldLockFd = -1;
  std::string skipReason;

  std::string Picture(const std::string& name) const { return pictures + "/" + name; }
  std::string Output(const std::string& name) const { return directory + "/" + name; }
  void Render(const std::string& png) { arguments.insert(arguments.begin(), {"--render", png}); }
  void InjectWriteFault(const std::string& file, const std::string& mode) {
    if (LoadFaultShim(settings, skipReason)) {
      settings.environment["PCEBG_FAULT_FILE"] = file;
      settings.environment["PCEBG_FAULT_MODE"] = mode;
    }
  }
};

class EarlierResults : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.directory = out_.path();
    run_.pictures = pictures_.path();
    run_.settings.directory = out_.path();
    run_.arguments = {run_.Picture("b.bmp")};
    WriteFileBytes(run_.Picture("a.bmp"), EncodeBmp(FewColoursPicture(7, 12)));
    WriteFileBytes(run_.Picture("b.bmp"), EncodeBmp(PhotoLikePicture(3)));
    const BinaryRun first =
        RunPcebg({"--render", "render.png", run_.Picture("a.bmp")}, run_.settings);
    ASSERT_EQ(first.status, 0) << first.output << first.errors;
    AgeEntries(out_.path());
    AgeEntries(pictures_.path());
  }
  void TearDown() override {
    if (run_.heldLockFd >= 0) close(run_.heldLockFd);
  }

  TempDir out_;
  TempDir pictures_;
  FaultRun run_;
};

// What must be as it was after the fault: the whole directory, or the three results.
enum class Kept { kEverything, kResults };

struct FaultCase {
  const char* name;
  std::function<void(FaultRun&)> prepare;
  const char* message;  // the report's line
  Kept kept;
};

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
       WriteFileBytes(r.Picture("text.bmp"), {'h', 'e', 'l', 'l', 'o', '\n'});
       r.arguments = {r.Picture("text.bmp")};
     },
     "Bad picture: not a BMP file in module PCEBG    at address 0003:0001", Kept::kEverything},
    {"TruncatedPicture",
     [](FaultRun& r) {
       std::vector<uint8_t> bytes = ReadFileBytes(r.Picture("b.bmp"));
       bytes.resize(bytes.size() - 1);
       WriteFileBytes(r.Picture("short.bmp"), bytes);
       r.arguments = {r.Picture("short.bmp")};
     },
     "Bad picture: file ends inside the pixel data in module PCEBG    at address 0003:0001",
     Kept::kEverything},
    {"PictureIsAResult",
     [](FaultRun& r) {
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
       r.arguments = {"-o", r.Output("bmp.pal"), r.Picture("b.bmp")};
     },
     "Path not found in module PCEBG    at address 0003:0000", Kept::kEverything},
    // A second run in the directory stops at the lock, before it writes anything.
    {"RunLockHeld",
     [](FaultRun& r) {
       r.heldLockFd = open(r.Output("9bit.tmp").c_str(), O_RDWR | O_CLOEXEC);
       ASSERT_GE(r.heldLockFd, 0);
       ASSERT_EQ(flock(r.heldLockFd, LOCK_EX | LOCK_NB), 0);
     },
     "Permission denied in module PCEBG    at address 0003:0002", Kept::kEverything},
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
       ReplaceWithDirectory(r.Output("render.png"));
       r.Render("render.png");
     },
     "Path/File access error in module PCEBG    at address 0003:0000", Kept::kEverything},
    {"RenderAfterALateFault",
     [](FaultRun& r) {
       ReplaceWithDirectory(r.Output("bmp.set"));
       r.Render("render.png");
     },
     "Path/File access error in module PCEBG    at address 0009:0002", Kept::kResults},
    {"RenderReadOnly",
     [](FaultRun& r) {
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
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class Faults : public EarlierResults, public ::testing::WithParamInterface<FaultCase> {};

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
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), fault.message);
  EXPECT_TRUE(IsOneErrorLine(result.errors)) << result.errors;
  const Snapshot after = TakeSnapshot(out_.path());
  EXPECT_EQ(ChangesBetween(before, after, kResultsAndRender), "");
  if (fault.kept == Kept::kEverything) {
    EXPECT_EQ(ChangesBetween(before, after, {}), "");
  }
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run started in the background, with its output in a file.
struct BackgroundRun {
  pid_t pid = -1;
  std::string outputPath;
};

BackgroundRun StartPcebg(const std::vector<std::string>& arguments, const RunSettings& settings,
                         const std::string& outputPath) {
  BackgroundRun run;
  run.outputPath = outputPath;
  run.pid = fork();
  if (run.pid == 0) {
    if (chdir(settings.directory.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (const auto& [name, value] : settings.environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> copies = arguments;
    std::string binary = PCEBG_BINARY;
    std::vector<char*> argv = {binary.data()};
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  return run;
}

// Waits for the mark (the run is held inside a write) or for the run to end; false if it ended.
bool WaitForMark(const BackgroundRun& run, const std::string& mark) {
  // Only a guard against a run that neither marks nor ends; the wait is normally milliseconds.
  constexpr int kGuardSteps = 6000;
  const timespec step = {0, 10000000};
  for (int i = 0; i < kGuardSteps; ++i) {
    if (FileExists(mark)) return true;
    int status = 0;
    if (waitpid(run.pid, &status, WNOHANG) == run.pid) return false;
    nanosleep(&step, nullptr);
  }
  return false;
}

int WaitForEnd(const BackgroundRun& run) {
  int status = 0;
  if (waitpid(run.pid, &status, 0) != run.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct InterruptCase {
  const char* name;
  const char* heldFile;  // the file whose write holds the run until the signal comes
  int signal;
  bool render = false;  // the run has --render render.png
};

const InterruptCase kInterruptCases[] = {
    {"IntDuringColourCodes", "9bit.tmp", SIGINT},    {"TermDuringRawTiles", "rawblks.tmp", SIGTERM},
    {"IntDuringTileSet", "bmp.set", SIGINT},         {"HupDuringMap", "bmp.map", SIGHUP},
    {"IntDuringRender", "render.png", SIGINT, true},
};

void PrintTo(const InterruptCase& interrupt, std::ostream* out) { *out << interrupt.name; }

class Interrupts : public EarlierResults, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(Interrupts, EndTheRunWithTheSignalAndKeepTheEarlierResults) {
  const InterruptCase& interrupt = GetParam();
  if (!LoadFaultShim(run_.settings, run_.skipReason)) {
    GTEST_SKIP() << run_.skipReason;
  }
  const std::string mark = pictures_ / "held";
  run_.settings.environment["PCEBG_FAULT_SLEEP_FILE"] = interrupt.heldFile;
  run_.settings.environment["PCEBG_FAULT_SLEEP_MARK"] = mark;
  if (interrupt.render) run_.Render("render.png");
  const Snapshot before = TakeSnapshot(out_.path());

  const BackgroundRun run = StartPcebg(run_.arguments, run_.settings, pictures_ / "output");
  ASSERT_GT(run.pid, 0);
  const bool held = WaitForMark(run, mark);
  if (held) kill(run.pid, interrupt.signal);
  const int status = WaitForEnd(run);
  ASSERT_TRUE(held) << "the run ended before its write of " << interrupt.heldFile;

  const std::vector<uint8_t> output = ReadFileBytes(run.outputPath);
  const std::string text(output.begin(), output.end());
  EXPECT_EQ(status, 128 + interrupt.signal) << text;
  EXPECT_EQ(text.find(" in module "), std::string::npos) << text;
  EXPECT_EQ(ChangesBetween(before, TakeSnapshot(out_.path()), kResultsAndRender), "");
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Interrupts, ::testing::ValuesIn(kInterruptCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
    ASSERT_EQ(unlink((out_ / name).c_str()), 0);
    ASSERT_EQ(symlink(linkTarget.c_str(), (out_ / name).c_str()), 0);
  }

  const BinaryRun result = RunPcebg(run_.arguments, run_.settings);

  ASSERT_EQ(result.status, 0) << result.output << result.errors;
  for (const std::string& name : kResultNames) {
    struct stat info {};
    ASSERT_EQ(lstat((out_ / name).c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
  }
  EXPECT_EQ(ReadFileBytes(out_ / "bmp.pal").size(), static_cast<size_t>(kPaletteFileBytes));
  EXPECT_EQ(ChangesBetween(targetsBefore, TakeSnapshot(pictures_.path()), {"target", "directory"}),
            "");
  EXPECT_FALSE(FileExists(pictures_ / "missing"));
  std::string problem;
  EXPECT_TRUE(DecodePicture(ReadFileBytes(out_ / "bmp.pal"), ReadFileBytes(out_ / "bmp.set"),
                            ReadFileBytes(out_ / "bmp.map"), problem))
      << problem;
}

struct ModeCase {
  mode_t umask;
  mode_t mode;  // of every new file
};

std::string NameOf(const ModeCase& modes) {
  std::array<char, 16> name{};
  std::snprintf(name.data(), name.size(), "Umask%04o", static_cast<unsigned>(modes.umask));
  return name.data();
}
std::string NameOfModeCase(const ::testing::TestParamInfo<ModeCase>& info) {
  return NameOf(info.param);
}
void PrintTo(const ModeCase& modes, std::ostream* out) { *out << NameOf(modes); }

class NewFileModes : public EarlierResults, public ::testing::WithParamInterface<ModeCase> {};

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
    EXPECT_EQ(after.at(name).mode & 07777, modes.mode) << name;
    EXPECT_NE(after.at(name).bytes, before.at(name).bytes) << name << " was not replaced";
  }
  const Snapshot created = TakeSnapshot(fresh);
  for (const auto& [name, entry] : created) EXPECT_EQ(entry.mode & 07777, modes.mode) << name;
  EXPECT_EQ(created.size(), 5u);
  EXPECT_EQ(TemporaryNamesIn(out_.path()) + TemporaryNamesIn(fresh), "");
}

INSTANTIATE_TEST_SUITE_P(Table, NewFileModes,
                         ::testing::Values(ModeCase{022, 0644}, ModeCase{077, 0600},
                                           ModeCase{002, 0664}),
                         NameOfModeCase);

}  // namespace
}  // namespace pcebg::test
