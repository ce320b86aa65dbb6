// The table of failure messages, and the failures made from it.
#include "run/messages.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "reduction/conversion_types.h"

namespace pcebg {
namespace {

// What a run that stops with a message leaves on the disk.
constexpr std::string_view kResultsKept = "nothing written";
// Stands in the rows of failures that can also come after the run has begun to open its files,
// where "nothing written" would say too much. kTilesPastVram is such a row: the number of distinct
// tiles is known only once the tile set has been made, in the second stage.
constexpr std::string_view kResultsAsBefore = "earlier results kept";

// The row for a failure sits at its enumeration value minus one, because kNone is 0 and has no
// row; TextOf relies on this. A new failure needs its enumerator, a row at the same place and a
// higher count here. Arguments are matched to the names in braces by position alone, so changing
// the order of the names in a text also means changing the order in which the callers pass the
// values. The same letter may mean different things in different rows, since the letter is never
// looked up.
constexpr std::array<MessageText, 55> kMessages = {{
    {Failure::kBadFileNameOrNumber, "Bad file name or number", "no picture path was given",
     kResultsKept},
    {Failure::kBadFileName, "Bad file name", "a name too long for the file system", kResultsKept},
    {Failure::kFileNotFound, "File not found",
     "the picture, or a file --reverse reads, is missing (it is never created)", kResultsKept},
    {Failure::kPathNotFound, "Path not found",
     "a directory on a path, or the -o or --reverse directory, is missing or a file", kResultsKept},
    {Failure::kPathFileAccessError, "Path/File access error",
     "a file that cannot be read or written (permissions, a read-only file system, a directory in "
     "its place, an I/O error, no write bits) or a result that may not be replaced",
     kResultsAsBefore},
    {Failure::kPermissionDenied, "Permission denied",
     "another run is using the same output directory (it holds the run lock)", kResultsKept},
    {Failure::kTooManyFiles, "Too many files", "no file descriptor left", kResultsAsBefore},
    {Failure::kDiskFull, "Disk full",
     "a write that the disk stored only in part, or one over a file size limit", kResultsAsBefore},
    {Failure::kNotABmp, "Bad picture: not a BMP file",
     "not a PNG or JPEG, and no BMP: too short, no \"BM\", an unknown header size, not 1 plane, or "
     "pixels inside the headers",
     kResultsKept},
    {Failure::kPictureSize,
     "Bad picture: {W} x {H} pixels, not 352 x 224 (--quality takes any multiple of 8 up to 1024 x "
     "512)",
     "a default run: another size (a top-down BMP shows its minus sign)", kResultsKept},
    {Failure::kPictureSizeOfQuality,
     "Bad picture: {W} x {H} pixels, not a multiple of 8 from 8 x 8 to 1024 x 512",
     "a quality mode or --indexed: another size", kResultsKept},
    {Failure::kPictureDepth, "Bad picture: {B} bits per pixel, not 1, 4, 8, 16, 24 or 32",
     "a BMP of another depth (or a 12-byte header of 16 or 32 bits)", kResultsKept},
    {Failure::kPictureCompressed, "Bad picture: compressed",
     "a BMP compressed otherwise than RLE8, RLE4 or bit fields", kResultsKept},
    {Failure::kPictureTruncated, "Bad picture: file ends inside the pixel data",
     "a BMP whose pixel rows or RLE data end before the end of the picture", kResultsKept},
    {Failure::kPictureTransparent, "Bad picture: transparent pixels",
     "a PNG, or a BMP with an alpha mask, with a pixel that is not fully opaque", kResultsKept},
    {Failure::kPictureDamagedPng, "Bad picture: damaged PNG",
     "a PNG that is truncated, fails a CRC, or that the decoder refuses", kResultsKept},
    {Failure::kPictureNoPngSupport, "Bad picture: PNG support not built",
     "a PNG, with a build that has no PNG library or a machine without libspng0", kResultsKept},
    {Failure::kPictureIsOutput, "Bad picture: it is one of the output files",
     "the picture is one of the run's own files (also through a link)", kResultsKept},
    {Failure::kPictureColourTable, "Bad picture: damaged colour table",
     "a BMP of 1, 4 or 8 bits whose colour table is too long or runs into its pixels",
     kResultsKept},
    {Failure::kPictureColourIndex, "Bad picture: pixel of colour {I} in a table of {N} colours",
     "a BMP or PNG pixel whose index lies past the end of the colour table", kResultsKept},
    {Failure::kPictureDamagedRle, "Bad picture: damaged RLE data",
     "an RLE8 or RLE4 BMP whose run or move goes past the end of a row or of the picture",
     kResultsKept},
    {Failure::kPictureBitFields, "Bad picture: damaged bit fields",
     "a BMP of 16 or 32 bits whose masks are empty, have gaps, overlap or lie outside the pixel",
     kResultsKept},
    {Failure::kPictureDamagedJpeg, "Bad picture: damaged JPEG",
     "a JPEG that is truncated, has more than 500 scans, or that the decoder refuses",
     kResultsKept},
    {Failure::kPictureCmykJpeg, "Bad picture: CMYK JPEG",
     "a JPEG of four channels (CMYK or YCCK), made for print", kResultsKept},
    {Failure::kPictureNoJpegSupport, "Bad picture: JPEG support not built",
     "a JPEG, with a build or a machine without libjpeg-turbo", kResultsKept},
    {Failure::kPictureNotIndexed, "Bad picture: no palette for --indexed",
     "--indexed with a picture that is not a BMP of 1, 4 or 8 bits or a palette PNG", kResultsKept},
    {Failure::kPictureMixedCell, "Bad picture: the cell at x {X}, y {Y} mixes palettes {P} and {Q}",
     "--indexed with an 8 x 8 cell that takes entries 1-15 of two palettes", kResultsKept},
    {Failure::kSheetSize, "Bad picture: {W} x {H} pixels, not whole frames of {FW} x {FH}",
     "--sprites: a sheet of no whole frames", kResultsKept},
    {Failure::kSheetTooLarge, "Bad picture: {W} x {H} pixels, more than 4096 x 4096",
     "--sprites: a sheet wider or taller than 4096", kResultsKept},
    {Failure::kSpriteMixedPalettes,
     "Bad picture: the sprite at x {X}, y {Y} mixes palettes {P} and {Q}",
     "--sprites --indexed: a part of two palettes", kResultsKept},
    {Failure::kSharedPictureSize, "Bad picture: {W} x {H} pixels, not {FW} x {FH} as {F}",
     "--shared: a picture of another size than the first", kResultsKept},
    {Failure::kSharedMapTwice, "Bad picture: its map {M} is also the map of {P}",
     "--shared: two pictures of one base name", kResultsKept},
    {Failure::kMapTooNarrow, "Bad layout: the picture is {C} cells wide, more than --map-width {W}",
     "a --map-width narrower than the picture (or --size)", kResultsKept},
    {Failure::kTilesInBat,
     "Bad layout: tiles from character {B} overlap the {W} x {H} BAT, characters 0 to {E}",
     "with --map-width, a --tile-base inside the BAT", kResultsKept},
    {Failure::kTilesPastVram,
     "Bad layout: {N} tiles from character {B} pass the end of VRAM, room for {R}",
     "more distinct tiles than VRAM holds from --tile-base on", kResultsAsBefore},
    {Failure::kFrameSize, "Bad layout: frames of {W} x {H}, not multiples of 16 up to 256",
     "--sprites: a bad frame size", kResultsKept},
    {Failure::kSpritePalettesPast, "Bad layout: the sheet takes {N} palettes, --palettes gives {R}",
     "--sprites --indexed: too many palettes", kResultsKept},
    {Failure::kPatternsPastVram,
     "Bad layout: {N} patterns from {B} pass the end of VRAM, room for {R}",
     "--sprites: too many patterns", kResultsKept},
    {Failure::kTileBudgetTooSmall,
     "Bad layout: --max-tiles {N} is fewer tiles than the {M} that the palettes need",
     "--max-tiles below one tile for each palette (and one more with --blank-tile)", kResultsKept},
    {Failure::kNoPngEncoder, "Cannot write PNG: no PNG encoder",
     "--render or --reverse without libspng, or its encoder refused", kResultsKept},
    {Failure::kPngIsRunFile, "Cannot write PNG: it is one of the run's files",
     "the PNG is the picture or one of the run's files (also through a link)", kResultsKept},
    {Failure::kHeaderIsRunFile, "Cannot write header: it is one of the run's files",
     "--header names the picture, the PNG of --render or one of the run's own files", kResultsKept},
    {Failure::kResultFileSize, "Bad results: {F} is {N} bytes, not {S}",
     "--reverse: a file of another size than the layout makes (by default bmp.pal 512 bytes, "
     "bmp.map 2464, bmp.set 1 to 3840 tiles)",
     kResultsKept},
    {Failure::kMapWordOutside, "Bad results: map row {R} column {C} names {W}, not one of {L}",
     "--reverse: a map word names a tile or palette that bmp.set or bmp.pal lacks", kResultsKept},
    {Failure::kResultNotZx0, "Bad results: {F} is no whole ZX0 stream",
     "--reverse --compress: a compressed file that ends early, runs on past its end or decodes "
     "to more than the layout allows",
     kResultsKept},
    {Failure::kSpriteEntryOutside, "Bad results: frame {F} sprite {S} names {W}, not one of {L}",
     "--reverse: a bad spr.tab entry", kResultsKept},
    {Failure::kWorkingFileNotPlain, "Bad working file: a link or not a regular file",
     "9bit.tmp or rawblks.tmp is a link, a device or a pipe", kResultsAsBefore},
    {Failure::kReadBackMismatch, "Bad working file: read back other bytes than written",
     "rawblks.tmp changed between the stages", kResultsAsBefore},
    {Failure::kResultNotPlain, "Cannot write {F}: not a regular file",
     "a device or pipe at a result name", kResultsKept},
    {Failure::kBadCommitRecord, "Bad commit record: not pcebg's", "pcebg.commit is not the tool's",
     kResultsKept},
    {Failure::kOutOfMemory, "Out of memory", "no memory for the run (ulimit -v)", kResultsAsBefore},
    {Failure::kConsoleWriteFailed, "Cannot write to standard output",
     "standard output refused the lines (/dev/full, an I/O error)", kResultsAsBefore},
    {Failure::kDisplayLost, "Display lost", "the X display ended before the commit",
     kResultsAsBefore},
    {Failure::kCry, "cry", "a palette search that found no colour for a pixel (printed alone)",
     kResultsAsBefore},
    {Failure::kInterrupted, "",
     "an interrupt or another signal that ends a process: no report, the run dies of it",
     kResultsAsBefore},
}};

// The value of the last enumerator equals the number of rows because the values run on from kNone
// = 0 without gaps. kInterrupted must therefore stay last: a failure added after it would escape
// this check, and TextOf would index past the table for it.
static_assert(kMessages.size() == static_cast<size_t>(Failure::kInterrupted),
              "one row for every failure");

// Checks at compile time that each row is where TextOf looks for it. Row 0 must hold the value 1,
// kBadFileNameOrNumber, and row 2 the value 3, kFileNotFound. Two swapped rows would otherwise
// compile and print each other's message. A row left out while the count stays at 55 is caught
// too: the array fills its end with zeroed rows, whose failure is kNone and matches no place.
constexpr bool RowsInOrder() {
  for (size_t i = 0; i < kMessages.size(); ++i) {
    if (static_cast<size_t>(kMessages[i].failure) != i + 1) return false;
  }
  return true;
}
static_assert(RowsInOrder(), "the rows stand in the order of the failures");

// Unlike the failures, the notes have no "none" value, so a note's value is its index without
// subtracting one. NoteLine and WriteNoteWithoutMemory index by it unchecked, so a new enumerator
// needs its row and a higher count here. The texts carry neither the "pcebg: " in front nor the
// line's end, as both writers add them. A note meant for WriteNoteWithoutMemory must have no names
// in braces, because that function prints the text as it stands.
constexpr std::array<NoteText, 11> kNotes = {{
    {Note::kStandardOutput, "standard output: {E}",
     "--help or --version could not write its text; E is the system's reason"},
    {Note::kCannotAllocate, "Cannot allocate memory",
     "no memory before the run started (a run reports Out of memory itself)"},
    {Note::kShowCannotRead, "--show: {M}; the results are written",
     "--show after a run whose results cannot be read back; M is the failure's message"},
    {Note::kShowNoDisplay,
     "--show: no display (DISPLAY and WAYLAND_DISPLAY are not set); the results are written",
     "--show without a display"},
    {Note::kShowNoSdl,
     "--show: the SDL2 library (libSDL2-2.0.so.0) cannot be loaded; the results are written",
     "--show on a machine without SDL2"},
    {Note::kShowDisplayRefused, "--show: the display cannot be opened; the results are written",
     "--show with a display that SDL2 cannot open"},
    {Note::kShowNoWindow, "--show: the display gives no window; the results are written",
     "--show with a display that refuses the window"},
    {Note::kShowDisplayLost, "--show: the connection to the display broke; the results are written",
     "--show when the display goes away"},
    {Note::kShowNotBuilt, "--show: this pcebg was built without SDL2 and shows no window",
     "--show with a build without the SDL2 headers"},
    {Note::kColoursRounded,
     "{N} colours are not console colours and were rounded to the nearest levels; the first, "
     "index {I} ({C}), shows as ({S})",
     "--indexed with colour table entries between the console's levels; the run goes on"},
    {Note::kEntryZeroHidden,
     "{N} pixels of entry 0 of palettes 1 to 15 show colour 0 of palette 0, as on the console",
     "--indexed with pixels of entry 0 of a palette but the first; the run goes on"},
}};

// The same check as RowsInOrder but counted from 0: kStandardOutput, value 0, must be row 0, and
// kEntryZeroHidden, value 10, must be row 10.
constexpr bool NotesInOrder() {
  for (size_t i = 0; i < kNotes.size(); ++i) {
    if (static_cast<size_t>(kNotes[i].note) != i) return false;
  }
  return true;
}
static_assert(NotesInOrder(), "the notes stand in the order of the enumeration");

// The text with each name in braces replaced by the next argument.
std::string WithArguments(std::string_view text, const std::vector<std::string>& arguments) {
  // Builds the line in one pass from left to right. For "{W} x {H} pixels" with the arguments 320
  // and 200, "{W}" gives 320, " x " is copied, "{H}" gives 200 and the rest is copied: "320 x 200
  // pixels". Inserted text is not scanned again, so a file name that itself contains braces comes
  // out unchanged and uses up no argument.
  std::string line;
  size_t argument = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only an opening brace starts a search for its partner. An opening brace that is never
    // closed, or a closing one on its own, is copied like any other character.
    const size_t close = text[i] == '{' ? text.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      line.push_back(text[i]);
      continue;
    }
    // With too few arguments the name in braces disappears and nothing takes its place; arguments
    // left over at the end are ignored. Neither case stops the message from being printed.
    if (argument < arguments.size()) line += arguments[argument];
    ++argument;
    // Leaves i on the closing brace, and the loop's own increment then steps past it.
    i = close;
  }
  return line;
}

}  // namespace

