// Console output: the run's lines on standard output and on the preview, the failure report and
// the key prompt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "reduction/conversion_types.h"
#include "run/messages.h"

namespace pcebg {

// The number format on its own, for tests: " 73 ", " 0 ", "-5 ".
std::string FormatNumber(int32_t number);

// The texts of the failure report and the key prompt.
constexpr std::string_view kModuleName = "PCEBG";
constexpr std::string_view kKeyPrompt = "Hit any key to return to system";

// The line about a failure for standard error, in the form of the GNU tools: "pcebg: PATH:
// REASON", the path as it was tried and the system's reason (or what is wrong with the picture),
// with a hint when the words of a missing picture's path hold an option.
std::string ErrorLineOf(const RunFailure& failure);

// The console of a run: its lines go to standard output (buffered, sent at the end of the run or,
// on a terminal, line by line) and are drawn on the preview.
class Console {
 public:
  // Writes a text unchanged.
  void PrintText(std::string_view text);
  // Writes a number as "-" or a blank, its decimal digits, and one blank.
  void PrintNumber(int32_t number);
  // Ends the line.
  void EndLine();

  // The console lines of a run: the background line (the BackgroundColour and its count) and
  // the palette size line of a Region.
  void PrintBackgroundLine(ColourCode colour, int32_t count);
  void PrintPaletteSizeLine(int32_t size);

  // The failure report: a line end, the message, the module and the code place (the run's step
  // and the file slot, as two four-digit hexadecimal numbers), a line end.
  void PrintFailureReport(const RunFailure& failure);

  // Writes the failure's line to standard error, after what is buffered for standard output.
  void PrintErrorLine(const RunFailure& failure);

  // While the preview window shows the report and standard input and output are both
  // terminals: "Hit any key to return to system", then one key, from the terminal or the window.
  // Without a window on the screen the report stays in the terminal and the run does not wait.
  // Returns early when an interrupt arrives.
  void WaitForKey(const volatile int& interrupted);

  // Sends what is buffered to standard output; false once standard output has refused a write
  // (a write interrupted by one of the run's interrupts counts as refused).
  bool Flush();

  // The error number of the first write that standard output refused, or 0.
  int WriteError() const { return writeError_; }

  // Gives the console text not yet sent, and forgets it (for runs in memory).
  std::string TakeText();

 private:
  void Emit(std::string_view text);

  std::string pending_;  // console text not yet sent to standard output
  int writeError_ = 0;   // why standard output refused a write, or 0
};

}  // namespace pcebg
