// --show through the real binary on a private X server: the result window's screenshot in each
// view equals the picture that the views' code draws for the run's files and picture; the keys
// switch views; q, Escape, the close button and an interrupt close it; without a display the
// run says so and still succeeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "preview/result_views.h"
#include "readers/picture_file.h"
#include "results/result_picture.h"
#include "run/run_driver.h"
#include "test_support.h"
#include "x_display.h"
// Last, since Xlib's macros (None, Status, True...) would change the headers above.
#include "x_window_close.h"

namespace pcebg::test {
namespace {

// Drives the real binary with --show as a child process and compares it with a plain run of the
// same picture. ShowTest puts the picture into two directories and converts one of them in SetUp;
// a ShowRun then works in the other. A test finds the window by its title, steers the run by keys,
// a close request or a signal, and compares screenshots with pictures computed in the test
// process. Finish then reaps the child, and only after that are its output and files compared.
constexpr const char* kPictureName = "picture.bmp";
constexpr const char* kTitle = "pcebg result - picture.bmp";
// How many polls, kPollPause apart, a run may take to end once its window is closed.
constexpr int32_t kEndPolls = 1500;

// A run of the real binary in the background on the display, its output in files.
class ShowRun {
 public:
  // The child changes directory before it opens its output files, so the paths from capture_ must
  // hold from any directory.
  ShowRun(const std::string& directory, const std::string& display) {
    const std::string out = capture_ / "stdout";
    const std::string err = capture_ / "stderr";
    pid_ = fork();
    if (pid_ == 0) {
      // _exit leaves the child without running the exit handlers or flushing the stdio buffers
      // that fork copied from the test process. Finish passes on 126 for a failed chdir and 127
      // for a failed exec, so neither looks like a status the tests expect.
      if (chdir(directory.c_str()) != 0) _exit(126);
      const int in = open("/dev/null", O_RDONLY);
      const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, STDIN_FILENO);
      dup2(output, STDOUT_FILENO);
      dup2(errors, STDERR_FILENO);
      // With WAYLAND_DISPLAY inherited, the window could open in the desktop's own session instead
      // of on the private X server.
      unsetenv("WAYLAND_DISPLAY");
      setenv("DISPLAY", display.c_str(), 1);
      execl(PCEBG_BINARY, PCEBG_BINARY, "--show", kPictureName, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Ends a run that a failed assertion or a skip left behind. A status_ of 0 or more means the
  // child was reaped, and its pid may by then belong to another process. The check of pid_ matters
  // too: after a failed fork it is -1, and kill(-1) signals every process the user may signal.
  ~ShowRun() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ShowRun(const ShowRun&) = delete;
  ShowRun& operator=(const ShowRun&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status (128 + signal), or -1 if the run does not end in time.
  int Finish() {
    // A status already stored skips the loop, so a second call returns it at once and does not
    // wait for a reaped child.
    for (int32_t poll = 0; poll < kEndPolls && status_ < 0; ++poll) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(kPollPause);
      }
    }
    return status_;
  }

  std::string Output() const { return Text("stdout"); }
  std::string Errors() const { return Text("stderr"); }

 private:
  // Gives what the run has written so far, which is complete only after Finish.
  std::string Text(const std::string& name) const {
    const std::vector<uint8_t> bytes = ReadFileBytes(capture_ / name);
    return std::string(bytes.begin(), bytes.end());
  }

  TempDir capture_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Splits each pixel into red, green and blue bytes: 0x00123456 gives 0x12, 0x34, 0x56. The cast
// drops the higher bits, so the top byte never counts.
RgbImage AsRgb(const ViewImage& view) {
  RgbImage image{view.width, view.height, {}};
  image.rgb.reserve(view.pixels.size() * 3);
  for (const uint32_t pixel : view.pixels) {
    for (const int shift : {16, 8, 0}) image.rgb.push_back(static_cast<uint8_t>(pixel >> shift));
  }
  return image;
}

class ShowTest : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    // A skip in the base SetUp returns from that function only, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    if (!HasProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (Debian package xdotool)";
    WriteFileBytes(directory_ / kPictureName, picture_);
    WriteFileBytes(reference_ / kPictureName, picture_);
    const BinaryRun run = RunPcebg({kPictureName}, At(reference_.path()));
    ASSERT_EQ(run.status, kExitSuccess) << run.output;
    referenceOutput_ = run.output;
  }