// The span looks into a constant table that lives as long as the program, so callers may keep it.
std::span<const MessageText> MessageTable() { return kMessages; }

// Must not be called with kNone: 0 - 1 wraps round to the largest size_t and indexes far outside
// the table. MessageOf tests for kNone before it comes here. The last failure, kInterrupted with
// value 55, gives row 54.
const MessageText& TextOf(Failure failure) { return kMessages[static_cast<size_t>(failure) - 1]; }

// Leaves step at 0, which AtStep takes to mean "not set yet": the first AtStep on the way up fills
// it in, and later ones leave it alone. The arguments are stored as they come and are not compared
// with the names in the text; MessageOf joins the two when the message is needed.
RunFailure Fail(Failure failure, int32_t file, std::vector<std::string> arguments) {
  RunFailure result;
  result.failure = failure;
  result.file = file;
  result.arguments = std::move(arguments);
  return result;
}

// Several error numbers share one failure, so the original number is kept in systemError beside
// the path: ENOSPC and EDQUOT both become kDiskFull, yet can still be told apart. The failures
// that FailureOfErrno returns have texts without names in braces, so no arguments are needed.
RunFailure FileFailure(int error, int32_t file, std::string path) {
  RunFailure result = Fail(FailureOfErrno(error), file);
  result.path = std::move(path);
  result.systemError = error;
  return result;
}

