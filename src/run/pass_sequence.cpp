// The sequence of passes: two stages of file slots, the passes between them.
#include "run/pass_sequence.h"

#include "compress/zx0_compressor.h"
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

// An interrupt that arrived since the last step ends the run like a failure.
RunFailure CheckInterrupt(int32_t step) {
  const int signal = PendingInterrupt();
  if (signal == 0) return {};
  return AtStep(Interruption(signal), step);
}

// The bytes of RawTileFile: a record for every map cell.
uint32_t RawTileBytes(const ResultLayout& layout) {
  return static_cast<uint32_t>(layout.Size().Cells() * kTileRecordBytes);
}

RunFailure OpenStage1Files(RunFiles& files, const ResultLayout& layout) {
  if (RunFailure f = files.Open(kColourCodeSlot, kColourCodeFileName, OpenMode::kWorking,
                                static_cast<uint32_t>(2 * layout.Size().Pixels()))) {
    return f;
  }
  if (RunFailure f = files.Open(kPaletteSlot, kPaletteFileName, OpenMode::kResult,
                                static_cast<uint32_t>(layout.PaletteFileBytes()))) {
    return f;
  }
  // The second stage reads RawTileFile back and checks that it gives what was stored.
  return files.Open(kRawTileSlotStage1, kRawTileFileName, OpenMode::kWorkingChecked,
                    RawTileBytes(layout));
}

RunFailure OpenStage2Files(RunFiles& files, const ResultLayout& layout) {
  if (RunFailure f = files.Open(kRawTileSlotStage2, kRawTileFileName, OpenMode::kWorkingReload,
                                RawTileBytes(layout))) {
    return f;
  }
  if (RunFailure f = files.Open(kTileSetSlot, StoredName(kTileSetFileName, layout.compression),
                                OpenMode::kResult, RawTileBytes(layout))) {
    return f;
  }
  return files.Open(kMapSlot, StoredName(kMapFileName, layout.compression), OpenMode::kResult,
                    static_cast<uint32_t>(layout.MapFileBytes()));
}

// The tile set and the map as ZX0 streams, where the layout says so.
void CompressResults(RunFiles& files, const ResultLayout& layout) {
  if (layout.compression == Compression::kNone) return;
  const int32_t reach =
      layout.compression == Compression::kZx0Vram ? kZx0VramOffset : kZx0MaxOffset;
  for (const FileSlot slot : {kTileSetSlot, kMapSlot}) {
    BinaryFile& file = files[slot];
    file.bytes = CompressZx0(file.bytes, reach);
    file.written = true;
  }
}

RunFailure RunRegionPassOf(Run& run, const Picture& picture, const ReductionOptions& options,
                           const ResultLayout& layout) {
  if (options.reduction == Reduction::kDefault) return RunRegionPass(run);
  if (options.reduction == Reduction::kIndexed) return RunIndexedRegionPass(run, picture);
  return RunQualityRegionPass(run, picture, options.reduction, layout, options.maxTiles,
                              options.colourZero);
}

}  // namespace

RunFailure AtStep(RunFailure failure, int32_t step) {
  if (failure && failure.step == 0) failure.step = step;
  return failure;
}

RunFailure CheckPictureAndLayout(const Picture& picture, Reduction reduction,
                                 const LayoutOptions& options, ResultLayout& layout) {
  // The other reductions take every picture.
  if (reduction == Reduction::kIndexed) {
    if (RunFailure f = CheckIndexedPicture(picture)) return f;
  }
  return MakeResultLayout(options, picture.Size(), layout);
}

RunFailure RunPasses(Run& run, Picture& picture, const ReductionOptions& options,
                     const ResultLayout& layout) {
  const Reduction reduction = options.reduction;
  RunFiles& files = run.files;
  run.state.cellPalettes = kRegionPalettes;  // a reduction may give the cells palettes of their own
  run.step = kStepOpenStage1;
  if (RunFailure f = AtStep(CheckTileBudget(options.maxTiles, layout), kStepOpenStage1)) return f;
  if (RunFailure f = AtStep(OpenStage1Files(files, layout), kStepOpenStage1)) return f;
  run.step = kStepPixelPass;
  const RunFailure pixelPass =
      RunPixelPass(run, picture, reduction == Reduction::kDefault, options.colourZero);
  // The quality reductions read the rows again; the default one has read every row.
  if (reduction == Reduction::kDefault) picture.streamed.Close();
  if (RunFailure f = AtStep(pixelPass, kStepPixelPass)) return f;
  if (RunFailure f = CheckInterrupt(kStepPixelPass)) return f;
  // Only the default reduction reads ColourCodeFile back: for the others it is stored now, and its
  // buffer is free before they make their tables. A failure to store it is reported where the
  // files are closed, as it always was.
  RunFailure codesStored;
  if (reduction != Reduction::kDefault) codesStored = files.Close(kColourCodeSlot);
  run.step = kStepRegionPass;
  const RunFailure regionPass = RunRegionPassOf(run, picture, options, layout);
  picture.streamed.Close();
  if (RunFailure f = AtStep(regionPass, kStepRegionPass)) return f;
  run.step = kStepCloseStage1;
  RunFailure closed = files.CloseAll();
  if (codesStored) closed = codesStored;
  if (RunFailure f = AtStep(closed, kStepCloseStage1)) return f;
  if (RunFailure f = CheckInterrupt(kStepCloseStage1)) return f;
  run.step = kStepOpenStage2;
  if (RunFailure f = AtStep(OpenStage2Files(files, layout), kStepOpenStage2)) return f;
  run.step = kStepTileSetAndMap;
  const int32_t tiles = RunTileSetAndMapPass(run, layout);
  run.tiles = tiles;
  if (RunFailure f = AtStep(CheckTilesFit(layout, tiles), kStepTileSetAndMap)) return f;
  if (RunFailure f = CheckInterrupt(kStepTileSetAndMap)) return f;
  CompressResults(files, layout);
  run.step = kStepEndRun;
  return AtStep(files.CloseAll(), kStepEndRun);
}

MemoryRun ConvertInMemory(const uint8_t* bytes, size_t size, Reduction reduction,
                          const LayoutOptions& options) {
  Picture picture;
  Run run(Storage::kMemory);
  MemoryRun result;
  SetUpPreview();
  result.failure =
      AtStep(LoadPictureFromBytes(bytes, size, picture, SizeRuleOf(reduction)), kStepOpenStage1);
  if (!result.failure) {
    result.failure =
        AtStep(CheckPictureAndLayout(picture, reduction, options, result.layout), kStepOpenStage1);
  }
  if (result.failure) return result;
  result.failure = RunPasses(run, picture, {reduction, std::nullopt, std::nullopt}, result.layout);
  if (result.failure) run.files.Abandon();
  result.colourCodes = run.files.TakeMemoryFile(kColourCodeFileName);
  result.palette = run.files.TakeMemoryFile(kPaletteFileName);
  result.rawTiles = run.files.TakeMemoryFile(kRawTileFileName);
  const Compression compression = result.layout.compression;
  result.tileSet = run.files.TakeMemoryFile(StoredName(kTileSetFileName, compression));
  result.map = run.files.TakeMemoryFile(StoredName(kMapFileName, compression));
  result.tileCount = run.tiles;
  result.cellPalettes = run.state.cellPalettes;
  result.console = run.console.TakeText();
  return result;
}

}  // namespace pcebg
