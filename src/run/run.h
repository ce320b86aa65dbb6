// The state of one run, which the driver makes and hands to every pass: its files, its console,
// the tables that go from pass to pass, and the step it is in. Nothing of a run lives anywhere
// else, but the preview screen that the passes draw on and the signals that ask a run to stop.
#pragma once

#include <cstdint>

#include "reduction/conversion_types.h"
#include "results/binary_file.h"
#include "run/console.h"

namespace pcebg {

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
  kStepReverse = 10,  // --reverse: the three result files read and rendered
};

struct Run {
  explicit Run(Storage storage = Storage::kDisk) : files(storage) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  RunFiles files;
  Console console;
  RunState state;
  int32_t step = kStepOpenStage1;  // the step in progress
  int32_t tiles = 0;               // the tiles of the tile set, once it is made
};

}  // namespace pcebg
