// The run driver: the output directory and its run lock, the recovery of an interrupted commit,
// the picture checked, the passes on the disk, the results put in place, and the end of every
// run.
#include "run/run_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "preview/preview_screen.h"
#include "quality/indexed_reduction.h"
#include "readers/picture_file.h"
#include "results/binary_file.h"
#include "results/commit_record.h"
#include "results/header_file.h"
#include "results/output_path.h"
#include "results/result_picture.h"
#include "results/result_render.h"
#include "results/result_set.h"
#include "run/console.h"
#include "run/interrupts.h"
#include "run/shared_run.h"
#include "run/sprite_run.h"

namespace pcebg {
namespace {

// A library that ends the process on its own (Xlib does on a lost window or display) must not
// leave temporary result files behind; after a finished run there is nothing left to remove.
// The exit handler reaches the run that is under way, and its results, through these pointers.
Run* runAtExit = nullptr;
ResultSet* resultsAtExit = nullptr;

void RemoveTemporaryResultsAtExit() {
  if (runAtExit != nullptr) runAtExit->files.Abandon();
  if (resultsAtExit != nullptr) resultsAtExit->Abort();
}

// The output directory and the run lock, held from the start of step 3 to the end of the run, and
// the run's results.
struct RunDirectory {
  int fd = -1;
  int lockFd = -1;  // a lock on "9bit.tmp", where the directory itself cannot be locked
  std::unique_ptr<ResultSet> results;

