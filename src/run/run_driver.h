// The run driver: the checks before a run, the run, and the end of a run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run/command_line.h"
#include "run/pass_sequence.h"

namespace pcebg {

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// What a run gives back: the process's exit status, the picture as it was read and the layout of
// its results (for the result window of --show).
struct RunResult {
  int status = kExitFailure;
  Picture picture;
  ResultLayout layout;
};

// The whole run (or, with --reverse, the rendering of a directory's results). A run ended by an
// interrupt raises the signal again once it has cleaned up.
RunResult RunConversion(const RunOptions& options);

// The run on the disk of a picture file's bytes, into the directory, short of the process's part
// (signals, report, exit status): the same directory lock, recovery, passes and commit as a run
// (for the fuzzer, which holds it against the conversion in memory).
// Its console lines go to `console`.
[[nodiscard]] RunFailure ConvertOnDisk(const uint8_t* bytes, size_t size, Reduction reduction,
                                       const std::string& directory, const LayoutOptions& options,
                                       std::string& console);

// `pcebg --recover DIR`: finishes or undoes a commit that a run in the directory was ended in the
// middle of, under the directory's run lock; gives the exit status.
int RecoverDirectory(const std::string& directory);

}  // namespace pcebg
