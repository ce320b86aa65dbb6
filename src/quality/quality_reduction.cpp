// The region pass of --quality, --dither and --dither=ordered (the stages: quality_work.h), and
// what it leaves: the palettes compacted to the entries that pixels use, the console lines,
// PaletteFile, RawTileFile (Region by Region for a 352 x 224 picture, else in map order) and the
// preview.
#include "quality/quality_reduction.h"

#include <algorithm>

#include "preview/preview_screen.h"
#include "quality/quality_work.h"
#include "reduction/region_encoder.h"
#include "run/console.h"

namespace pcebg {
namespace quality {

QualityWork& TheWork() {
  static QualityWork work;
  return work;
}

namespace {

// Keeps the entries that pixels use, by use descending behind entry 0 (the lowest ColourCode on
// a tie), renumbers the pixels and fills the rest of each palette with colour 0. Returns the
// palettes and leaves their sizes.
std::array<RegionPalette, kPalettes> CompactPalettes(ColourCode shared, QualityWork& work,
                                                     std::array<int32_t, kPalettes>& sizes) {
  // Counted in four tallies side by side, so that a run of equal indices does not wait on
  // itself.
  constexpr int32_t kTallies = 4;
  std::array<std::array<std::array<int32_t, kEntries>, kTallies>, kPalettes> tallies{};
  for (int32_t c = 0; c < work.cells; ++c) {
    auto& counts = tallies[work.groups[static_cast<size_t>(c)]];
    const uint8_t* cell = work.indices.data() + static_cast<size_t>(c * kCellPixels);
    for (int32_t i = 0; i < kCellPixels; i += kTallies) {
      for (int32_t t = 0; t < kTallies; ++t) ++counts[static_cast<size_t>(t)][cell[i + t]];
    }
  }
  std::array<std::array<int32_t, kEntries>, kPalettes> uses{};
  for (size_t p = 0; p < kPalettes; ++p) {
    for (size_t k = 0; k < kEntries; ++k) {
      for (size_t t = 0; t < kTallies; ++t) uses[p][k] += tallies[p][t][k];
    }
  }
  std::array<RegionPalette, kPalettes> palettes{};
  std::array<std::array<uint8_t, kEntries>, kPalettes> renumber{};
  for (int32_t p = 0; p < work.paletteCount; ++p) {
    const auto at = static_cast<size_t>(p);
    const Palette& palette = work.palettes[at];
    std::array<int32_t, kEntries> order{};
    int32_t used = 0;
    for (int32_t k = 1; k < palette.entries; ++k) {
      if (uses[at][static_cast<size_t>(k)] > 0) order[static_cast<size_t>(used++)] = k;
    }
    std::sort(order.begin(), order.begin() + used, [&](int32_t x, int32_t y) {
      const int32_t ux = uses[at][static_cast<size_t>(x)];
      const int32_t uy = uses[at][static_cast<size_t>(y)];
      return ux != uy ? ux > uy
                      : palette.code[static_cast<size_t>(x)] < palette.code[static_cast<size_t>(y)];
    });
    palettes[at].fill(shared);
    for (int32_t i = 0; i < used; ++i) {
      const auto k = static_cast<size_t>(order[static_cast<size_t>(i)]);
      renumber[at][k] = static_cast<uint8_t>(i + 1);
      palettes[at][static_cast<size_t>(i + 1)] = palette.code[k];
    }
    sizes[at] = used + 1;
  }
  for (int32_t c = 0; c < work.cells; ++c) {
    const auto& to = renumber[work.groups[static_cast<size_t>(c)]];
    for (int32_t i = 0; i < kCellPixels; ++i) {
      uint8_t& index = work.indices[static_cast<size_t>(c * kCellPixels + i)];
      index = to[index];
    }
  }
  return palettes;
}

// The indices of a Region, row by row, from the cells' indices.
void CopyRegionIndices(const QualityWork& work, int32_t region, RegionIndices& indices) {
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    for (int32_t x = 0; x < kRegionWidth; x += kTileSize) {
      const auto from = static_cast<size_t>(
          CellPixelIndex(kMapColumns, RegionLeft(region) + x, RegionTop(region) + y));
      std::copy_n(work.indices.begin() + static_cast<std::ptrdiff_t>(from), kTileSize,
                  indices[static_cast<size_t>(y)].begin() + x);
    }
  }
}

// The Region on the preview, each cell in the colours of its own palette.
void DrawRegion(const QualityWork& work, int32_t region,
                const std::array<RegionPalette, kPalettes>& palettes,
                const RegionIndices& indices) {
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    const int32_t top = RegionTop(region) + y;
    for (int32_t x = 0; x < kRegionWidth; x += kTileSize) {
      const int32_t left = RegionLeft(region) + x;
      const int32_t cell = (top / kTileSize) * kMapColumns + left / kTileSize;
      ShowPaletteRow(
          left, top,
          std::span<const uint8_t>(indices[static_cast<size_t>(y)].data() + x, kTileSize),
          palettes[work.groups[static_cast<size_t>(cell)]]);
    }
    if ((y & (kTileSize - 1)) == kTileSize - 1) RefreshPreview();
  }
}

// The cells on the preview in map order, each in the colours of its own palette.
void DrawCells(const QualityWork& work, const std::array<RegionPalette, kPalettes>& palettes) {
  for (int32_t c = 0; c < work.cells; ++c) {
    const int32_t left = (c % work.columns) * kTileSize;
    const int32_t top = (c / work.columns) * kTileSize;
    const uint8_t* cell = work.indices.data() + static_cast<size_t>(c * kCellPixels);
    for (int32_t y = 0; y < kTileSize; ++y) {
      ShowPaletteRow(left, top + y, std::span<const uint8_t>(cell + y * kTileSize, kTileSize),
                     palettes[work.groups[static_cast<size_t>(c)]]);
    }
    if (c % work.columns == work.columns - 1) RefreshPreview();
  }
}

}  // namespace