  // The run's results, in the directory open as directoryFd (-1: none, only the PNG of
  // --reverse); the run's files create theirs in it.
  void MakeResults(Run& run, int directoryFd, const std::string& path) {
    results = std::make_unique<ResultSet>(directoryFd, path);
    resultsAtExit = results.get();
    run.files.UseResults(results.get());
  }
  ~RunDirectory() {
    resultsAtExit = nullptr;
    results.reset();  // what was not committed is dropped, while the directory is open
    if (lockFd >= 0) close(lockFd);
    if (fd >= 0) close(fd);
  }
};

// Opens the output directory; every file of the run is opened through it, and its results are
// made in it.
RunFailure OpenOutputDirectory(Run& run, const std::string& directory, RunDirectory& place) {
  const char* path = directory.empty() ? "." : directory.c_str();
  place.fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that may be written but not listed can still hold the run's files.
  if (place.fd < 0 && errno == EACCES) place.fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (place.fd < 0) return FileFailure(errno, 0, path);
  run.files.SetDirectory(place.fd, directory);
  place.MakeResults(run, place.fd, directory);
  return {};
}

// The run's three results, in the order of the commit, each reported by its number, under the
// names that the layout stores them by.
void NameResults(ResultSet& results, const ResultLayout& layout) {
  results.AddName(kPaletteFileName, kResultPaletteFile);
  results.AddName(StoredName(kTileSetFileName, layout.compression), kResultTileSetFile);
  results.AddName(StoredName(kMapFileName, layout.compression), kResultMapFile);
}

// Two runs in one directory would share its files: the lock on the directory itself, held for
// the whole run, makes the second one stop before it reads or writes anything there. Where the
// directory cannot be locked (NFS, a directory that cannot be listed), the lock is on "9bit.tmp".
RunFailure TakeRunLock(const std::string& directory, RunDirectory& place) {
  if (flock(place.fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return FileFailure(errno, 0, directory.empty() ? "." : directory);
  const std::string path = InDirectory(directory, kColourCodeFileName);
  place.lockFd =
      openat(place.fd, kColourCodeFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (place.lockFd < 0) return FileFailure(errno, kColourCodeSlot, path);
  if (flock(place.lockFd, LOCK_EX | LOCK_NB) != 0) return FileFailure(errno, kColourCodeSlot, path);
  return {};
}

// A picture that is itself one of the run's own files in the directory (the record, one on its
// way in, a temporary name) is refused: the recovery would take it for the run's.
RunFailure CheckNotRunOwnFile(const RunDirectory& place, const std::string& picturePath) {
  struct stat picture {};
  if (!picturePath.empty() && stat(picturePath.c_str(), &picture) == 0) {
    for (const char* name : {kCommitRecordName, kNewRecordName}) {
      struct stat info {};
      if (fstatat(place.fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          info.st_dev == picture.st_dev && info.st_ino == picture.st_ino) {
        return BadPicture(Failure::kPictureIsOutput);
      }
    }
    const size_t slash = picturePath.rfind('/');
    const std::string name =
        slash == std::string::npos ? picturePath : picturePath.substr(slash + 1);
    const std::string where = slash == std::string::npos ? "." : picturePath.substr(0, slash + 1);
    struct stat directory {};
    struct stat output {};
    if (IsRunOwnName(name) && stat(where.c_str(), &directory) == 0 &&
        fstat(place.fd, &output) == 0 && directory.st_dev == output.st_dev &&
        directory.st_ino == output.st_ino) {
      return BadPicture(Failure::kPictureIsOutput);
    }
  }
  return {};
}

// A commit that an earlier run in the directory did not end is finished or undone first, once
// the picture is known to be none of the run's own files.
RunFailure Recover(const RunDirectory& place, const std::string& picturePath = "") {
  if (RunFailure f = CheckNotRunOwnFile(place, picturePath)) return f;
  return place.results->Recover();
}

// --reverse reads the three results as a finished run leaves them. It takes the run lock while
// it reads: a run that holds it is writing them, and --reverse stops with "Permission denied"
// as a second run would (and a run that starts meanwhile stops so). A commit that a killed run
// left is finished or undone first, as the next run would. A directory that cannot be opened
// or locked is left to the reading and its messages.
RunFailure RenderLocked(Run& run, const RunOptions& options, RunDirectory& place) {
  const std::string& directory = options.reverseDirectory;
  const char* path = directory.empty() ? "." : directory.c_str();
  place.fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (place.fd >= 0) {
    if (flock(place.fd, LOCK_EX | LOCK_NB) == 0) {
      run.files.SetDirectory(place.fd, directory);
      place.MakeResults(run, place.fd, directory);  // its only result is the PNG
      if (RunFailure f = Recover(place)) return AtStep(f, kStepReverse);
    } else if (errno == EWOULDBLOCK) {
      return AtStep(FileFailure(errno, 0, path), kStepReverse);
    }
  }
  if (place.results == nullptr) place.MakeResults(run, -1, "");
  if (options.sprites.Given()) return RenderSpriteDirectory(options, *place.results);
  return RenderResultDirectory(directory, PicturePathOf(options.commandTail), options.layout,
                               *place.results);
}

// The run's five names looked at before anything is created: a picture that is itself one of
// them (also through a hard link) would be destroyed by its own run. A symbolic link there is
// replaced, not followed, so what it names is safe. (What stands at the result names goes into
// the commit record: ResultSet::LookAtNames.)
RunFailure LookAtRunFiles(const Picture& picture, int directoryFd) {
  if (!picture.hasIdentity) return {};
  const std::string compressed[] = {StoredName(kTileSetFileName, Compression::kZx0),
                                    StoredName(kMapFileName, Compression::kZx0)};
  for (const char* name :
       {kColourCodeFileName, kPaletteFileName, kRawTileFileName, kTileSetFileName, kMapFileName,
        compressed[0].c_str(), compressed[1].c_str()}) {
    if (IsThePictureIn(directoryFd, name, picture)) return BadPicture(Failure::kPictureIsOutput);
  }
  return {};
}

// Step 3 on: the directory, its lock and recovery, the picture (LoadPicture's work, which also
// makes the layout), the passes.
template <typename Load>
RunFailure RunInDirectory(Run& run, const std::string& directory, const ReductionOptions& reduction,
                          Picture& picture, const ResultLayout& layout, RunDirectory& place,
                          Load load, const std::string& picturePath = "") {
  if (RunFailure f = OpenOutputDirectory(run, directory, place)) return f;
  if (RunFailure f = TakeRunLock(directory, place)) return f;
  if (RunFailure f = Recover(place, picturePath)) return f;
  if (RunFailure f = load()) return f;
  return RunPasses(run, picture, reduction, layout);  // steps 3 to 9
}

RunFailure Interrupted(int signal) { return AtStep(Interruption(signal), kStepEndRun); }

// Puts the results in place unless an interrupt has come. The console lines go out first: a run
// whose lines are lost has failed, and its results stay as they were. The interrupts are held
// back from the last look at them to the end of the commit, so that one arriving while the
// results are stored leaves the earlier results, and one arriving during the commit waits until
// it is done.
RunFailure CommitUnlessInterrupted(Run& run, ResultSet& results) {
  if (!run.console.Flush()) {
    RunFailure failure = Fail(Failure::kConsoleWriteFailed);
    failure.systemError = run.console.WriteError();
    failure.path = "standard output";
    return AtStep(failure, kStepEndRun);
  }
  // So has a run whose preview window lost its display; once the results are in, a lost display
  // only takes the window.
  if (const char* display = PreviewLostDisplay()) {
    RunFailure failure = Fail(Failure::kDisplayLost);
    failure.path = display;
    return AtStep(failure, kStepEndRun);
  }
  const InterruptHold hold;
  int signal = PendingInterrupt();
  if (signal == 0) signal = hold.HeldInterrupt();
  if (signal != 0) return Interrupted(signal);
  return AtStep(results.Commit(), kStepEndRun);
}

// The end of every run: the results of a failed run dropped, the report and the key prompt after a
// failure, the preview closed, and the exit status. An interrupt ends the run as an interrupt,
// with no report, whatever else failed meanwhile.
int EndRun(Run& run, RunFailure failure, ResultSet* results) {
  if (PendingInterrupt() != 0 && failure.failure != Failure::kInterrupted) {
    failure = Interrupted(PendingInterrupt());
  }
  if (failure) {
    // What was written to the working files stays in them; result files are dropped.
    (void)run.files.CloseAll();
    if (results != nullptr) results->Abort();
    if (HasFailureReport(failure.failure)) run.console.PrintFailureReport(failure);
    if (failure.failure != Failure::kInterrupted) run.console.PrintErrorLine(failure);
    if (HasFailureReport(failure.failure)) run.console.WaitForKey(InterruptSeen());
  }
  run.console.Flush();
  ClosePreview();
  RaisePendingInterrupt();
  return failure ? kExitFailure : kExitSuccess;
}

RunFailure Named(RunFailure failure, const std::string& path) {
  if (failure && failure.path.empty()) failure.path = path;
  return failure;
}

// A run that could not get the memory it needs stops like any other failure.
RunFailure OutOfMemory(int32_t step) {
  RunFailure failure = Fail(Failure::kOutOfMemory);
  failure.systemError = ENOMEM;
  return AtStep(failure, step);
}

// Steps 1 to 9 short of the commit, and the PNG of --render.
RunFailure RunAndRender(Run& run, const RunOptions& options, Picture& picture, ResultLayout& layout,
                        RunDirectory& place) {
  const std::string& directory = options.outputDirectory;
  const std::string& render = options.renderPath;
  if (!options.sprites.Given() && !options.shared) SetUpPreview();  // step 1
  const std::string path = PicturePathOf(options.commandTail);      // step 2
  if (path.empty()) return AtStep(Fail(Failure::kBadFileNameOrNumber), kStepTakePath);
  if (options.shared) {  // the same directory, lock and recovery; no passes
    RunFailure f = OpenOutputDirectory(run, directory, place);
    if (!f) f = TakeRunLock(directory, place);
    for (size_t i = 0; i < options.tail.size() && !f; ++i) {
      f = Named(CheckNotRunOwnFile(place, options.tail[i]), options.tail[i]);
    }
    if (!f) f = Recover(place);
    if (!f) f = ConvertSharedPictures(options, place.fd, run.console, *place.results);
    return AtStep(f, kStepOpenStage1);
  }
  if (options.sprites.Given()) {  // the same directory, lock and recovery; no passes
    RunFailure f = OpenOutputDirectory(run, directory, place);
    if (!f) f = TakeRunLock(directory, place);
    if (!f) f = Recover(place, path);
    if (!f) f = ConvertSpriteSheet(options, path, place.fd, picture, run.console, *place.results);
    if (f && f.path.empty()) f.path = path;
    return AtStep(f, kStepOpenStage1);
  }
  RunFailure failure = RunInDirectory(
      run, directory, {options.reduction, options.colourZero, options.maxTiles}, picture, layout,
      place,
      [&] {
        // A default run reads the rows of a 24-bit BMP as its pixel pass goes, a quality run as
        // each of its stages goes; --show keeps the picture to show it, and so does --max-tiles,
        // whose choice of tiles looks at the cells over and over.
        const bool stream = options.reduction != Reduction::kIndexed && !options.show &&
                            !(options.maxTiles && options.reduction != Reduction::kDefault);
        RunFailure f = LoadPicture(path, picture, SizeRuleOf(options.reduction), stream);
        if (!f) f = CheckPictureAndLayout(picture, options.reduction, options.layout, layout);
        if (!f) NameResults(*place.results, layout);
        if (!f) f = LookAtRunFiles(picture, place.fd);
        if (!f && !render.empty()) {
          f = CheckRenderTarget(render, directory, picture, *place.results);
        }
        if (!f && !options.headerPath.empty()) {
          f = CheckHeaderTarget(options.headerPath, directory, picture, render, *place.results);
        }
        if (!f) f = place.results->LookAtNames();
        return f;
      },
      path);
  if (!failure && !render.empty()) {
    failure = AtStep(RenderPendingResults(directory, render, layout, *place.results), kStepEndRun);
  }
  if (!failure && !options.headerPath.empty()) {
    HeaderCounts counts;
    counts.tiles = run.tiles;
    counts.colourZero = MakeHardwareColour(run.state.backgroundColour);
    counts.layout = layout;
    failure =
        AtStep(StoreHeader(options.headerPath, directory, counts, *place.results), kStepEndRun);
  }
  if (failure && failure.path.empty()) failure.path = path;  // the picture's own fault, or "cry"
  return AtStep(failure, kStepOpenStage1);
}

}  // namespace

RunResult RunConversion(const RunOptions& options) {
  RunResult result;
  InstallSignalHandlers();
  std::atexit(RemoveTemporaryResultsAtExit);
  Run run;
  runAtExit = &run;
  RunDirectory place;  // let go when the run has ended, its results put in place or dropped
  RunFailure failure;
  try {
    if (options.reverse) {
      failure = RenderLocked(run, options, place);
    } else {
      failure = RunAndRender(run, options, result.picture, result.layout, place);
    }
    if (!failure && place.results != nullptr) {
      failure = CommitUnlessInterrupted(run, *place.results);
    }
  } catch (const std::bad_alloc&) {
    failure = OutOfMemory(run.step);
  }
  result.status = EndRun(run, failure, place.results.get());
  runAtExit = nullptr;
  return result;
}

RunFailure ConvertOnDisk(const uint8_t* bytes, size_t size, Reduction reduction,
                         const std::string& directory, const LayoutOptions& options,
                         std::string& console) {
  Picture picture;
  Run run;
  RunDirectory place;
  ResultLayout layout;
  RunFailure failure = RunInDirectory(
      run, directory, {reduction, std::nullopt, std::nullopt}, picture, layout, place, [&] {
        RunFailure f = LoadPictureFromBytes(bytes, size, picture, SizeRuleOf(reduction));
        if (!f) f = CheckPictureAndLayout(picture, reduction, options, layout);
        if (!f) NameResults(*place.results, layout);
        if (!f) f = place.results->LookAtNames();
        return f;
      });
  if (!failure) {
    const InterruptHold hold;
    failure = place.results->Commit();
  }
  if (failure) {
    run.files.Abandon();
    if (place.results != nullptr) place.results->Abort();
  }
  console = run.console.TakeText();
  return AtStep(failure, kStepOpenStage1);
}

int RecoverDirectory(const std::string& directory) {
  InstallSignalHandlers();
  Run run;
  RunDirectory place;
  RunFailure failure = OpenOutputDirectory(run, directory, place);
  if (!failure) failure = TakeRunLock(directory, place);
  if (!failure) failure = Recover(place);
  return EndRun(run, AtStep(failure, kStepOpenStage1), place.results.get());
}

}  // namespace pcebg