// The signal's number travels in its own field and not as an argument, since the text of
// kInterrupted is empty. No file is set. CheckInterrupt makes these between the passes, so that an
// interrupt goes up the same way as any other failure.
RunFailure Interruption(int signal) {
  RunFailure result;
  result.failure = Failure::kInterrupted;
  result.signal = signal;
  return result;
}

// Fills in the picture's slot, so that callers give only the failure and its values.
// BadPicture(Failure::kPictureCmykJpeg) needs no arguments, while kPictureColourIndex needs two,
// the pixel's index and then the number of colours.
RunFailure BadPicture(Failure failure, std::vector<std::string> arguments) {
  return Fail(failure, kPictureSlot, std::move(arguments));
}

// Expects a real error number; 0 would fall to the default and be reported as an access error. A
// missing file gives kPathNotFound here and never kFileNotFound, so a caller that wants "File not
// found" has to choose that failure itself.
Failure FailureOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return Failure::kPathNotFound;
    case ENAMETOOLONG:
      return Failure::kBadFileName;
    // This is the error of a lock that is already held when the caller asks not to wait, hence the
    // failure about another run. A file without permission gives EACCES and goes to the default,
    // not here. On Linux EAGAIN is the same number, so a separate case for it would not compile.
    case EWOULDBLOCK:
      return Failure::kPermissionDenied;
    case ENOSPC:
    case EDQUOT:
    // Arrives as an error only because InstallSignalHandlers keeps the file size signal from
    // ending the process.
    case EFBIG:
      return Failure::kDiskFull;
    case EMFILE:
    case ENFILE:
      return Failure::kTooManyFiles;
    default:  // EACCES, EPERM, EROFS, EISDIR, EIO and the rest
      return Failure::kPathFileAccessError;
  }
}

