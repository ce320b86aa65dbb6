// End-to-end tests of runs whose X display goes away (the server killed): before the commit the
// run fails with its report and keeps the earlier results; once the results are in, the window
// goes and the run ends as its work did; --show's window goes the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "run/run_driver.h"
#include "test_support.h"
#include "x_display.h"

namespace pcebg::test {
namespace {

constexpr const char* kPictureName = "picture.bmp";
constexpr const char* kTitle = "pcebg - picture.bmp";
constexpr const char* kShowTitle = "pcebg result - picture.bmp";
// The report of a run that lost its display before the commit, at the end of the run (step 9).
constexpr const char* kReportLine = "Display lost in module PCEBG    at address 0009:0000";
constexpr const char* kShowLostLine =
    "pcebg: --show: the connection to the display broke; the results are written\n";

std::string TextOf(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

bool SameResults(const RunFiles& files, const RunFiles& other) {
  return files.palette == other.palette && files.tileSet == other.tileSet && files.map == other.map;
}

// A directory that holds the results of an earlier picture and now a later one to convert, and
// the results and lines of that later picture converted without a display; each test has its own
// X server, since it kills it.
class DisplayLostTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot = WhyNoWindowScreenshots();
    if (whyNot.empty()) server_ = XvfbServer::Start(&whyNot);
    if (server_ == nullptr) GTEST_SKIP() << whyNot;
    WriteFileBytes(reference_ / kPictureName, laterPicture_);
    const BinaryRun plain = RunPcebg({kPictureName}, At(reference_.path()));
    ASSERT_EQ(plain.status, kExitSuccess) << plain.errors;
    referenceOutput_ = plain.output;
    laterFiles_ = ReadRunFiles(reference_.path());
    WriteFileBytes(directory_ / kPictureName, earlierPicture_);
    ASSERT_EQ(RunPcebg({kPictureName}, At(directory_.path())).status, kExitSuccess);
    earlierFiles_ = ReadRunFiles(directory_.path());
    ASSERT_FALSE(SameResults(earlierFiles_, laterFiles_));
    WriteFileBytes(directory_ / kPictureName, laterPicture_);
  }

  // The settings of a run in the directory on the test's display.
  RunSettings OnDisplay() const {
    RunSettings settings = At(directory_.path());
    settings.environment["DISPLAY"] = server_->display();
    // The display libraries that SDL loads keep some memory to the end by design.
    settings.environment["LSAN_OPTIONS"] = "detect_leaks=0";
    return settings;
  }

  BackgroundRun Start(const std::vector<std::string>& arguments, const RunSettings& settings) {
    return StartPcebg(arguments, settings, capture_ / "out", capture_ / "err");
  }

  std::string Output() const { return TextOf(capture_ / "out"); }
  std::string Errors() const { return TextOf(capture_ / "err"); }

  void ExpectNoTemporaryFiles() const { EXPECT_EQ(TemporaryNamesIn(directory_.path()), ""); }

