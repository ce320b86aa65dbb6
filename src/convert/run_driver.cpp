// The run driver: command line, the nine steps of a run, file slots by stage, the end of a run.
#include "run_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "../preview/preview_screen.h"
#include "binary_file.h"
#include "console.h"
#include "picture_file.h"
#include "pixel_pass.h"
#include "quality_reduction.h"
#include "region_encoder.h"
#include "tile_set_map.h"

#ifndef PCEBG_VERSION
#define PCEBG_VERSION "0.0.0"
#endif

namespace pcebg {
namespace {

// The run's steps, as the failure report's code place names them.
enum RunStep : int32_t {
  kStepSetUpPreview = 1,
  kStepTakePath = 2,
  kStepOpenStage1 = 3,
  kStepPixelPass = 4,
  kStepRegionPass = 5,
  kStepCloseStage1 = 6,
  kStepOpenStage2 = 7,
  kStepTileSetAndMap = 8,
  kStepEndRun = 9,
};

volatile sig_atomic_t interruptSignal = 0;
volatile int interruptSeen = 0;  // the same, as the key prompt watches it

void OnInterrupt(int signal) {
  interruptSignal = signal;
  interruptSeen = 1;
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a wait for a key wakes up
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // A write over a file size limit fails with EFBIG ("Disk full") instead of killing the run, and
  // a closed standard output only loses the console lines.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

// A library that ends the process on its own (Xlib does on a lost window or display) must not
// leave temporary result files behind; after a finished run there is nothing left to remove.
void RemoveTemporaryResultsAtExit() {
  AbandonFiles();
  DiscardResults();
}

RunFailure AtStep(RunFailure failure, int32_t step) {
  if (failure && failure.step == 0) failure.step = step;
  return failure;
}

RunFailure Fail(Failure kind, int32_t step, int32_t slot = 0) {
  RunFailure failure;
  failure.failure = kind;
  failure.step = step;
  failure.slot = slot;
  return failure;
}

// An interrupt that arrived since the last step ends the run like a failure.
RunFailure CheckInterrupt(int32_t step) {
  if (interruptSignal == 0) return {};
  return Fail(Failure::kInterrupted, step, interruptSignal);
}

std::string InDirectory(const std::string& directory, const char* name) {
  return directory.empty() ? std::string(name) : directory + "/" + name;
}

RunFailure CheckOutputDirectory(const std::string& directory) {
  if (directory.empty()) return {};
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0) {
    const Failure failure = errno == ENOENT ? Failure::kPathNotFound : FailureOfErrno(errno);
    return Fail(failure, kStepOpenStage1);
  }
  if (!S_ISDIR(info.st_mode)) return Fail(Failure::kPathNotFound, kStepOpenStage1);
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
      RunFailure failure = Fail(Failure::kBadPicture, kStepOpenStage1, kPictureSlot);
      failure.detail = "it is one of the output files";
      return failure;
    }
  }
  return {};
}

// Two runs in one directory would share the working files: the lock on "9bit.tmp", held for the
// whole run, makes the second one stop before it writes anything.
RunFailure TakeRunLock(const std::string& directory, int& lockFd) {
  lockFd =
      open(InDirectory(directory, kColourCodeFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lockFd < 0) return Fail(FailureOfErrno(errno), kStepOpenStage1, kColourCodeSlot);
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    const Failure failure =
        errno == EWOULDBLOCK ? Failure::kPermissionDenied : FailureOfErrno(errno);
    return Fail(failure, kStepOpenStage1, kColourCodeSlot);
  }
  return {};
}

RunFailure OpenStage1Files(const std::string& directory) {
  if (RunFailure f = OpenBinaryFile(kColourCodeSlot, InDirectory(directory, kColourCodeFileName),
                                    OpenMode::kWorking, kColourCodeFileBytes)) {
    return f;
  }
  if (RunFailure f = OpenBinaryFile(kPaletteSlot, InDirectory(directory, kPaletteFileName),
                                    OpenMode::kResult, kPaletteFileBytes)) {
    return f;
  }
  return OpenBinaryFile(kRawTileSlotStage1, InDirectory(directory, kRawTileFileName),
                        OpenMode::kWorking, kRawTileFileBytes);
}

