// The region pass of --quality, --dither and --dither=ordered (the stages: quality_stages.h), and
// what it leaves: the palettes compacted to the entries that pixels use, the console lines,
// PaletteFile, RawTileFile (Region by Region for a 352 x 224 picture, else in map order) and the
// preview. The calls of the console, the files and the preview are all in EmitQualityResults
// and DrawCells.
#include "quality/quality_reduction.h"

#include <algorithm>
#include <span>

#include "preview/preview_screen.h"
#include "quality/cell_picture.h"
#include "quality/quality_stages.h"
#include "quality/tile_budget.h"
#include "reduction/region_encoder.h"
#include "run/console.h"

namespace pcebg {
namespace quality {

// Keeps the entries that pixels use, by use descending behind entry 0 (the lowest ColourCode on
// a tie), renumbers the pixels and fills the rest of each palette with colour 0.
CompactPalettes Compact(const PaletteChoice& choice, CellIndices& indices) {
  const CellGroups& groups = choice.groups;
  const auto cells = static_cast<int32_t>(indices.size() / kCellPixels);
  // Counted in four tallies side by side, so that a run of equal indices does not wait on
  // itself.
  constexpr int32_t kTallies = 4;
  std::array<std::array<std::array<int32_t, kEntries>, kTallies>, kPalettes> tallies{};
  for (int32_t c = 0; c < cells; ++c) {
    auto& counts = tallies[groups[static_cast<size_t>(c)]];
    const uint8_t* cell = indices.data() + static_cast<size_t>(c * kCellPixels);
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
  CompactPalettes compact;
  std::array<std::array<uint8_t, kEntries>, kPalettes> renumber{};
  for (int32_t p = 0; p < choice.palettes.count; ++p) {
    const auto at = static_cast<size_t>(p);
    const Palette& palette = choice.palettes.palettes[at];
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
    compact.palettes[at].fill(choice.palettes.shared);
    for (int32_t i = 0; i < used; ++i) {
      const auto k = static_cast<size_t>(order[static_cast<size_t>(i)]);
      renumber[at][k] = static_cast<uint8_t>(i + 1);
      compact.palettes[at][static_cast<size_t>(i + 1)] = palette.code[k];
    }
    compact.sizes[at] = used + 1;
  }
  for (int32_t c = 0; c < cells; ++c) {
    const auto& to = renumber[groups[static_cast<size_t>(c)]];
    uint8_t* cell = indices.data() + static_cast<size_t>(c * kCellPixels);
    for (int32_t i = 0; i < kCellPixels; ++i) cell[i] = to[cell[i]];
  }
  return compact;
}

// The palettes and the palette of every cell, fitted to the picture's points. A dither measures
// the cells on the choice axes, where it mixes the entries: their points there are made a cell at
// a time from the picture, once the table of the working space's points is gone.
PaletteChoice FitToPoints(PictureRows& picture, bool dithered, int32_t count,
                          const HardwareColours& hardware, std::optional<ColourCode> colourZero) {
  PaletteChoice choice;
  {
    const Points points = LoadPoints(picture);
    const CellPointSource source{&points};
    const Points means = MeanOfCells(source);
    choice.groups = GroupCellsByColour(means, count);
    choice.palettes = FitPalettes(points, choice.groups, count, hardware, colourZero);
    if (!dithered) {
      choice.groups =
          MoveCellsToBestPalettes(source, means, choice.palettes.InUse(), false, choice.groups);
      return choice;
    }
  }
  const CellPointSource onAxes{nullptr, &picture};
  choice.groups = MoveCellsToBestPalettes(onAxes, MeanOfCells(onAxes), choice.palettes.InUse(),
                                          true, choice.groups);
  return choice;
}

ChosenPalettes ChoosePalettes(PictureRows& picture, Reduction reduction, int32_t count,
                              const HardwareColours& hardware,
                              std::optional<ColourCode> colourZero) {
  if (std::optional<PaletteChoice> exact =
          FindExactPalettes(picture, count, hardware, colourZero)) {
    return {std::move(*exact), true};
  }
  const bool dithered = reduction != Reduction::kQuality;
  return {FitToPoints(picture, dithered, count, hardware, colourZero), false};
}

namespace {

// Every pixel's entry in its cell's palette, as the mode maps them.
CellIndices MapPixels(PictureRows& picture, const PaletteChoice& choice, Reduction reduction) {
  if (reduction == Reduction::kDither) return MapWithErrorDiffusion(picture, choice);
  if (reduction == Reduction::kOrderedDither) return MapWithOrderedDither(picture, choice);
  return MapToNearestEntries(picture, choice);
}

}  // namespace

void CopyRegionIndices(const CellPicture& picture, int32_t region, RegionIndices& indices) {
  const int32_t columns = picture.size.Columns();
  for (int32_t y = 0; y < kRegionHeight; ++y) {
    for (int32_t x = 0; x < kRegionWidth; x += kTileSize) {
      const auto from = static_cast<size_t>(
          CellPixelIndex(columns, RegionLeft(region) + x, RegionTop(region) + y));
      std::copy_n(picture.entries.begin() + static_cast<std::ptrdiff_t>(from), kTileSize,
                  indices[static_cast<size_t>(y)].begin() + x);
    }
  }
}

void DrawCells(const CellPicture& picture, const CellBlock& block) {
  const int32_t columns = picture.size.Columns();
  // The cells right of the screen or below it are not drawn: the screen would drop them.
  constexpr int32_t kScreenColumns = kScreenWidth / kTileSize;
  constexpr int32_t kScreenRows = kScreenHeight / kTileSize;
  const int32_t right = std::min(block.left + block.columns, kScreenColumns);
  for (int32_t row = block.top; row < block.top + block.rows; ++row) {
    for (int32_t column = block.left; row < kScreenRows && column < right; ++column) {
      const auto cell = static_cast<size_t>(row * columns + column);
      const uint8_t* entries = picture.entries.data() + cell * kCellPixels;
      for (int32_t y = 0; y < kTileSize; ++y) {
        ShowPaletteRow(column * kTileSize, row * kTileSize + y,
                       std::span<const uint8_t>(entries + y * kTileSize, kTileSize),
                       picture.palettes[picture.cellPalette[cell]]);
      }
    }
    RefreshPreview();
  }
}

namespace {

// Prints the background line and a palette size line for each palette, and writes the palettes
// and the tiles, with the cells on the preview.
void EmitQualityResults(const CellPicture& picture, const CompactPalettes& compact, int32_t count,
                        Run& run) {
  run.console.PrintBackgroundLine(run.state.backgroundColour, run.state.backgroundCount);
  for (int32_t p = 0; p < count; ++p) {
    run.console.PrintPaletteSizeLine(compact.sizes[static_cast<size_t>(p)]);
    WriteRegionPalette(run.files[kPaletteSlot], compact.palettes[static_cast<size_t>(p)]);
  }
  if (picture.size.IsRegionGrid()) {
    RegionIndices& indices = run.state.region.indices;
    for (int32_t r = 0; r < kRegionCount; ++r) {
      CopyRegionIndices(picture, r, indices);
      DrawCells(picture, RegionBlock(r));
      WriteRegionTiles(run.files[kRawTileSlotStage1], indices);
    }
  } else {
    DrawCells(picture, WholeMap(picture.size));
    WriteCellTiles(run.files[kRawTileSlotStage1], picture.entries);
  }
  PresentPreview();
}

}  // namespace

}  // namespace quality

RunFailure RunQualityRegionPass(Run& run, const Picture& picture, Reduction reduction,
                                const ResultLayout& layout, std::optional<int32_t> maxTiles,
                                std::optional<ColourCode> colourZero) {
  using namespace quality;
  const HardwareColours hardware = LoadHardwareColours();
  PictureRows rows(picture);
  const auto [choice, exact] =
      ChoosePalettes(rows, reduction, layout.paletteCount, hardware, colourZero);
  // A picture that its palettes hold exactly shows its own colours in every mode.
  const Reduction mapping = exact ? Reduction::kQuality : reduction;
  CellIndices indices = MapPixels(rows, choice, mapping);
  if (rows.failure) return rows.failure;
  const CompactPalettes compact = Compact(choice, indices);
  if (const std::optional<int32_t> budget = TileBudget(maxTiles, layout)) {
    KeepTilesWithinBudget(picture, {compact.palettes, compact.sizes}, choice.groups, hardware,
                          mapping, *budget, layout.blankTile, indices);
  }
  RunState& state = run.state;
  state.backgroundColour = choice.palettes.shared;
  state.backgroundCount = static_cast<int32_t>(std::count(indices.begin(), indices.end(), 0));
  for (size_t c = 0; c < static_cast<size_t>(picture.Size().Cells()); ++c) {
    state.cellPalettes[c] = static_cast<uint8_t>(layout.firstPalette + choice.groups[c]);
  }
  const CellPicture reduced{picture.Size(), std::move(indices), choice.groups, compact.palettes};
  EmitQualityResults(reduced, compact, layout.paletteCount, run);
  return {};
}

}  // namespace pcebg