  void PressKey(const WindowGeometry& window, const std::string& key) const {
    // DISPLAY is set for this command alone. The key goes to whichever window has the focus, hence
    // the wait for the focus before it is sent.
    RunCommand("DISPLAY=" + ShellQuote(display()) + " xdotool windowfocus --sync " + window.id +
               " key " + ShellQuote(key));
  }

  // What the window must show in the view, drawn by the views' code from the run's files.
  RgbImage Expected(ResultView view) const {
    // Reads the files in directory_, so call it only once the run has written them; the tests wait
    // for the window first. The three calls return a failure, which tests false on success.
    ResultFiles files;
    ResultPicture result;
    Picture original;
    EXPECT_FALSE(ReadResultFiles(directory_.path(), ResultLayout{}, files));
    EXPECT_FALSE(DecodeResults(files, ResultLayout{}, result));
    EXPECT_FALSE(LoadPicture(directory_ / kPictureName, original));
    const ViewSize size = ViewSizeAt(3);
    ViewImage image{size.width, size.height, {}};
    DrawView(view, result, original, image);
    return AsRgb(image);
  }

  // The result as the console shows it, scaled to the window, from the tests' own decoder.
  RgbImage ExpectedResultByTheTests() const {
    // Does not use DrawView, so an error in the views' code cannot appear on both sides of the
    // comparison.
    std::string problem;
    const auto codes =
        DecodePicture(ReadFileBytes(directory_ / "bmp.pal"), ReadFileBytes(directory_ / "bmp.set"),
                      ReadFileBytes(directory_ / "bmp.map"), problem);
    EXPECT_TRUE(codes) << problem;
    RgbImage image{1056, 792, {}};
    // EXPECT_TRUE does not leave the function, so the loop tests codes itself; after a failed
    // decode the image stays without pixels.
    for (int32_t y = 0; y < image.height && codes; ++y) {
      for (int32_t x = 0; x < image.width; ++x) {
        // The division must come before the multiplication by 352, as it cuts down to a whole
        // source row. For y = 4, x = 5: 896 / 792 is row 1, 5 / 3 is column 1, so the index is
        // 353. The last y, 791, gives row 223.
        const ColourCode code = (*codes)[static_cast<size_t>(224 * y / 792 * 352 + x / 3)];
        for (const int32_t level : {RedLevel(code), GreenLevel(code), BlueLevel(code)}) {
          // Spreads levels 0 to 7 over 0 to 255, rounding down: 3 becomes 109, 7 becomes 255.
          image.rgb.push_back(static_cast<uint8_t>(level * 255 / 7));
        }
      }
    }
    return image;
  }

  // Finish comes first, since the output and the files are final only when the run has ended.
  // Comparing the directory listings also catches a file left over beside the results.
  void ExpectResultsOfAPlainRun(ShowRun& run, int status) {
    EXPECT_EQ(run.Finish(), status) << run.Errors();
    EXPECT_EQ(run.Output(), referenceOutput_);
    EXPECT_EQ(run.Errors(), "");
    EXPECT_TRUE(WaitForWindowGone(display(), kTitle)) << "the window stayed";
    const RunFiles shown = ReadRunFiles(directory_.path());
    const RunFiles plain = ReadRunFiles(reference_.path());
    EXPECT_TRUE(shown.palette == plain.palette && shown.tileSet == plain.tileSet &&
                shown.map == plain.map);
    EXPECT_EQ(ListDirectory(directory_.path()), ListDirectory(reference_.path()));
  }

