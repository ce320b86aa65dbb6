// The run driver: the checks before a run, the run, and the end of a run.
#pragma once

#include "command_line.h"
#include "pass_sequence.h"

namespace pcebg {

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The whole run; gives the process's exit status. A run ended by an interrupt raises the signal
// again once it has cleaned up.
int RunConversion(const RunOptions& options);

}  // namespace pcebg