  const std::vector<uint8_t> earlierPicture_ = EncodeBmp(FewColoursPicture(5, 9));
  const std::vector<uint8_t> laterPicture_ = EncodeBmp(PhotoLikePicture(7));
  std::unique_ptr<XvfbServer> server_;
  TempDir directory_;
  TempDir reference_;
  TempDir capture_;
  std::string referenceOutput_;
  RunFiles earlierFiles_;
  RunFiles laterFiles_;
};

// The run stops itself once the commit has removed its record, with its window still open; the
// display goes then, and the run ends as the commit did.
TEST_F(DisplayLostTest, AfterTheCommitTheRunSucceedsWithTheNewResults) {
  RunSettings settings = OnDisplay();
  std::string whyNot;
  if (!LoadFaultShim(settings, whyNot)) GTEST_SKIP() << whyNot;
  settings.environment["PCEBG_FAULT_STOP_AFTER"] = "pcebg.commit";
  const BackgroundRun run = Start({kPictureName}, settings);
  int status = 0;
  ASSERT_EQ(waitpid(run.pid, &status, WUNTRACED), run.pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the run did not stop after its commit: " << Errors();
  EXPECT_TRUE(FindWindow(server_->display(), kTitle)) << "no window";
  EXPECT_TRUE(SameResults(ReadRunFiles(directory_.path()), laterFiles_));
  server_->Kill();
  kill(run.pid, SIGCONT);

  EXPECT_EQ(WaitForEnd(run), kExitSuccess) << Errors();
  EXPECT_EQ(Output(), referenceOutput_);
  EXPECT_EQ(Errors(), "");
  EXPECT_TRUE(SameResults(ReadRunFiles(directory_.path()), laterFiles_));
  ExpectNoTemporaryFiles();
}

// Opens the named pipe for writing once the run reads it; -1 if it does not within the polls.
int OpenPipeForWriting(const std::string& path) {
  for (int32_t attempt = 0; attempt < kPollAttempts; ++attempt) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO: no reader
    if (fd >= 0) {
      fcntl(fd, F_SETFL, 0);
      return fd;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  return -1;
}

// The run waits for its picture from a named pipe with its window open; the display goes, and
// then the picture comes: the run fails with its report and keeps the earlier results.
TEST_F(DisplayLostTest, BeforeTheCommitTheRunFailsWithAReport) {
  const std::string pipePath = directory_ / kPictureName;
  ASSERT_EQ(unlink(pipePath.c_str()), 0);
  ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
  const BackgroundRun run = Start({kPictureName}, OnDisplay());
  ASSERT_TRUE(WaitForWindow(server_->display(), kTitle)) << "no window: " << Errors();
  server_->Kill();
  // A run that dies while it reads must fail the test, not end it.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  const int fd = OpenPipeForWriting(pipePath);
  EXPECT_GE(fd, 0) << "the run does not read its picture";
  if (fd >= 0) {
    EXPECT_EQ(write(fd, laterPicture_.data(), laterPicture_.size()),
              static_cast<ssize_t>(laterPicture_.size()));
    close(fd);
  }
  sigaction(SIGPIPE, &saved, nullptr);

  EXPECT_EQ(WaitForEnd(run), kExitFailure) << Errors();
  const std::vector<std::string> lines = Lines(Output());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kReportLine) << Output();
  EXPECT_EQ(Errors(), "pcebg: " + server_->display() + ": Display lost\n");
  EXPECT_TRUE(SameResults(ReadRunFiles(directory_.path()), earlierFiles_));
  ExpectNoTemporaryFiles();
}

TEST_F(DisplayLostTest, WhileShowShowsTheResultsTheRunSucceeds) {
  const BackgroundRun run = Start({"--show", kPictureName}, OnDisplay());
  ASSERT_TRUE(WaitForWindow(server_->display(), kShowTitle)) << "no window: " << Errors();
  server_->Kill();

  EXPECT_EQ(WaitForEnd(run), kExitSuccess) << Errors();
  EXPECT_EQ(Output(), referenceOutput_);
  EXPECT_EQ(Errors(), kShowLostLine);
  EXPECT_TRUE(SameResults(ReadRunFiles(directory_.path()), laterFiles_));
  ExpectNoTemporaryFiles();
}

// The display killed at moments spread over the making of the window and the run: the run never
// dies of a signal, and its status tells its results: new ones, or the earlier ones with the
// report.
TEST_F(DisplayLostTest, AtAnyMomentTheStatusTellsTheResults) {
  constexpr int32_t kRuns = 20;
  constexpr int32_t kLatestKillMs = 60;
  const RunFiles earlierFiles = earlierFiles_;
  for (int32_t i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("display killed after " + std::to_string(i * kLatestKillMs / kRuns) + " ms");
    std::string whyNot;
    if (i > 0) server_ = XvfbServer::Start(&whyNot);
    ASSERT_TRUE(server_) << whyNot;
    WriteFileBytes(directory_ / kPictureName, earlierPicture_);
    ASSERT_EQ(RunPcebg({kPictureName}, At(directory_.path())).status, kExitSuccess);
    WriteFileBytes(directory_ / kPictureName, laterPicture_);
    const BackgroundRun run = Start({kPictureName}, OnDisplay());
    std::this_thread::sleep_for(std::chrono::milliseconds(i * kLatestKillMs / kRuns));
    server_->Kill();
    const int status = WaitForEnd(run);
    const RunFiles files = ReadRunFiles(directory_.path());
    if (status == kExitSuccess) {
      EXPECT_TRUE(SameResults(files, laterFiles_));
      EXPECT_EQ(Output(), referenceOutput_);
      EXPECT_EQ(Errors(), "");
    } else {
      EXPECT_EQ(status, kExitFailure);
      EXPECT_TRUE(SameResults(files, earlierFiles));
      const std::vector<std::string> lines = Lines(Output());
      EXPECT_TRUE(!lines.empty() && lines.back() == kReportLine) << Output();
      EXPECT_EQ(Errors(), "pcebg: " + server_->display() + ": Display lost\n");
    }
    ExpectNoTemporaryFiles();
  }
}

}  // namespace
}  // namespace pcebg::test
