// Google Benchmark: the whole conversion in memory, the region pass and the tile pass.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_pictures.h"
#include "preview/preview_screen.h"
#include "readers/picture_file.h"
#include "reduction/pixel_pass.h"
#include "reduction/region_encoder.h"
#include "reduction/region_reduction.h"
#include "reduction/tile_set_map.h"
#include "results/binary_file.h"
#include "run/console.h"
#include "run/run_driver.h"

namespace {

using pcebg::bench::NamedPicture;

const std::vector<NamedPicture>& Pictures() {
  static const std::vector<NamedPicture> pictures = pcebg::bench::MakeAllPictures();
  return pictures;
}

const std::vector<uint8_t>& PictureNamed(const char* name) {
  for (const NamedPicture& picture : Pictures()) {
    if (picture.name == name) return picture.bytes;
  }
  std::abort();
}

// The state a run has after its pixel pass, with ColourCodeFile in slot 2.
struct AfterPixelPass {
  pcebg::RunState state;
  std::vector<uint8_t> colourCodes;
};

AfterPixelPass RunPixelPassOf(const std::vector<uint8_t>& bytes) {
  static pcebg::Picture picture;
  AfterPixelPass after;
  pcebg::SetUpPreview();
  if (pcebg::LoadPictureFromBytes(bytes.data(), bytes.size(), picture)) std::abort();
  pcebg::OpenMemoryFile(pcebg::kColourCodeSlot, {});
  if (pcebg::RunPixelPass(picture, after.state)) std::abort();
  after.colourCodes = std::move(pcebg::FileInSlot(pcebg::kColourCodeSlot).bytes);
  pcebg::AbandonFiles();
  (void)pcebg::TakeConsoleText();
  return after;
}

void BM_ConvertInMemory(benchmark::State& benchState, const char* name) {
  const std::vector<uint8_t>& bytes = PictureNamed(name);
  for (auto _ : benchState) {
    pcebg::MemoryRun run = pcebg::ConvertInMemory(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(run.map.data());
    (void)pcebg::TakeConsoleText();
  }
}
BENCHMARK_CAPTURE(BM_ConvertInMemory, busy, "busy")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertInMemory, flat, "flat")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertInMemory, tiles, "tiles")->Unit(benchmark::kMicrosecond);

void BM_PixelPass(benchmark::State& benchState) {
  static pcebg::Picture picture;
  static pcebg::RunState state;
  const std::vector<uint8_t>& bytes = PictureNamed("busy");
  if (pcebg::LoadPictureFromBytes(bytes.data(), bytes.size(), picture)) std::abort();
  for (auto _ : benchState) {
    pcebg::OpenMemoryFile(pcebg::kColourCodeSlot, {});
    if (pcebg::RunPixelPass(picture, state)) std::abort();
    benchmark::DoNotOptimize(pcebg::FileInSlot(pcebg::kColourCodeSlot).bytes.data());
    pcebg::AbandonFiles();
    (void)pcebg::TakeConsoleText();
  }
}
BENCHMARK(BM_PixelPass)->Unit(benchmark::kMicrosecond);

// The 16 Regions of the busy picture reduced and encoded, from a run's state after its pixel pass.
void BM_RegionPass(benchmark::State& benchState) {
  const AfterPixelPass after = RunPixelPassOf(PictureNamed("busy"));
  static pcebg::RunState state;
  for (auto _ : benchState) {
    state = after.state;
    pcebg::OpenMemoryFile(pcebg::kColourCodeSlot, after.colourCodes);
    pcebg::OpenMemoryFile(pcebg::kPaletteSlot, {});
    pcebg::OpenMemoryFile(pcebg::kRawTileSlotStage1, {});
    if (pcebg::RunRegionPass(state)) std::abort();
    benchmark::DoNotOptimize(pcebg::FileInSlot(pcebg::kRawTileSlotStage1).bytes.data());
    pcebg::AbandonFiles();
    (void)pcebg::TakeConsoleText();
  }
}
BENCHMARK(BM_RegionPass)->Unit(benchmark::kMicrosecond);

// The reduction of one Region of the busy picture (list, merge), by Region number.
void BM_ReduceRegion(benchmark::State& benchState) {
  const auto region = static_cast<int32_t>(benchState.range(0));
  const AfterPixelPass after = RunPixelPassOf(PictureNamed("busy"));
  static pcebg::RunState state;
  state = after.state;
  pcebg::OpenMemoryFile(pcebg::kColourCodeSlot, after.colourCodes);
  for (auto _ : benchState) {
    pcebg::ReduceRegion(region / pcebg::kRegionColumns, region % pcebg::kRegionColumns, state);
    benchmark::DoNotOptimize(state.region.remapTable.data());
    (void)pcebg::TakeConsoleText();
  }
  int32_t colours = 0;
  for (const int32_t count : state.region.histogram) colours += count > 0 ? 1 : 0;
  benchState.counters["colours"] = colours;  // the Region's distinct ColourCodes
  pcebg::AbandonFiles();
}
BENCHMARK(BM_ReduceRegion)->DenseRange(0, pcebg::kRegionCount - 1)->Unit(benchmark::kMicrosecond);

// The tile set and map of the distinct-tiles picture: 1232 lookups that all miss.
void BM_TileSetAndMapPass(benchmark::State& benchState) {
  const std::vector<uint8_t>& bytes = PictureNamed("tiles");
  const pcebg::MemoryRun run = pcebg::ConvertInMemory(bytes.data(), bytes.size());
  (void)pcebg::TakeConsoleText();
  if (run.failure || run.tileCount != pcebg::kMapCells) std::abort();
  for (auto _ : benchState) {
    pcebg::OpenMemoryFile(pcebg::kRawTileSlotStage2, run.rawTiles);
    pcebg::OpenMemoryFile(pcebg::kTileSetSlot, {});
    pcebg::OpenMemoryFile(pcebg::kMapSlot, {});
    benchmark::DoNotOptimize(pcebg::RunTileSetAndMapPass());
    pcebg::AbandonFiles();
  }
}
BENCHMARK(BM_TileSetAndMapPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
