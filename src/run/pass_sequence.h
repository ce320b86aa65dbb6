// The sequence of passes of a conversion, the same whether the run's files live on the disk or
// in memory, and the conversion in memory built on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readers/picture_file.h"
#include "reduction/conversion_types.h"
#include "results/result_layout.h"
#include "results/result_names.h"
#include "run/run.h"

namespace pcebg {

// A failure without a step gets this one.
RunFailure AtStep(RunFailure failure, int32_t step);

// Steps 3 to 9 short of putting the results in place: the first stage's files opened, the pixel
// pass, the region pass of the reduction, the files closed, the second stage's opened, the tile
// set and map pass, and its files closed. The files are where the run's storage and directory
// say, and laid out as the layout says (for the picture's size). An interrupt that has arrived
// stops the run between steps; so do more tiles than VRAM holds from the tile base on. The run's
// step says where it is.
[[nodiscard]] RunFailure RunPasses(Run& run, Picture& picture, const ReductionOptions& options,
                                   const ResultLayout& layout = {});

// The checks before any file is written of a picture that has been read: the reduction can
// convert it (CheckIndexedPicture), and the layout that the options make for its size.
[[nodiscard]] RunFailure CheckPictureAndLayout(const Picture& picture, Reduction reduction,
                                               const LayoutOptions& options, ResultLayout& layout);

// What a run in memory leaves: the five files' bytes and its console lines.
struct MemoryRun {
  RunFailure failure;
  std::vector<uint8_t> colourCodes, palette, rawTiles, tileSet, map;
  int32_t tileCount = 0;        // the tiles of the set, whether or not it is stored compressed
  CellPalettes cellPalettes{};  // the palette the reduction chose for each map cell
  ResultLayout layout;          // the layout of the files, for the picture's size
  std::string console;          // the console lines
};

// The whole conversion of a picture file's bytes with every file in memory (for the fuzzer and
// the tests of the passes).
MemoryRun ConvertInMemory(const uint8_t* bytes, size_t size,
                          Reduction reduction = Reduction::kDefault,
                          const LayoutOptions& options = {});

}  // namespace pcebg