RunFailure CloseAllFiles() {
  RunFailure first;
  for (int32_t slot = 1; slot <= kFileSlots; ++slot) {
    RunFailure failure = CloseBinaryFile(static_cast<FileSlot>(slot));
    if (failure && !first) first = failure;
  }
  return first;
}

RunFailure OpenStage2Files(const std::string& directory) {
  if (RunFailure f = OpenBinaryFile(kRawTileSlotStage2, InDirectory(directory, kRawTileFileName),
                                    OpenMode::kWorkingReload, kRawTileFileBytes)) {
    return f;
  }
  if (RunFailure f = OpenBinaryFile(kTileSetSlot, InDirectory(directory, kTileSetFileName),
                                    OpenMode::kResult, kRawTileFileBytes)) {
    return f;
  }
  return OpenBinaryFile(kMapSlot, InDirectory(directory, kMapFileName), OpenMode::kResult,
                        kMapFileBytes);
}

// Puts the results in place unless an interrupt has come. The interrupts are held back from the
// last look at them to the end of the renames, so that one arriving while the results are stored
// leaves the earlier results, and one arriving during the renames waits until all are done.
RunFailure CommitUnlessInterrupted() {
  sigset_t interrupts, previous, waiting;
  sigemptyset(&interrupts);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal);
  sigprocmask(SIG_BLOCK, &interrupts, &previous);
  RunFailure failure = CheckInterrupt(kStepEndRun);
  sigpending(&waiting);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (!failure && sigismember(&waiting, signal) == 1) {
      failure = Fail(Failure::kInterrupted, kStepEndRun, signal);
    }
  }
  if (!failure) failure = AtStep(CommitResults(), kStepEndRun);
  sigprocmask(SIG_SETMASK, &previous, nullptr);  // a held interrupt's handler runs here
  return failure;
}

// The end of every run: files stored or dropped, the report and the key prompt after a failure,
// the preview closed, and the exit status.
int EndRun(RunFailure failure, int lockFd) {
  if (!failure) failure = AtStep(CloseAllFiles(), kStepEndRun);
  if (!failure) failure = CommitUnlessInterrupted();
  if (failure) {
    // What was written to the working files stays in them; result files are dropped.
    (void)CloseAllFiles();
    DiscardResults();
    if (failure.failure != Failure::kCry && failure.failure != Failure::kInterrupted) {
      PrintFailureReport(failure);
      WaitForKey(interruptSeen);
    }
  }
  if (lockFd >= 0) close(lockFd);
  FlushConsole();
  ClosePreview();
  if (interruptSignal != 0) {
    const int signal = interruptSignal;
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  return failure ? kExitFailure : kExitSuccess;
}

}  // namespace

bool ParseCommandLine(int argc, const char* const* argv, RunOptions& options, std::string& error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (argument == "-h" || argument == "--help") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else if (argument == "--quality") {
      options.quality = true;
    } else if (argument == "--dither") {
      options.dither = true;
    } else if (argument == "-o" || argument == "--output-dir") {
      if (i + 1 >= argc) {
        error = "option " + argument + " needs a directory";
        return false;
      }
      options.outputDirectory = argv[++i];
    } else {
      break;
    }
  }
  for (; i < argc; ++i) {
    if (!options.commandTail.empty()) options.commandTail += ' ';
    options.commandTail += argv[i];
  }
  return true;
}

std::string PicturePathOf(const std::string& commandTail) {
  const size_t start = commandTail.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : commandTail.substr(start);
}

std::string UsageText() {
  return "Usage: pcebg [-o DIR] PICTURE\n"
         "Converts a 352 x 224 picture (24-bit BMP) into PC Engine background graphics:\n"
         "  bmp.pal  16 palettes of 16 colours (VCE colour table words)\n"
         "  bmp.set  the distinct 8 x 8 tiles (VDC 4-plane characters, 32 bytes each)\n"
         "  bmp.map  44 x 28 map words (palette in bits 12-15, character 256 + tile)\n"
         "and the working files 9bit.tmp and rawblks.tmp, in the current directory.\n"
         "\n"
         "Options:\n"
         "  -o, --output-dir DIR  write the five files into DIR\n"
         "      --quality         choose each Region's palette to look closest to the picture\n"
         "      --dither          as --quality, with an ordered dither between palette colours\n"
         "  -h, --help            show this text and exit\n"
         "      --version         show the version and exit\n"
         "      --                end of options\n"
         "\n"
         "Exit status: 0 on success, 1 when the run stops with a message, 2 on misuse.\n";
}

