// The run driver: the checks before a run, the run, and the end of a run.
#pragma once

#include "command_line.h"
#include "pass_sequence.h"

namespace pcebg {

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The whole run (or, with --reverse, the rendering of a directory's results); gives the process's
// exit status. A run ended by an interrupt raises the signal again once it has cleaned up.
int RunConversion(const RunOptions& options);

// The picture of the last run, as it was read.
const Picture& RunPicture();

}  // namespace pcebg
