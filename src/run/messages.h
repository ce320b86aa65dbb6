// Every message the converter can print about a failure, as one table: its text, what causes it
// and what a run that stops with it leaves on the disk. The failure report prints from this
// table, and the manual page's DIAGNOSTICS section is checked against it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pcebg {

// How a run ended; every failure travels up to the run driver as one of these.
enum class Failure : int32_t {
  kNone = 0,
  kBadFileNameOrNumber,
  kBadFileName,
  kFileNotFound,
  kPathNotFound,
  kPathFileAccessError,
  kPermissionDenied,
  kTooManyFiles,
  kDiskFull,
  // The picture's own faults, found before any file is created.
  kNotABmp,
  kPictureSize,
  kPictureSizeOfQuality,
  kPictureDepth,
  kPictureCompressed,
  kPictureTruncated,
  kPictureTransparent,
  kPictureDamagedPng,
  kPictureNoPngSupport,
  kPictureIsOutput,
  kPictureColourTable,
  kPictureColourIndex,
  kPictureDamagedRle,
  kPictureBitFields,
  kPictureDamagedJpeg,
  kPictureCmykJpeg,
  kPictureNoJpegSupport,
  kPictureNotIndexed,
  kPictureMixedCell,
  kSheetSize,
  kSheetTooLarge,
  kSpriteMixedPalettes,
  kSharedPictureSize,
  kSharedMapTwice,
  // The layout options against the picture, and the tiles against the room in VRAM.
  kMapTooNarrow,
  kTilesInBat,
  kTilesPastVram,
  kFrameSize,
  kSpritePalettesPast,
  kPatternsPastVram,
  kTileBudgetTooSmall,
  // The PNG of --render and --reverse, and the result files that --reverse reads.
  kNoPngEncoder,
  kPngIsRunFile,
  kHeaderIsRunFile,
  kResultFileSize,
  kMapWordOutside,
  kResultNotZx0,
  kSpriteEntryOutside,
  // Faults of the run's surroundings.
  kWorkingFileNotPlain,
  kReadBackMismatch,
  kResultNotPlain,
  kBadCommitRecord,
  kOutOfMemory,
  kConsoleWriteFailed,
  kDisplayLost,
  kCry,          // a failed palette search; reported by the "cry" line alone
  kInterrupted,  // a signal asked the run to stop; RunFailure::signal holds its number
};

// One row of the table. In a text, each name in braces ("{W}") stands for one of the failure's
// arguments, in order.
struct MessageText {
  Failure failure;
  std::string_view text;
  std::string_view cause;
  std::string_view leftOnDisk;
};

// Every failure but kNone, in the order of the enumeration.
std::span<const MessageText> MessageTable();

const MessageText& TextOf(Failure failure);

// A failure together with where it happened: the run's step and the file it concerns (the number
// that the failure report prints: a file slot, or a result's number), or the signal that stopped
// the run.
struct RunFailure {
  Failure failure = Failure::kNone;
  int32_t step = 0;
  int32_t file = 0;
  int signal = 0;                      // of Failure::kInterrupted
  std::vector<std::string> arguments;  // the parts of the message made at run time
  std::string path;                    // the file or directory involved, as it was tried
  int systemError = 0;                 // the host's error number, when the host refused

  explicit operator bool() const { return failure != Failure::kNone; }
};

// A failure about a file (its slot or number); the run driver adds the step.
RunFailure Fail(Failure failure, int32_t file = 0, std::vector<std::string> arguments = {});

// A failure of the host's file services on path: the error number's failure, about a file.
RunFailure FileFailure(int error, int32_t file, std::string path);

// A run stopped by a signal.
RunFailure Interruption(int signal);

// A picture that cannot be converted, about the picture in slot 1.
RunFailure BadPicture(Failure failure, std::vector<std::string> arguments = {});

// The failure that the run reports for a host error number.
Failure FailureOfErrno(int error);

// The failure's message: its text with the arguments in place.
std::string MessageOf(const RunFailure& failure);

// True for the failures that end a run with the failure report; the "cry" line and an interrupt
// print none.
bool HasFailureReport(Failure failure);

// The other lines on standard error: notes about a run that goes on or has ended well, and the
// failures of the program before a run starts. The manual page's DIAGNOSTICS shows them too.
enum class Note : int32_t {
  kStandardOutput,      // --help or --version could not print
  kCannotAllocate,      // no memory before a run starts
  kShowCannotRead,      // --show: the results cannot be read back
  kShowNoDisplay,       // --show: no display named
  kShowNoSdl,           // --show: no SDL2 library
  kShowDisplayRefused,  // --show: the display cannot be opened
  kShowNoWindow,        // --show: the display gives no window
  kShowDisplayLost,     // --show: the display went away
  kShowNotBuilt,        // --show: a build without SDL2
  kColoursRounded,      // --indexed: colours that the console does not have
  kEntryZeroHidden,     // --indexed: pixels of entry 0 of palettes 1 to 15
};

// One row of the notes' table; names in braces stand for the note's arguments, in order.
struct NoteText {
  Note note;
  std::string_view text;  // after "pcebg: "
  std::string_view cause;
};

// Every note, in the order of the enumeration.
std::span<const NoteText> NoteTable();

// The note's line: "pcebg: ", its text with the arguments in place, and the line's end.
std::string NoteLine(Note note, const std::vector<std::string>& arguments = {});

// Writes the line of a note without arguments to standard error in one write, taking no memory:
// for when there is none.
void WriteNoteWithoutMemory(Note note);

}  // namespace pcebg
