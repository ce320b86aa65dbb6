// End-to-end tests of the preview window in real runs of pcebg on a private X server: what the
// window shows, and that neither the window nor the user closing it changes what a run makes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "preview/preview_screen.h"
#include "reduction/conversion_types.h"
#include "run/console.h"
#include "run/run_driver.h"
#include "test_support.h"
#include "x_display.h"

// Last, since Xlib's macros (None, Status, True...) would change the headers above.
#include "x_window_close.h"

namespace pcebg::test {
namespace {

constexpr const char* kPictureName = "picture.bmp";
constexpr const char* kTitle = "pcebg - picture.bmp";
constexpr const char* kKeyPrompt = "Hit any key to return to system";
// A directory at the name of "bmp.set" stops the run only when it stores its results at the end
// (step 9); "bmp.pal", "bmp.set" and "bmp.map" are results 1, 2 and 3 there.
constexpr int32_t kEndRunStep = 9;
constexpr int32_t kTileSetResult = 2;
constexpr const char* kReportLine =
    "Path/File access error in module PCEBG    at address 0009:0002";
// How many polls, kPollPause apart, a whole run may take, even in a sanitizer build.
constexpr int32_t kRunPolls = 1500;
// How many polls to wait for a key to be taken before typing it again.
constexpr int32_t kKeyPolls = 50;
constexpr char kKey = ' ';

void SetCloseOnExec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

// A run of the real binary in the background with standard input and output on a
// pseudo-terminal, so that it behaves as in a terminal window, and standard error in a file.
class TerminalRun {
 public:
  // With outputStopped, the terminal takes no output until ResumeOutput: the run stops at its
  // first console line, with all it did before that done.
  TerminalRun(const std::string& directory, const std::string& display, bool outputStopped,
              const std::vector<std::string>& arguments = {kPictureName}) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    master_ = master;
    slave_ = slave;
    SetCloseOnExec(master_);
    SetCloseOnExec(slave_);
    if (outputStopped) tcflow(slave_, TCOOFF);
    const std::string errorsPath = capture_ / "stderr";
    std::vector<std::string> words = arguments;
    std::vector<char*> argv = {const_cast<char*>(PCEBG_BINARY)};
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      const int errors = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(slave_, STDIN_FILENO);
      dup2(slave_, STDOUT_FILENO);
      dup2(errors, STDERR_FILENO);
      if (chdir(directory.c_str()) != 0) _exit(126);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      if (!display.empty()) {
        setenv("DISPLAY", display.c_str(), 1);
        // In a sanitizer build: the display libraries that SDL loads keep some memory to the end
        // by design, and unload themselves before the leak check could tell them from ours.
        setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
      }
      execv(PCEBG_BINARY, argv.data());
      _exit(127);
    }
    // Only the run holds the terminal now, so that its output ends when the run does.
    if (!outputStopped) CloseSlave();
  }

  ~TerminalRun() {
    if (IsRunning()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseSlave();
    if (master_ >= 0) close(master_);
  }

  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool IsRunning() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == 0 || (ended < 0 && errno == EINTR)) return true;
    ended_ = true;
    if (ended == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }

  // Reads the terminal until the output holds the text; false if the output ended first.
  bool ReadUntil(const std::string& text) {
    for (int32_t poll = 0; poll < kRunPolls; ++poll) {
      if (output_.find(text) != std::string::npos) return true;
      if (!ReadSome()) return output_.find(text) != std::string::npos;
    }
    return false;
  }

  void ResumeOutput() {
    if (slave_ >= 0) tcflow(slave_, TCOON);
    CloseSlave();
  }