const char* VersionText() { return PCEBG_VERSION; }

int RunConversion(const RunOptions& options) {
  static RunState state;  // the run's tables exist once, with fixed sizes
  static Picture picture;
  int lockFd = -1;
  InstallSignalHandlers();
  std::atexit(RemoveTemporaryResultsAtExit);
  const std::string& directory = options.outputDirectory;

  SetUpPreview();                                               // step 1
  const std::string path = PicturePathOf(options.commandTail);  // step 2
  if (path.empty()) return EndRun(Fail(Failure::kBadFileNameOrNumber, kStepTakePath), lockFd);
  RunFailure failure = CheckOutputDirectory(directory);  // step 3
  if (!failure) failure = AtStep(LoadPicture(path, picture), kStepOpenStage1);
  if (!failure) failure = CheckPictureIsNoOutput(picture, directory);
  if (!failure) failure = TakeRunLock(directory, lockFd);
  if (!failure) failure = AtStep(OpenStage1Files(directory), kStepOpenStage1);
  if (failure) return EndRun(failure, lockFd);
  const bool quality = options.quality || options.dither;
  RunPixelPass(picture, state, !quality);  // step 4
  if ((failure = CheckInterrupt(kStepPixelPass))) return EndRun(failure, lockFd);
  failure = quality ? RunQualityRegionPass(picture, state, options.dither) : RunRegionPass(state);
  if ((failure = AtStep(failure, kStepRegionPass))) return EndRun(failure, lockFd);
  if (!failure) failure = AtStep(CloseAllFiles(), kStepCloseStage1);  // step 6
  if (!failure) failure = CheckInterrupt(kStepCloseStage1);
  if (!failure) failure = AtStep(OpenStage2Files(directory), kStepOpenStage2);  // step 7
  if (failure) return EndRun(failure, lockFd);
  RunTileSetAndMapPass();  // step 8
  if ((failure = CheckInterrupt(kStepTileSetAndMap))) return EndRun(failure, lockFd);
  return EndRun({}, lockFd);  // step 9
}

MemoryRun ConvertInMemory(const uint8_t* bytes, size_t size, Reduction reduction) {
  static RunState state;
  static Picture picture;
  MemoryRun run;
  SetUpPreview();
  run.failure = AtStep(LoadPictureFromBytes(bytes, size, picture), kStepOpenStage1);
  if (run.failure) return run;
  OpenMemoryFile(kColourCodeSlot, {});
  OpenMemoryFile(kPaletteSlot, {});
  OpenMemoryFile(kRawTileSlotStage1, {});
  RunPixelPass(picture, state, reduction == Reduction::kDefault);
  run.failure = AtStep(reduction == Reduction::kDefault
                           ? RunRegionPass(state)
                           : RunQualityRegionPass(picture, state, reduction == Reduction::kDither),
                       kStepRegionPass);
  run.colourCodes = std::move(FileInSlot(kColourCodeSlot).bytes);
  run.palette = std::move(FileInSlot(kPaletteSlot).bytes);
  run.rawTiles = std::move(FileInSlot(kRawTileSlotStage1).bytes);
  AbandonFiles();
  if (run.failure) return run;
  OpenMemoryFile(kRawTileSlotStage2, run.rawTiles);
  OpenMemoryFile(kTileSetSlot, {});
  OpenMemoryFile(kMapSlot, {});
  run.tileCount = RunTileSetAndMapPass();
  run.tileSet = std::move(FileInSlot(kTileSetSlot).bytes);
  run.map = std::move(FileInSlot(kMapSlot).bytes);
  AbandonFiles();
  return run;
}

}  // namespace pcebg