  const std::vector<uint8_t> picture_ = EncodeBmp(PhotoLikePicture(21));
  TempDir directory_;
  TempDir reference_;
  std::string referenceOutput_;
};

TEST_F(ShowTest, EachViewShowsWhatTheCodeDrawsAndQCloses) {
  ShowRun run(directory_.path(), display());
  const std::optional<WindowGeometry> window = WaitForWindow(display(), kTitle);
  ASSERT_TRUE(window) << "no window: " << run.Errors();
  EXPECT_EQ(window->width, 1056);
  EXPECT_EQ(window->height, 792);

  EXPECT_EQ(WaitForPicture(display(), kTitle, ExpectedResultByTheTests()), "") << "at the start";
  // The order matters: Tab and space go on from the current view, here from the tile grid round to
  // the result and then to the original. Each step leads to a different view from the one before,
  // so a key that had no effect does not pass unnoticed.
  const struct {
    const char* key;
    ResultView view;
  } steps[] = {
      {"2", ResultView::kOriginal}, {"3", ResultView::kSideBySide},
      {"4", ResultView::kPalettes}, {"5", ResultView::kTileGrid},
      {"Tab", ResultView::kResult}, {"space", ResultView::kOriginal},
      {"1", ResultView::kResult},
  };
  for (const auto& step : steps) {
    PressKey(*window, step.key);
    EXPECT_EQ(WaitForPicture(display(), kTitle, Expected(step.view)), "") << "after " << step.key;
  }
  EXPECT_EQ(WaitForPicture(display(), kTitle, ExpectedResultByTheTests()), "") << "at the end";

  PressKey(*window, "q");
  ExpectResultsOfAPlainRun(run, kExitSuccess);
}

enum class Closing { kEscape, kCloseButton, kInterrupt };

struct CloseCase {
  const char* name;
  Closing closing;
  // What Finish must return; for the interrupt 128 + SIGINT, which is 130, whether the run dies of
  // the signal or exits with that number.
  int status;
};
void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class ShowCloseTest : public ShowTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(ShowCloseTest, ClosesTheWindowAndEndsTheRun) {
  ShowRun run(directory_.path(), display());
  const std::optional<WindowGeometry> window = WaitForWindow(display(), kTitle);
  ASSERT_TRUE(window) << "no window: " << run.Errors();
  // Waits until the result is drawn, so that the closing meets a window already in use.
  EXPECT_EQ(WaitForPicture(display(), kTitle, Expected(ResultView::kResult)), "");
  switch (GetParam().closing) {
    case Closing::kEscape:
      PressKey(*window, "Escape");
      break;
    case Closing::kCloseButton:
      // Text here is the reason the request could not be made. The skip leaves the test, and the
      // destructor of run then kills the child.
      if (const std::string whyNot = RequestWindowClose(display(), window->id); !whyNot.empty()) {
        GTEST_SKIP() << whyNot;
      }
      break;
    case Closing::kInterrupt:
      kill(run.pid(), SIGINT);
      break;
  }
  ExpectResultsOfAPlainRun(run, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Show, ShowCloseTest,
                         testing::Values(CloseCase{"Escape", Closing::kEscape, kExitSuccess},
                                         CloseCase{"CloseButton", Closing::kCloseButton,
                                                   kExitSuccess},
                                         CloseCase{"Interrupt", Closing::kInterrupt, 128 + SIGINT}),
                         test::CaseName());

TEST(ShowWithoutDisplay, SaysSoAndTheRunSucceeds) {
  TempDir directory;
  TempDir reference;
  const std::vector<uint8_t> picture = EncodeBmp(PhotoLikePicture(22));
  WriteFileBytes(directory / kPictureName, picture);
  WriteFileBytes(reference / kPictureName, picture);
  const BinaryRun plain = RunPcebg({kPictureName}, At(reference.path()));
  const BinaryRun shown = RunPcebg({"--show", kPictureName}, At(directory.path()));
  EXPECT_EQ(shown.status, kExitSuccess);
  EXPECT_EQ(shown.output, plain.output);
#ifdef PCEBG_HAVE_SDL2
  EXPECT_EQ(shown.errors,
            "pcebg: --show: no display (DISPLAY and WAYLAND_DISPLAY are not set); the results "
            "are written\n");
#else
  EXPECT_EQ(shown.errors, "pcebg: --show: this pcebg was built without SDL2 and shows no window\n");
#endif
  EXPECT_EQ(ReadFileBytes(directory / "bmp.map"), ReadFileBytes(reference / "bmp.map"));

  // A run that fails shows nothing and says nothing about the window: its line is about the
  // picture.
  const BinaryRun failed = RunPcebg({"--show", "missing.bmp"}, At(directory.path()));
  EXPECT_EQ(failed.status, kExitFailure);
  // The reason is taken from strerror, so the test follows the wording of the C library it runs
  // with.
  EXPECT_EQ(failed.errors, "pcebg: missing.bmp: " + std::string(std::strerror(ENOENT)) + "\n");
}

}  // namespace
}  // namespace pcebg::test
