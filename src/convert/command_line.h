// The command line: the options, the picture path they leave, and the usage text.
#pragma once

#include <string>

#include "conversion_types.h"

namespace pcebg {

struct RunOptions {
  bool help = false;
  bool version = false;
  Reduction reduction = Reduction::kDefault;
  std::string outputDirectory;  // empty: the current directory
  std::string renderPath;       // --render: the PNG of the result, or empty
  bool show = false;            // --show: the result window after the run
  bool reverse = false;         // --reverse: render reverseDirectory's results, convert nothing
  std::string reverseDirectory;
  std::string commandTail;  // the arguments after the options, joined with single blanks
};

// Options are the leading arguments that exactly match a known option, up to an optional "--";
// the other arguments make the command tail (with --reverse, the PNG's path). Returns false, with a
// message in error, on misuse.
bool ParseCommandLine(int argc, const char* const* argv, RunOptions& options, std::string& error);

// The picture path of a command tail: leading blanks skipped, the rest taken as it stands.
std::string PicturePathOf(const std::string& commandTail);

// The usage text that --help prints.
std::string UsageText();

// The project's version number.
const char* VersionText();

}  // namespace pcebg
