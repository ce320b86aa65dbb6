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

// The function-local static is filled on the first call and lives until the process exits, so the
// four pictures are generated once and the references handed out stay valid.
const std::vector<NamedPicture>& Pictures() {
  static const std::vector<NamedPicture> pictures = pcebg::bench::MakeAllPictures();
  return pictures;
}

const std::vector<uint8_t>& PictureNamed(const char* name) {
  for (const NamedPicture& picture : Pictures()) {
    if (picture.name == name) return picture.bytes;
  }
  // A misspelt name ends the process here, so no benchmark can report a time for a picture that
  // does not exist.
  std::abort();
}

// The state a run has after its pixel pass, with ColourCodeFile in slot 2.
struct AfterPixelPass {
  pcebg::RunState state;
  std::vector<uint8_t> colourCodes;
};

AfterPixelPass RunPixelPassOf(const std::vector<uint8_t>& bytes) {
  pcebg::Picture picture;
  pcebg::Run run(pcebg::Storage::kMemory);
  AfterPixelPass after;
  pcebg::SetUpPreview();
  if (pcebg::LoadPictureFromBytes(bytes.data(), bytes.size(), picture)) std::abort();
  run.files.OpenMemory(pcebg::kColourCodeSlot, {});
  if (pcebg::RunPixelPass(run, picture)) std::abort();
  // The local run is destroyed on return, so its bytes are moved out and its state copied into the
  // result.
  after.colourCodes = std::move(run.files[pcebg::kColourCodeSlot].bytes);
  after.state = run.state;
  return after;
}

// The picture is looked up before the loop, so generating it is not timed; reading the BMP bytes
// is, since the conversion starts from them.
void BM_ConvertInMemory(benchmark::State& benchState, const char* name) {
  const std::vector<uint8_t>& bytes = PictureNamed(name);
  for (auto _ : benchState) {
    pcebg::MemoryRun run = pcebg::ConvertInMemory(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(run.map.data());
  }
}
// The second argument only labels the case in the report; the string is what reaches PictureNamed.
BENCHMARK_CAPTURE(BM_ConvertInMemory, busy, "busy")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertInMemory, flat, "flat")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertInMemory, tiles, "tiles")->Unit(benchmark::kMicrosecond);

// The picture is loaded once, outside the timing. Each iteration opens an empty slot in a fresh
// Run, so no output of the previous one is left in it; that setup is part of the measured time.
void BM_PixelPass(benchmark::State& benchState) {
  pcebg::Picture picture;
  const std::vector<uint8_t>& bytes = PictureNamed("busy");
  if (pcebg::LoadPictureFromBytes(bytes.data(), bytes.size(), picture)) std::abort();
  for (auto _ : benchState) {
    pcebg::Run run(pcebg::Storage::kMemory);
    run.files.OpenMemory(pcebg::kColourCodeSlot, {});
    if (pcebg::RunPixelPass(run, picture)) std::abort();
    benchmark::DoNotOptimize(run.files[pcebg::kColourCodeSlot].bytes.data());
  }
}
BENCHMARK(BM_PixelPass)->Unit(benchmark::kMicrosecond);

// The 16 Regions of the busy picture reduced and encoded, from a run's state after its pixel pass.
void BM_RegionPass(benchmark::State& benchState) {
  const AfterPixelPass after = RunPixelPassOf(PictureNamed("busy"));
  for (auto _ : benchState) {
    pcebg::Run run(pcebg::Storage::kMemory);
    // Every iteration starts again from the same saved state and codes, whatever the pass before
    // it changed; these copies are timed too.
    run.state = after.state;
    run.files.OpenMemory(pcebg::kColourCodeSlot, after.colourCodes);
    run.files.OpenMemory(pcebg::kPaletteSlot, {});
    run.files.OpenMemory(pcebg::kRawTileSlotStage1, {});
    if (pcebg::RunRegionPass(run)) std::abort();
    benchmark::DoNotOptimize(run.files[pcebg::kRawTileSlotStage1].bytes.data());
  }
}
BENCHMARK(BM_RegionPass)->Unit(benchmark::kMicrosecond);

// The reduction of one Region of the busy picture (list, merge), by Region number.
void BM_ReduceRegion(benchmark::State& benchState) {
  const auto region = static_cast<int32_t>(benchState.range(0));
  const AfterPixelPass after = RunPixelPassOf(PictureNamed("busy"));
  // Unlike in BM_RegionPass, one Run and one set of buckets serve all iterations, so their setup
  // stays out of the time.
  pcebg::Run run(pcebg::Storage::kMemory);
  run.state = after.state;
  run.files.OpenMemory(pcebg::kColourCodeSlot, after.colourCodes);
  pcebg::ColourBuckets buckets;
  for (auto _ : benchState) {
    // Regions are numbered row by row: the quotient is the Region's row, the remainder its column.
    pcebg::ReduceRegion(run, region / pcebg::kRegionColumns, region % pcebg::kRegionColumns,
                        buckets);
    benchmark::DoNotOptimize(run.state.region.remapTable.data());
    (void)run.console.TakeText();
  }
  // The histogram still holds the last iteration's counts; each code with a count above 0 adds
  // one, so counts 5, 0, 2 give 2 colours.
  int32_t colours = 0;
  for (const int32_t count : run.state.region.histogram) colours += count > 0 ? 1 : 0;
  benchState.counters["colours"] = colours;  // the Region's distinct ColourCodes
}
// DenseRange includes both ends, hence the - 1: one benchmark for each Region number.
BENCHMARK(BM_ReduceRegion)->DenseRange(0, pcebg::kRegionCount - 1)->Unit(benchmark::kMicrosecond);

// The tile set and map of the distinct-tiles picture: 1232 lookups that all miss.
void BM_TileSetAndMapPass(benchmark::State& benchState) {
  const std::vector<uint8_t>& bytes = PictureNamed("tiles");
  const pcebg::MemoryRun result = pcebg::ConvertInMemory(bytes.data(), bytes.size());
  // If any two tiles were merged, tileCount would fall below kMapCells and some lookups would hit,
  // so the benchmark refuses to run.
  if (result.failure || result.tileCount != pcebg::kMapCells) std::abort();
  for (auto _ : benchState) {
    pcebg::Run run(pcebg::Storage::kMemory);
    // This Run skips the earlier passes, so the palettes of the cells and the raw tiles are
    // supplied by hand.
    run.state.cellPalettes = pcebg::kRegionPalettes;
    run.files.OpenMemory(pcebg::kRawTileSlotStage2, result.rawTiles);
    run.files.OpenMemory(pcebg::kTileSetSlot, {});
    run.files.OpenMemory(pcebg::kMapSlot, {});
    benchmark::DoNotOptimize(pcebg::RunTileSetAndMapPass(run));
  }
}
BENCHMARK(BM_TileSetAndMapPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
