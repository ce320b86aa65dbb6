// The run driver: the picture and the output directory checked, the run lock, the passes on the
// disk, the results put in place, and the end of every run.
#include "run_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "../preview/preview_screen.h"
#include "binary_file.h"
#include "console.h"
#include "indexed_reduction.h"
#include "interrupts.h"
#include "picture_file.h"
#include "result_render.h"

namespace pcebg {
namespace {

// A library that ends the process on its own (Xlib does on a lost window or display) must not
// leave temporary result files behind; after a finished run there is nothing left to remove.
void RemoveTemporaryResultsAtExit() {
  AbandonFiles();
  DiscardResults();
}

RunFailure CheckOutputDirectory(const std::string& directory) {
  if (directory.empty()) return {};
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0) return FileFailure(errno, 0, directory);
  if (!S_ISDIR(info.st_mode)) return FileFailure(ENOTDIR, 0, directory);
  return {};
}

// A picture that is itself one of the run's five files would be destroyed by its own run.
RunFailure CheckPictureIsNoOutput(const Picture& picture, const std::string& directory) {
  if (!picture.hasIdentity) return {};
  for (const char* name :
       {kColourCodeFileName, kPaletteFileName, kRawTileFileName, kTileSetFileName, kMapFileName}) {
    struct stat info {};
    if (stat(InDirectory(directory, name).c_str(), &info) == 0 &&
        static_cast<uint64_t>(info.st_dev) == picture.device &&
        static_cast<uint64_t>(info.st_ino) == picture.inode) {
      return BadPicture(Failure::kPictureIsOutput);
    }
  }
  return {};
}

// Two runs in one directory would share the working files: the lock on "9bit.tmp", held for the
// whole run, makes the second one stop before it writes anything.
RunFailure TakeRunLock(const std::string& directory, int& lockFd) {
  const std::string path = InDirectory(directory, kColourCodeFileName);
  lockFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lockFd < 0) return FileFailure(errno, kColourCodeSlot, path);
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) return FileFailure(errno, kColourCodeSlot, path);
  return {};
}

// Puts the results in place unless an interrupt has come. The interrupts are held back from the
// last look at them to the end of the renames, so that one arriving while the results are stored
// leaves the earlier results, and one arriving during the renames waits until all are done.
RunFailure CommitUnlessInterrupted() {
  const InterruptHold hold;
  int signal = PendingInterrupt();
  if (signal == 0) signal = hold.HeldInterrupt();
  if (signal != 0) return AtStep(Fail(Failure::kInterrupted, signal), kStepEndRun);
  return AtStep(CommitResults(), kStepEndRun);
}

// The end of every run: results put in place or dropped, the report and the key prompt after a
// failure, the preview closed, and the exit status.
int EndRun(RunFailure failure, int lockFd) {
  if (!failure) failure = CommitUnlessInterrupted();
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
  if (lockFd >= 0) close(lockFd);
  FlushConsole();
  ClosePreview();
  RaisePendingInterrupt();
  return failure ? kExitFailure : kExitSuccess;
}

// The run's tables exist once, with fixed sizes.
Picture& ThePicture() {
  static Picture picture;
  return picture;
}

}  // namespace

const Picture& RunPicture() { return ThePicture(); }

int RunConversion(const RunOptions& options) {
  Picture& picture = ThePicture();
  int lockFd = -1;
  InstallSignalHandlers();
  std::atexit(RemoveTemporaryResultsAtExit);
  if (options.reverse) {
    const std::string png = PicturePathOf(options.commandTail);
    return EndRun(RenderResultDirectory(options.reverseDirectory, png), lockFd);
  }
  const std::string& directory = options.outputDirectory;
  const std::string& render = options.renderPath;

  SetUpPreview();                                               // step 1
  const std::string path = PicturePathOf(options.commandTail);  // step 2
  if (path.empty()) {
    return EndRun(AtStep(Fail(Failure::kBadFileNameOrNumber), kStepTakePath), lockFd);
  }
  RunFailure failure = CheckOutputDirectory(directory);  // step 3
  if (!failure) failure = LoadPicture(path, picture);
  if (!failure) failure = CheckPictureForReduction(picture, options.reduction);
  if (!failure) failure = CheckPictureIsNoOutput(picture, directory);
  if (!failure && !render.empty()) failure = CheckRenderTarget(render, directory, picture);
  if (!failure) failure = TakeRunLock(directory, lockFd);
  if (!failure) failure = RunPasses(picture, options.reduction, directory);  // steps 3 to 9
  if (!failure && !render.empty()) {
    failure = AtStep(RenderPendingResults(directory, render), kStepEndRun);
  }
  if (failure && failure.path.empty()) failure.path = path;  // the picture's own fault, or "cry"
  return EndRun(AtStep(failure, kStepOpenStage1), lockFd);
}

}  // namespace pcebg
