// Signals through the real binary: a run that waits for its picture on a pipe, a FIFO or a
// terminal ends at once on an interrupt, with no report; a signal ignored since the run started
// stays ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fault_support.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

// Where the picture comes from; the source stays open, and silent, until the test ends.
struct Source {
  std::string picture;  // the path the run is given
  int standardInput = -1;
  std::vector<int> held;  // descriptors the test keeps open
  ~Source() {
    for (const int fd : held) close(fd);
  }
};

struct WaitCase {
  const char* name;
  std::function<bool(const TempDir&, Source&)> prepare;
  int signal;
};

bool PipeOnStandardInput(const TempDir&, Source& source) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  source.held = {ends[0], ends[1]};
  source.standardInput = ends[0];
  source.picture = "/dev/stdin";
  return true;
}

bool FifoWithoutWriter(const TempDir& dir, Source& source) {
  source.picture = dir / "fifo";
  return mkfifo(source.picture.c_str(), 0600) == 0;
}

bool FifoWithSilentWriter(const TempDir& dir, Source& source) {
  if (!FifoWithoutWriter(dir, source)) return false;
  const int writer = open(source.picture.c_str(), O_RDWR | O_CLOEXEC);  // never blocks
  source.held = {writer};
  return writer >= 0;
}

bool Terminal(const TempDir&, Source& source) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  source.held = {master, slave};
  source.picture = ttyname(slave);
  return true;
}

const WaitCase kWaitCases[] = {
    {"PipeInt", PipeOnStandardInput, SIGINT},
    {"PipeTerm", PipeOnStandardInput, SIGTERM},
    {"PipeHup", PipeOnStandardInput, SIGHUP},
    {"FifoWithoutWriterInt", FifoWithoutWriter, SIGINT},
    {"FifoWithSilentWriterTerm", FifoWithSilentWriter, SIGTERM},
    {"TerminalHup", Terminal, SIGHUP},
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

// The state letter of /proc/PID/stat and how many descriptors the process holds.
bool IsWaitingWithPictureOpen(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  const bool sleeping =
      close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
  // Standard input, output and error, the output directory and the picture.
  const size_t descriptors = ListDirectory("/proc/" + std::to_string(pid) + "/fd").size();
  return sleeping && descriptors >= 5;
}

class WaitForPicture : public EarlierResults, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitForPicture, EndsAtOnceOnAnInterruptWithNoReport) {
  const WaitCase& wait = GetParam();
  Source source;
  ASSERT_TRUE(wait.prepare(pictures_, source)) << "cannot make the picture's source";
  run_.settings.standardInput = source.standardInput;
  const Snapshot before = TakeSnapshot(out_.path());
  const std::string output = pictures_ / "output";

  const BackgroundRun run = StartPcebg({source.picture}, run_.settings, output, output);
  ASSERT_GT(run.pid, 0);
  // The run has the picture open and waits in it; a run that cannot open it is given a second.
  const timespec step = {0, 10000000};
  for (int i = 0; i < 100 && !IsWaitingWithPictureOpen(run.pid); ++i) nanosleep(&step, nullptr);
  kill(run.pid, wait.signal);
  // A run that does not end within seconds of the signal never would.
  int status = -1;
  for (int i = 0; i < 500; ++i) {
    int raw = 0;
    if (waitpid(run.pid, &raw, WNOHANG) == run.pid) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    nanosleep(&step, nullptr);
  }
  if (status < 0) {
    kill(run.pid, SIGKILL);
    (void)WaitForEnd(run);
  }

  const std::vector<uint8_t> bytes = ReadFileBytes(output);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(status, 128 + wait.signal) << text;
  EXPECT_EQ(text.find(" in module "), std::string::npos) << text;
  EXPECT_EQ(ChangesBetween(before, TakeSnapshot(out_.path()), {}), "");
}

INSTANTIATE_TEST_SUITE_P(Table, WaitForPicture, ::testing::ValuesIn(kWaitCases), test::CaseName());

// A signal that the run was started with ignored, as under nohup or in a background job, does
// not end it: the run goes on to put its new results in place.
class IgnoredSignal : public EarlierResults, public ::testing::WithParamInterface<int> {};

TEST_P(IgnoredSignal, StaysIgnored) {
  const int signal = GetParam();
  if (!LoadFaultShim(run_.settings, run_.skipReason)) GTEST_SKIP() << run_.skipReason;
  const std::string mark = pictures_ / "held";
  run_.settings.environment["PCEBG_FAULT_SLEEP_FILE"] = "bmp.set";
  run_.settings.environment["PCEBG_FAULT_SLEEP_MARK"] = mark;
  run_.settings.ignoredSignals = {signal};
  TempDir later;
  ASSERT_EQ(RunPcebg(run_.arguments, At(later.path())).status, 0);

  const std::string output = pictures_ / "output";
  const BackgroundRun run = StartPcebg(run_.arguments, run_.settings, output, output);
  ASSERT_GT(run.pid, 0);
  const bool held = WaitForMark(run, mark);
  if (held) kill(run.pid, signal);
  const int status = WaitForEnd(run);
  ASSERT_TRUE(held) << "the run ended before its write of bmp.set";

  const std::vector<uint8_t> bytes = ReadFileBytes(output);
  EXPECT_EQ(status, 0) << std::string(bytes.begin(), bytes.end());
  EXPECT_EQ(ReadResults(out_.path()), ReadResults(later.path()));
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, IgnoredSignal, ::testing::Values(SIGHUP, SIGINT, SIGQUIT), [](const auto& info) {
      return std::string(info.param == SIGHUP ? "Hup" : info.param == SIGINT ? "Int" : "Quit");
    });

}  // namespace
}  // namespace pcebg::test
