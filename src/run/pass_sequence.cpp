// The sequence of passes: two stages of file slots, the passes between them.
#include "run/pass_sequence.h"

#include "preview/preview_screen.h"
#include "quality/indexed_reduction.h"
#include "quality/quality_reduction.h"
#include "reduction/pixel_pass.h"
#include "reduction/region_encoder.h"
#include "reduction/tile_set_map.h"
#include "results/binary_file.h"
#include "run/interrupts.h"

namespace pcebg {
namespace {

// The run's tables exist once, with fixed sizes.
RunState& TheRunState() {
  static RunState state;
  return state;
}

int32_t stepInProgress = kStepOpenStage1;

// An interrupt that arrived since the last step ends the run like a failure.
RunFailure CheckInterrupt(int32_t step) {
  const int signal = PendingInterrupt();
  if (signal == 0) return {};
  return AtStep(Fail(Failure::kInterrupted, signal), step);
}

// The bytes of RawTileFile: a record for every map cell.
uint32_t RawTileBytes(const ResultLayout& layout) {
  return static_cast<uint32_t>(layout.Size().Cells() * kTileRecordBytes);
}

RunFailure OpenStage1Files(const ResultLayout& layout) {
  if (RunFailure f = OpenBinaryFile(kColourCodeSlot, kColourCodeFileName, OpenMode::kWorking,
                                    static_cast<uint32_t>(2 * layout.Size().Pixels()))) {
    return f;
  }
  if (RunFailure f = OpenBinaryFile(kPaletteSlot, kPaletteFileName, OpenMode::kResult,
                                    static_cast<uint32_t>(layout.PaletteFileBytes()))) {
    return f;
  }
  // The second stage reads RawTileFile back and checks that it gives what was stored.
  return OpenBinaryFile(kRawTileSlotStage1, kRawTileFileName, OpenMode::kWorkingChecked,
                        RawTileBytes(layout));
}

RunFailure OpenStage2Files(const ResultLayout& layout) {
  if (RunFailure f = OpenBinaryFile(kRawTileSlotStage2, kRawTileFileName, OpenMode::kWorkingReload,
                                    RawTileBytes(layout))) {
    return f;
  }
  if (RunFailure f =
          OpenBinaryFile(kTileSetSlot, kTileSetFileName, OpenMode::kResult, RawTileBytes(layout))) {
    return f;
  }
  return OpenBinaryFile(kMapSlot, kMapFileName, OpenMode::kResult,
                        static_cast<uint32_t>(layout.MapFileBytes()));
}

RunFailure CloseAllFiles() {
  RunFailure first;
  for (int32_t slot = 1; slot <= kFileSlots; ++slot) {
    RunFailure failure = CloseBinaryFile(static_cast<FileSlot>(slot));
    if (failure && !first) first = failure;
  }
  return first;
}

RunFailure RunRegionPassOf(const Picture& picture, Reduction reduction, const ResultLayout& layout,
                           RunState& state) {
  if (reduction == Reduction::kDefault) return RunRegionPass(state);
  if (reduction == Reduction::kIndexed) return RunIndexedRegionPass(picture, state);
  return RunQualityRegionPass(picture, state, reduction, layout);
}

}  // namespace

int32_t StepInProgress() { return stepInProgress; }

std::string InDirectory(const std::string& directory, const char* name) {
  return directory.empty() ? std::string(name) : directory + "/" + name;
}

RunFailure AtStep(RunFailure failure, int32_t step) {
  if (failure && failure.step == 0) failure.step = step;
  return failure;
}

RunFailure CheckPictureAndLayout(const Picture& picture, Reduction reduction,
                                 const LayoutOptions& options, ResultLayout& layout) {
  if (RunFailure f = CheckPictureForReduction(picture, reduction)) return f;
  return MakeResultLayout(options, picture.Size(), layout);
}

RunFailure RunPasses(Picture& picture, Reduction reduction, const ResultLayout& layout) {
  RunState& state = TheRunState();
  state.cellPalettes = kRegionPalettes;  // a reduction may give the cells palettes of their own
  stepInProgress = kStepOpenStage1;
  if (RunFailure f = AtStep(OpenStage1Files(layout), kStepOpenStage1)) return f;
  stepInProgress = kStepPixelPass;
  const RunFailure pixelPass = RunPixelPass(picture, state, reduction == Reduction::kDefault);
  picture.streamed.Close();  // the pass has read every row
  if (RunFailure f = AtStep(pixelPass, kStepPixelPass)) return f;
  if (RunFailure f = CheckInterrupt(kStepPixelPass)) return f;
  stepInProgress = kStepRegionPass;
  if (RunFailure f = AtStep(RunRegionPassOf(picture, reduction, layout, state), kStepRegionPass)) {
    return f;
  }
  stepInProgress = kStepCloseStage1;
  if (RunFailure f = AtStep(CloseAllFiles(), kStepCloseStage1)) return f;
  if (RunFailure f = CheckInterrupt(kStepCloseStage1)) return f;
  stepInProgress = kStepOpenStage2;
  if (RunFailure f = AtStep(OpenStage2Files(layout), kStepOpenStage2)) return f;
  stepInProgress = kStepTileSetAndMap;
  const int32_t tiles = RunTileSetAndMapPass(state.cellPalettes, layout);
  if (RunFailure f = AtStep(CheckTilesFit(layout, tiles), kStepTileSetAndMap)) return f;
  if (RunFailure f = CheckInterrupt(kStepTileSetAndMap)) return f;
  stepInProgress = kStepEndRun;
  return AtStep(CloseAllFiles(), kStepEndRun);
}

void StartRunStateAfresh() { TheRunState() = RunState{}; }

MemoryRun ConvertInMemory(const uint8_t* bytes, size_t size, Reduction reduction,
                          const LayoutOptions& options) {
  static Picture picture;
  MemoryRun run;
  StartRunStateAfresh();
  SetUpPreview();
  picture.sizeRule = SizeRuleOf(reduction);
  run.failure = AtStep(LoadPictureFromBytes(bytes, size, picture), kStepOpenStage1);
  if (!run.failure) {
    run.failure =
        AtStep(CheckPictureAndLayout(picture, reduction, options, run.layout), kStepOpenStage1);
  }
  if (run.failure) return run;
  UseStorage(Storage::kMemory);
  run.failure = RunPasses(picture, reduction, run.layout);
  if (run.failure) AbandonFiles();
  UseStorage(Storage::kDisk);
  run.colourCodes = TakeMemoryFile(kColourCodeFileName);
  run.palette = TakeMemoryFile(kPaletteFileName);
  run.rawTiles = TakeMemoryFile(kRawTileFileName);
  run.tileSet = TakeMemoryFile(kTileSetFileName);
  run.map = TakeMemoryFile(kMapFileName);
  run.tileCount = static_cast<int32_t>(run.tileSet.size() / kTileRecordBytes);
  run.cellPalettes = TheRunState().cellPalettes;
  return run;
}

}  // namespace pcebg