  // Types a key once the run waits for one with the terminal in key-by-key mode, and again should
  // it have been swept away with the keys typed ahead; true once the run has ended.
  bool AnswerKeyPrompt() {
    int32_t typedAt = -kKeyPolls;
    for (int32_t poll = 0; poll < kRunPolls && IsRunning(); ++poll) {
      termios modes{};
      const bool keyByKey = tcgetattr(master_, &modes) == 0 && (modes.c_lflag & ICANON) == 0;
      if (keyByKey && poll - typedAt >= kKeyPolls) {
        (void)!write(master_, &kKey, 1);
        typedAt = poll;
      }
      // Once the output has ended the run is on its way out: the polls wait for its end.
      if (!ReadSome()) std::this_thread::sleep_for(kPollPause);
    }
    return !IsRunning();
  }

  // Reads the output to its end and waits for the run: its exit status, 128 + signal, or -1.
  int Finish() {
    ResumeOutput();
    for (int32_t poll = 0; poll < kRunPolls && ReadSome(); ++poll) {
    }
    for (int32_t poll = 0; poll < kRunPolls && IsRunning(); ++poll) {
      std::this_thread::sleep_for(kPollPause);
    }
    return status_;
  }

  // The terminal output, with its line ends back as the run wrote them.
  std::string output() const {
    std::string text;
    for (size_t i = 0; i < output_.size(); ++i) {
      if (output_[i] == '\r' && i + 1 < output_.size() && output_[i + 1] == '\n') continue;
      text += output_[i];
    }
    return text;
  }

  pid_t pid() const { return pid_; }

  std::string errors() const {
    const std::vector<uint8_t> bytes = ReadFileBytes(capture_ / "stderr");
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  // Waits up to one poll pause for output and takes it; false once the output has ended.
  bool ReadSome() {
    if (master_ < 0) return false;
    pollfd ready{master_, POLLIN, 0};
    const int count = poll(&ready, 1, static_cast<int>(kPollPause.count()));
    if (count <= 0) return count == 0 || errno == EINTR;
    std::array<char, 4096> buffer{};
    const ssize_t n = read(master_, buffer.data(), buffer.size());
    if (n <= 0) return n < 0 && errno == EINTR;  // EIO: nobody holds the terminal any more
    output_.append(buffer.data(), static_cast<size_t>(n));
    return true;
  }

  void CloseSlave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }

