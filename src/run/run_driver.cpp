// The run driver: the output directory and its run lock, the recovery of an interrupted commit,
// the picture checked, the passes on the disk, the results put in place, and the end of every
// run.
#include "run/run_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string_view>

#include "preview/preview_screen.h"
#include "quality/indexed_reduction.h"
#include "readers/picture_file.h"
#include "results/binary_file.h"
#include "results/result_commit.h"
#include "results/result_render.h"
#include "run/console.h"
#include "run/interrupts.h"

namespace pcebg {
namespace {

// The output directory and the run lock, held from the start of step 3 to the end of the run.
struct RunDirectory {
  int fd = -1;
  int lockFd = -1;  // a lock on "9bit.tmp", where the directory itself cannot be locked
  ~RunDirectory() {
    if (lockFd >= 0) close(lockFd);
    if (fd >= 0) close(fd);
    SetRunDirectory(-1, "");
  }
};

// A library that ends the process on its own (Xlib does on a lost window or display) must not
// leave temporary result files behind; after a finished run there is nothing left to remove.
void RemoveTemporaryResultsAtExit() {
  AbandonFiles();
  DiscardResults();
}

// Opens the output directory; every file of the run is opened through it.
RunFailure OpenOutputDirectory(const std::string& directory, RunDirectory& run) {
  const char* path = directory.empty() ? "." : directory.c_str();
  run.fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that may be written but not listed can still hold the run's files.
  if (run.fd < 0 && errno == EACCES) run.fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (run.fd < 0) return FileFailure(errno, 0, path);
  SetRunDirectory(run.fd, directory);
  return {};
}

// Two runs in one directory would share its files: the lock on the directory itself, held for
// the whole run, makes the second one stop before it reads or writes anything there. Where the
// directory cannot be locked (NFS, a directory that cannot be listed), the lock is on "9bit.tmp".
RunFailure TakeRunLock(const std::string& directory, RunDirectory& run) {
  if (flock(run.fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return FileFailure(errno, 0, directory.empty() ? "." : directory);
  const std::string path = InRunDirectory(kColourCodeFileName);
  run.lockFd = openat(run.fd, kColourCodeFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (run.lockFd < 0) return FileFailure(errno, kColourCodeSlot, path);
  if (flock(run.lockFd, LOCK_EX | LOCK_NB) != 0) return FileFailure(errno, kColourCodeSlot, path);
  return {};
}

// A commit that an earlier run in the directory did not end is finished or undone first.
RunFailure Recover() { return RecoverCommit(kResultFileNames); }

// --reverse reads the three results as a finished run leaves them. It takes the run lock while
// it reads: a run that holds it is writing them, and --reverse stops with "Permission denied"
// as a second run would (and a run that starts meanwhile stops so). A commit that a killed run
// left is finished or undone first, as the next run would. A directory that cannot be opened
// or locked is left to the reading and its messages.
RunFailure RenderLocked(const RunOptions& options, RunDirectory& run) {
  const std::string& directory = options.reverseDirectory;
  const char* path = directory.empty() ? "." : directory.c_str();
  run.fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run.fd >= 0) {
    if (flock(run.fd, LOCK_EX | LOCK_NB) == 0) {
      SetRunDirectory(run.fd, directory);
      if (RunFailure f = Recover()) return AtStep(f, kStepReverse);
    } else if (errno == EWOULDBLOCK) {
      return AtStep(FileFailure(errno, 0, path), kStepReverse);
    }
  }
  return RenderResultDirectory(directory, PicturePathOf(options.commandTail), options.layout);
}

// The run's five names looked at before anything is created: a picture that is itself one of
// them (also through a hard link) would be destroyed by its own run, and the files at the result
// names go into the commit record. A symbolic link there is replaced, not followed, so what it
// names is safe.
RunFailure LookAtRunFiles(const Picture* picture, int directoryFd) {
  std::array<uint64_t, kResultFileNames.size()> earlier{};
  for (const char* name :
       {kColourCodeFileName, kPaletteFileName, kRawTileFileName, kTileSetFileName, kMapFileName}) {
    struct stat info {};
    if (fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (picture != nullptr && picture->hasIdentity &&
        static_cast<uint64_t>(info.st_dev) == picture->device &&
        static_cast<uint64_t>(info.st_ino) == picture->inode) {
      return BadPicture(Failure::kPictureIsOutput);
    }
    for (size_t i = 0; i < kResultFileNames.size(); ++i) {
      if (std::string_view(name) == kResultFileNames[i]) earlier[i] = info.st_ino;
    }
  }
  NoteEarlierResults(earlier);
  return {};
}

// Step 3 on: the directory, its lock and recovery, the picture (LoadPicture's work, which also
// makes the layout), the passes.
template <typename Load>
RunFailure RunInDirectory(const std::string& directory, Reduction reduction, Picture& picture,
                          const ResultLayout& layout, RunDirectory& run, Load load) {
  if (RunFailure f = OpenOutputDirectory(directory, run)) return f;
  if (RunFailure f = TakeRunLock(directory, run)) return f;
  if (RunFailure f = Recover()) return f;
  if (RunFailure f = load()) return f;
  return RunPasses(picture, reduction, layout);  // steps 3 to 9
}

RunFailure Interrupted(int signal) {
  return AtStep(Fail(Failure::kInterrupted, signal), kStepEndRun);
}

// Puts the results in place unless an interrupt has come. The console lines go out first: a run
// whose lines are lost has failed, and its results stay as they were. The interrupts are held
// back from the last look at them to the end of the commit, so that one arriving while the
// results are stored leaves the earlier results, and one arriving during the commit waits until
// it is done.
RunFailure CommitUnlessInterrupted() {
  if (!FlushConsole()) {
    RunFailure failure = Fail(Failure::kConsoleWriteFailed);
    failure.systemError = ConsoleWriteError();
    failure.path = "standard output";
    return AtStep(failure, kStepEndRun);
  }
  const InterruptHold hold;
  int signal = PendingInterrupt();
  if (signal == 0) signal = hold.HeldInterrupt();
  if (signal != 0) return Interrupted(signal);
  return AtStep(CommitResults(), kStepEndRun);
}

// The end of every run: the results of a failed run dropped, the report and the key prompt after a
// failure, the preview closed, and the exit status. An interrupt ends the run as an interrupt,
// with no report, whatever else failed meanwhile.
int EndRun(RunFailure failure) {
  if (PendingInterrupt() != 0 && failure.failure != Failure::kInterrupted) {
    failure = Interrupted(PendingInterrupt());
  }
  if (failure) {
    // What was written to the working files stays in them; result files are dropped.
    for (int32_t slot = 1; slot <= kFileSlots; ++slot) {
      (void)CloseBinaryFile(static_cast<FileSlot>(slot));
    }
    DiscardResults();
    if (HasFailureReport(failure.failure)) PrintFailureReport(failure);
    if (failure.failure != Failure::kInterrupted) PrintErrorLine(failure);
    if (HasFailureReport(failure.failure)) WaitForKey(InterruptSeen());
  }
  FlushConsole();
  ClosePreview();
  RaisePendingInterrupt();
  return failure ? kExitFailure : kExitSuccess;
}

// A run that could not get the memory it needs stops like any other failure.
RunFailure OutOfMemory() {
  RunFailure failure = Fail(Failure::kOutOfMemory);
  failure.systemError = ENOMEM;
  return AtStep(failure, StepInProgress());
}

// Steps 1 to 9 short of the commit, and the PNG of --render.
RunFailure RunAndRender(const RunOptions& options, Picture& picture, ResultLayout& layout,
                        RunDirectory& run) {
  const std::string& directory = options.outputDirectory;
  const std::string& render = options.renderPath;
  SetUpPreview();                                               // step 1
  const std::string path = PicturePathOf(options.commandTail);  // step 2
  if (path.empty()) return AtStep(Fail(Failure::kBadFileNameOrNumber), kStepTakePath);
  RunFailure failure = RunInDirectory(directory, options.reduction, picture, layout, run, [&] {
    // A default run reads the rows of a 24-bit BMP as its pixel pass goes; --show keeps the
    // picture to show it.
    const bool stream = options.reduction == Reduction::kDefault && !options.show;
    picture.sizeRule = SizeRuleOf(options.reduction);
    RunFailure f = LoadPicture(path, picture, stream);
    if (!f) f = CheckPictureAndLayout(picture, options.reduction, options.layout, layout);
    if (!f) f = LookAtRunFiles(&picture, run.fd);
    if (!f && !render.empty()) f = CheckRenderTarget(render, directory, picture);
    return f;
  });
  if (!failure && !render.empty()) {
    failure = AtStep(RenderPendingResults(directory, render, layout), kStepEndRun);
  }
  if (failure && failure.path.empty()) failure.path = path;  // the picture's own fault, or "cry"
  return AtStep(failure, kStepOpenStage1);
}

// The run's tables exist once, with fixed sizes.
Picture& ThePicture() {
  static Picture picture;
  return picture;
}

ResultLayout& TheLayout() {
  static ResultLayout layout;
  return layout;
}

}  // namespace

const Picture& RunPicture() { return ThePicture(); }

const ResultLayout& RunLayout() { return TheLayout(); }

int RunConversion(const RunOptions& options) {
  Picture& picture = ThePicture();
  InstallSignalHandlers();
  std::atexit(RemoveTemporaryResultsAtExit);
  RunDirectory run;  // let go when the run has ended, its results put in place or dropped
  RunFailure failure;
  try {
    if (options.reverse) {
      failure = RenderLocked(options, run);
    } else {
      failure = RunAndRender(options, picture, TheLayout(), run);
    }
    if (!failure) failure = CommitUnlessInterrupted();
  } catch (const std::bad_alloc&) {
    failure = OutOfMemory();
  }
  return EndRun(failure);
}

RunFailure ConvertOnDisk(const uint8_t* bytes, size_t size, Reduction reduction,
                         const std::string& directory, const LayoutOptions& options) {
  static Picture picture;
  StartRunStateAfresh();
  RunDirectory run;
  ResultLayout layout;
  RunFailure failure = RunInDirectory(directory, reduction, picture, layout, run, [&] {
    picture.sizeRule = SizeRuleOf(reduction);
    RunFailure f = LoadPictureFromBytes(bytes, size, picture);
    if (!f) f = CheckPictureAndLayout(picture, reduction, options, layout);
    if (!f) f = LookAtRunFiles(nullptr, run.fd);
    return f;
  });
  if (!failure) {
    const InterruptHold hold;
    failure = CommitResults();
  }
  if (failure) {
    AbandonFiles();
    DiscardResults();
  }
  return AtStep(failure, kStepOpenStage1);
}

int RecoverDirectory(const std::string& directory) {
  InstallSignalHandlers();
  RunDirectory run;
  RunFailure failure = OpenOutputDirectory(directory, run);
  if (!failure) failure = TakeRunLock(directory, run);
  if (!failure) failure = Recover();
  return EndRun(AtStep(failure, kStepOpenStage1));
}

}  // namespace pcebg
