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

namespace pcebg {

// The names of the working and result files; they live in the output directory. The results are
// committed in this order: PaletteFile, TileSetFile, MapFile.
constexpr const char* kColourCodeFileName = "9bit.tmp";
constexpr const char* kPaletteFileName = "bmp.pal";
constexpr const char* kRawTileFileName = "rawblks.tmp";
constexpr const char* kTileSetFileName = "bmp.set";
constexpr const char* kMapFileName = "bmp.map";
constexpr std::array<const char*, 3> kResultFileNames = {kPaletteFileName, kTileSetFileName,
                                                         kMapFileName};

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

// The name of a run's file in the output directory (empty: the current one).
std::string InDirectory(const std::string& directory, const char* name);

// The step that RunPasses is in (step 3 before it starts).
int32_t StepInProgress();

// A failure without a step gets this one.
RunFailure AtStep(RunFailure failure, int32_t step);

// Steps 3 to 9 short of putting the results in place: the first stage's files opened, the pixel
// pass, the region pass of the reduction, the files closed, the second stage's opened, the tile
// set and map pass, and its files closed. The files are where UseStorage and SetRunDirectory
// say, and laid out as the layout says (for the picture's size). An interrupt that has arrived
// stops the run between steps; so do more tiles than VRAM holds from the tile base on.
[[nodiscard]] RunFailure RunPasses(Picture& picture, Reduction reduction,
                                   const ResultLayout& layout = {});

// The checks before any file is written of a picture that has been read: the reduction can
// convert it (CheckPictureForReduction), and the layout that the options make for its size.
[[nodiscard]] RunFailure CheckPictureAndLayout(const Picture& picture, Reduction reduction,
                                               const LayoutOptions& options, ResultLayout& layout);

// Gives the run's tables the state a process starts with, for a process that converts more than
// one picture: what the tables keep from Region to Region must not pass from one run to the next.
void StartRunStateAfresh();

// What a run in memory leaves: the five files' bytes.
struct MemoryRun {
  RunFailure failure;
  std::vector<uint8_t> colourCodes, palette, rawTiles, tileSet, map;
  int32_t tileCount = 0;
  CellPalettes cellPalettes{};  // the palette the reduction chose for each map cell
  ResultLayout layout;          // the layout of the files, for the picture's size
};

// The whole conversion of a picture file's bytes with every file in memory (for the fuzzer and
// the tests of the passes).
MemoryRun ConvertInMemory(const uint8_t* bytes, size_t size,
                          Reduction reduction = Reduction::kDefault,
                          const LayoutOptions& options = {});

}  // namespace pcebg