  TempDir capture_;
  std::string output_;  // as the terminal gave it
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

// Writes the picture into the named pipe the run reads it from, once the run has opened it.
bool FeedPicture(const std::string& pipePath, const std::vector<uint8_t>& bytes, TerminalRun& run) {
  // A run that dies while it reads must fail the test, not end it.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  int fd = -1;
  for (int32_t poll = 0; poll < kRunPolls && fd < 0 && run.IsRunning(); ++poll) {
    fd = open(pipePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO: no reader yet
    if (fd < 0) std::this_thread::sleep_for(kPollPause);
  }
  bool complete = fd >= 0 && fcntl(fd, F_SETFL, 0) == 0;
  for (size_t done = 0; complete && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    complete = n > 0;
    if (complete) done += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  sigaction(SIGPIPE, &saved, nullptr);
  return complete;
}

class WindowRunTest : public XvfbTest {
 protected:
  const std::vector<uint8_t> picture_ = EncodeBmp(PhotoLikePicture(7));
  TempDir directory_;
};

// A run of the picture in the directory with no display and no terminal.
BinaryRun RunWithoutDisplay(const TempDir& directory) {
  RunSettings settings;
  settings.directory = directory.path();
  return RunPcebg({kPictureName}, settings);
}

// The picture, and a directory at the name of "bmp.set" that the run finds only at its end.
bool PrepareFailingRun(const TempDir& directory, const std::vector<uint8_t>& picture) {
  WriteFileBytes(directory / kPictureName, picture);
  return mkdir((directory / kTileSetFileName).c_str(), 0755) == 0;
}

TEST_F(WindowRunTest, WindowShowsTheWholeRunWhileItWaitsForAKey) {
  // The lines of the run without a terminal, where it does not wait for a key.
  TempDir plain;
  ASSERT_TRUE(PrepareFailingRun(plain, picture_));
  const BinaryRun reference = RunWithoutDisplay(plain);
  EXPECT_EQ(reference.status, kExitFailure);
  const std::vector<std::string> lines = Lines(reference.output);
  ASSERT_EQ(lines.size(), 19u) << reference.output;
  EXPECT_EQ(lines.back(), kReportLine);

  ASSERT_TRUE(PrepareFailingRun(directory_, picture_));
  TerminalRun run(directory_.path(), display(), false);
  ASSERT_TRUE(run.ReadUntil(kKeyPrompt)) << run.output() << run.errors();

  // The frame of the run drawn again here by the same code: the picture and the console lines up
  // to the end of the tile pass, then the failure report and the key prompt.
  const FrameReading reading;
  const MemoryRun memory = ConvertInMemory(picture_.data(), picture_.size());
  ASSERT_FALSE(memory.failure) << MessageOf(memory.failure);
  RunFailure failure;
  failure.failure = Failure::kPathFileAccessError;
  failure.step = kEndRunStep;
  failure.file = kTileSetResult;
  Console console;
  console.PrintFailureReport(failure);
  DrawLineEnd();
  DrawText(kKeyPrompt);
  (void)console.TakeText();
  // The background line, 16 palette lines, the report after its empty line, and the prompt are
  // all on the screen.
  ASSERT_EQ(ThePreviewScreen().textRow, 20);
  EXPECT_EQ(WaitForPicture(display(), kTitle, ExpectedWindow(ThePreviewScreen())), "");

  ASSERT_TRUE(run.AnswerKeyPrompt()) << "the run did not take the key";
  EXPECT_EQ(run.Finish(), kExitFailure) << run.errors();
  // The same lines as without a terminal, then the prompt and the line end after the key.
  EXPECT_EQ(run.output(), reference.output + "\n" + kKeyPrompt + "\n");
}

// In a terminal without a display the report stays on the screen: the run does not wait.
TEST(TerminalRunTest, FailedRunWithoutDisplayEndsWithoutWaiting) {
  const std::vector<uint8_t> picture = EncodeBmp(PhotoLikePicture(7));
  TempDir plain;
  ASSERT_TRUE(PrepareFailingRun(plain, picture));
  const BinaryRun reference = RunWithoutDisplay(plain);
  ASSERT_EQ(reference.status, kExitFailure);

  TempDir directory;
  ASSERT_TRUE(PrepareFailingRun(directory, picture));
  TerminalRun run(directory.path(), "", false);
  EXPECT_EQ(run.Finish(), kExitFailure) << "the run waited: " << run.output();
  EXPECT_EQ(run.output(), reference.output);
  EXPECT_EQ(run.output().find(kKeyPrompt), std::string::npos);
  EXPECT_EQ(run.errors(), reference.errors);
  EXPECT_TRUE(IsOneErrorLine(run.errors())) << run.errors();
}

// With --no-window there is no window even where there is a display, and so no key prompt.
TEST_F(WindowRunTest, NoWindowOptionOpensNoWindowAndDoesNotWait) {
  TempDir plain;
  ASSERT_TRUE(PrepareFailingRun(plain, picture_));
  const BinaryRun reference = RunWithoutDisplay(plain);
  ASSERT_EQ(reference.status, kExitFailure);

  // The picture comes through a named pipe, so the run waits for it long enough for a window to
  // show up, were there one.
  ASSERT_EQ(mkdir((directory_ / kTileSetFileName).c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((directory_ / kPictureName).c_str(), 0600), 0);
  TerminalRun run(directory_.path(), display(), false, {"--no-window", kPictureName});
  EXPECT_FALSE(WaitForWindow(display(), kTitle)) << "a window opened";
  ASSERT_TRUE(FeedPicture(directory_ / kPictureName, picture_, run)) << run.errors();
  EXPECT_EQ(run.Finish(), kExitFailure) << "the run waited: " << run.output();
  EXPECT_EQ(run.output(), reference.output);
  EXPECT_EQ(run.errors(), reference.errors);
}

// The window is drawn without the OpenGL driver, which could crash the run when the display goes
// away while the window is made.
TEST_F(WindowRunTest, WindowLoadsNoOpenGlDriver) {
  ASSERT_TRUE(PrepareFailingRun(directory_, picture_));
  TerminalRun run(directory_.path(), display(), false);
  ASSERT_TRUE(run.ReadUntil(kKeyPrompt)) << run.output() << run.errors();
  ASSERT_TRUE(FindWindow(display(), kTitle)) << "no window";

  std::ifstream maps("/proc/" + std::to_string(run.pid()) + "/maps");
  std::string loaded;
  for (std::string line; std::getline(maps, line);) {
    for (const char* library : {"libGL", "libEGL", "/dri/", "libvulkan"}) {
      if (line.find(library) != std::string::npos) loaded += line.substr(line.rfind(' ') + 1) + " ";
    }
  }
  EXPECT_EQ(loaded, "");
  ASSERT_TRUE(run.AnswerKeyPrompt()) << "the run did not take the key";
  EXPECT_EQ(run.Finish(), kExitFailure) << run.errors();
}

struct WindowCase {
  const char* name;
  bool closedByUser;
};

void PrintTo(const WindowCase& windowCase, std::ostream* out) { *out << windowCase.name; }

class WindowRunResultsTest : public WindowRunTest,
                             public testing::WithParamInterface<WindowCase> {};

TEST_P(WindowRunResultsTest, ResultsAreThoseOfARunWithoutDisplay) {
  TempDir headless;
  WriteFileBytes(headless / kPictureName, picture_);
  const BinaryRun reference = RunWithoutDisplay(headless);
  ASSERT_EQ(reference.status, kExitSuccess) << reference.errors;

  // The picture comes through a named pipe, so the run waits for it with its window open; the
  // terminal's output is stopped, so the run stops again at its first console line.
  ASSERT_EQ(mkfifo((directory_ / kPictureName).c_str(), 0600), 0);
  TerminalRun run(directory_.path(), display(), true);
  std::optional<WindowGeometry> window = WaitForWindow(display(), kTitle);
  ASSERT_TRUE(window) << "no window: " << run.errors();
  if (GetParam().closedByUser) {
    // A window that is replaced as it is first shown is looked for again.
    std::string whyNot = RequestWindowClose(display(), window->id);
    for (int attempt = 0; whyNot.starts_with("X error") && attempt < 3; ++attempt) {
      window = WaitForWindow(display(), kTitle);
      ASSERT_TRUE(window) << "no window: " << run.errors();
      whyNot = RequestWindowClose(display(), window->id);
    }
    if (whyNot.starts_with("X error")) FAIL() << whyNot;
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  }
  ASSERT_TRUE(FeedPicture(directory_ / kPictureName, picture_, run)) << run.errors();
  if (GetParam().closedByUser) {
    EXPECT_TRUE(WaitForWindowGone(display(), kTitle)) << "the window stayed";
  } else {
    EXPECT_TRUE(FindWindow(display(), kTitle)) << "the window went";
  }
  EXPECT_TRUE(run.IsRunning()) << "the run ended before its first console line";

  run.ResumeOutput();
  EXPECT_EQ(run.Finish(), kExitSuccess) << run.errors();
  EXPECT_EQ(run.output(), reference.output);
  const RunFiles files = ReadRunFiles(directory_.path());
  const RunFiles expected = ReadRunFiles(headless.path());
  ExpectSameFiles(files, expected);
  EXPECT_EQ(ListDirectory(directory_.path()), ListDirectory(headless.path()));
  EXPECT_FALSE(FindWindow(display(), kTitle));
}

INSTANTIATE_TEST_SUITE_P(Window, WindowRunResultsTest,
                         testing::Values(WindowCase{"StaysOpen", false},
                                         WindowCase{"ClosedByTheUser", true}),
                         test::CaseName());

}  // namespace
}  // namespace pcebg::test