std::string MessageOf(const RunFailure& failure) {
  // Keeps kNone away from TextOf, which has no row for it; a run that ended well gives an empty
  // message.
  if (!failure) return "";
  return WithArguments(TextOf(failure.failure).text, failure.arguments);
}

// kCry and kInterrupted do have rows in the table, so having a row does not mean having a report;
// a caller must ask here before it prints one.
bool HasFailureReport(Failure failure) {
  return failure != Failure::kNone && failure != Failure::kCry && failure != Failure::kInterrupted;
}

std::span<const NoteText> NoteTable() { return kNotes; }

// Arguments follow the same rule as in MessageOf, by position. The result ends with its line feed,
// so it is written as it is. Building it allocates, which is why WriteNoteWithoutMemory exists
// beside it.
std::string NoteLine(Note note, const std::vector<std::string>& arguments) {
  return "pcebg: " + WithArguments(kNotes[static_cast<size_t>(note)].text, arguments) + "\n";
}

// Works without the heap because each piece already lies in static storage: the two arrays here
// and the literal behind the table's text. Using NoteLine or any std::string in here would defeat
// its purpose.
void WriteNoteWithoutMemory(Note note) {
  static constexpr char kProgram[] = "pcebg: ";
  static constexpr char kLineEnd[] = "\n";
  const std::string_view text = kNotes[static_cast<size_t>(note)].text;
  // The lengths leave out the zero that ends each array: kProgram takes 8 bytes and 7 are written.
  // iovec has only a non-const pointer, as it serves reading too; writev does not change the
  // bytes, so the casts do no harm. The result is dropped on purpose, as there is nowhere left to
  // report a failure of standard error.
  const std::array<iovec, 3> parts = {{{const_cast<char*>(kProgram), sizeof(kProgram) - 1},
                                       {const_cast<char*>(text.data()), text.size()},
                                       {const_cast<char*>(kLineEnd), sizeof(kLineEnd) - 1}}};
  (void)!writev(STDERR_FILENO, parts.data(), static_cast<int>(parts.size()));
}

}  // namespace pcebg