void WriteQualityResults(ColourCode shared, int32_t firstPalette, QualityWork& work, Run& run) {
  RunState& state = run.state;
  std::array<int32_t, kPalettes> sizes{};
  const std::array<RegionPalette, kPalettes> palettes = CompactPalettes(shared, work, sizes);
  const auto pixels = static_cast<std::ptrdiff_t>(work.cells * kCellPixels);
  state.backgroundColour = shared;
  state.backgroundCount =
      static_cast<int32_t>(std::count(work.indices.begin(), work.indices.begin() + pixels, 0));
  for (int32_t c = 0; c < work.cells; ++c) {
    state.cellPalettes[static_cast<size_t>(c)] =
        static_cast<uint8_t>(firstPalette + work.groups[static_cast<size_t>(c)]);
  }
  run.console.PrintBackgroundLine(state.backgroundColour, state.backgroundCount);
  for (int32_t p = 0; p < work.paletteCount; ++p) {
    run.console.PrintPaletteSizeLine(sizes[static_cast<size_t>(p)]);
    WriteRegionPalette(run.files[kPaletteSlot], palettes[static_cast<size_t>(p)]);
  }
  if (work.size.IsRegionGrid()) {
    RegionIndices& indices = state.region.indices;
    for (int32_t r = 0; r < kRegionCount; ++r) {
      CopyRegionIndices(work, r, indices);
      DrawRegion(work, r, palettes, indices);
      WriteRegionTiles(run.files[kRawTileSlotStage1], indices);
    }
  } else {
    DrawCells(work, palettes);
    WriteCellTiles(run.files[kRawTileSlotStage1],
                   std::span<const uint8_t>(work.indices.data(), static_cast<size_t>(pixels)));
  }
  PresentPreview();
}

}  // namespace quality

RunFailure RunQualityRegionPass(Run& run, const Picture& picture, Reduction reduction,
                                const ResultLayout& layout) {
  using namespace quality;
  QualityWork& work = TheWork();
  work.size = picture.Size();
  work.columns = work.size.Columns();
  work.cells = work.size.Cells();
  work.paletteCount = layout.paletteCount;
  for (Palette& palette : work.palettes) palette = {};
  LoadHardwareColours(work);
  ColourCode shared = 0;
  const bool exact = FindExactPalettes(picture, work, shared);
  if (!exact) {
    LoadPoints(picture, reduction != Reduction::kQuality, work);
    GroupCellsByColour(work);
    shared = FitPalettes(work);
    MoveCellsToBestPalettes(reduction != Reduction::kQuality, work);
  }
  // A picture that its palettes hold exactly shows its own colours in every mode.
  if (exact || reduction == Reduction::kQuality) {
    MapToNearestEntries(picture, work);
  } else if (reduction == Reduction::kDither) {
    MapWithErrorDiffusion(picture, work);
  } else {
    MapWithOrderedDither(picture, work);
  }
  WriteQualityResults(shared, layout.firstPalette, work, run);
  return {};
}

}  // namespace pcebg
