// The reduction of --shared (shared_reduction.h): the pictures stacked one below the other into
// one picture, whose cells the palettes are fitted to and every cell's palette chosen for; the
// pixels mapped cell by cell on the stack (--quality, --dither=ordered), or each picture diffused
// on its own under its carry rule (--dither); the palettes compacted and the tile budget kept over
// all the cells at once.
#include "quality/shared_reduction.h"

#include <algorithm>
#include <cstring>

#include "quality/quality_reduction.h"
#include "quality/tile_budget.h"

namespace pcebg::quality {
namespace {

constexpr size_t kCellRowBytes = kTileSize * kBytesPerPixel;

// The pictures one below the other, top row first, as one picture as wide and as many times
// as tall.
Picture Stack(std::span<const Picture> pictures) {
  Picture stack;
  const Picture& first = pictures.front();
  stack.SetSize(first.width, first.height * static_cast<int32_t>(pictures.size()));
  stack.topDown = true;
  stack.rows.resize(stack.PixelBytes());
  uint8_t* out = stack.rows.data();
  for (const Picture& picture : pictures) {
    for (int32_t y = 0; y < picture.height; ++y, out += picture.StoredRowBytes()) {
      std::memcpy(out, picture.rows.data() + PixelOffset(picture, 0, y), picture.StoredRowBytes());
    }
  }
  return stack;
}

// The rows of a cell's pixels of a picture: 8 rows of 24 bytes.
const uint8_t* CellRow(const Picture& picture, int32_t cell, int32_t row) {
  const int32_t columns = picture.Size().Columns();
  return picture.rows.data() +
         PixelOffset(picture, (cell % columns) * kTileSize, (cell / columns) * kTileSize + row);
}

bool SameCell(const Picture& one, const Picture& other, int32_t cell) {
  for (int32_t row = 0; row < kTileSize; ++row) {
    if (std::memcmp(CellRow(one, cell, row), CellRow(other, cell, row), kCellRowBytes) != 0) {
      return false;
    }
  }
  return true;
}

uint64_t HashCell(const Picture& picture, int32_t cell) {
  uint64_t hash = 0xCBF29CE484222325u;
  for (int32_t row = 0; row < kTileSize; ++row) {
    const uint8_t* bytes = CellRow(picture, cell, row);
    for (size_t i = 0; i < kCellRowBytes; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3u;
  }
  return hash;
}

// The pixels mapped to entries as the mode maps them: cell by cell on the stack, or each picture
// diffused under its own carry rule.
CellIndices MapShared(std::span<const Picture> pictures, PictureRows& stack,
                      const PaletteChoice& choice, Reduction reduction,
                      const std::vector<int32_t>& classes) {
  if (reduction == Reduction::kQuality) return MapToNearestEntries(stack, choice);
  if (reduction == Reduction::kOrderedDither) return MapWithOrderedDither(stack, choice);
  const PictureSize size = pictures.front().Size();
  const auto cells = static_cast<size_t>(size.Cells());
  CellIndices indices;
  indices.reserve(cells * pictures.size() * kCellPixels);
  PaletteChoice own;
  own.palettes = choice.palettes;
  for (size_t i = 0; i < pictures.size(); ++i) {
    own.groups.assign(static_cast<size_t>(InWholeLanes(size.Cells())), 0);
    std::copy_n(choice.groups.begin() + static_cast<std::ptrdiff_t>(i * cells), cells,
                own.groups.begin());
    const CarryRule rule = SharedCarryRule(classes, static_cast<int32_t>(pictures.size()),
                                           static_cast<int32_t>(i), size);
    PictureRows rows(pictures[i]);
    const CellIndices mapped = MapWithErrorDiffusion(rows, own, &rule);
    indices.insert(indices.end(), mapped.begin(), mapped.end());
  }
  return indices;
}

}  // namespace

std::vector<int32_t> SameCellClasses(std::span<const Picture> pictures) {
  const PictureSize size = pictures.front().Size();
  const auto cells = static_cast<size_t>(size.Cells());
  std::vector<int32_t> classes(cells * pictures.size());
  // For each cell, the hash of every first picture of a class there.
  std::vector<std::vector<std::pair<uint64_t, int32_t>>> firsts(cells);
  for (size_t i = 0; i < pictures.size(); ++i) {
    for (size_t c = 0; c < cells; ++c) {
      const auto cell = static_cast<int32_t>(c);
      const uint64_t hash = HashCell(pictures[i], cell);
      int32_t same = static_cast<int32_t>(i);
      for (const auto& [other, first] : firsts[c]) {
        if (other == hash && SameCell(pictures[i], pictures[static_cast<size_t>(first)], cell)) {
          same = first;
          break;
        }
      }
      if (same == static_cast<int32_t>(i)) firsts[c].emplace_back(hash, same);
      classes[i * cells + c] = same;
    }
  }
  return classes;
}

CarryRule SharedCarryRule(const std::vector<int32_t>& classes, int32_t pictures, int32_t picture,
                          PictureSize size) {
  const int32_t columns = size.Columns();
  const int32_t rows = size.Rows();
  const auto cells = static_cast<size_t>(size.Cells());
  const auto classOf = [&](int32_t i, int32_t cell) {
    return classes[static_cast<size_t>(i) * cells + static_cast<size_t>(cell)];
  };
  // Every picture that has this one's cell p also has this one's cell q.
  const auto mayCarry = [&](int32_t q, int32_t p) {
    for (int32_t i = 0; i < pictures; ++i) {
      if (classOf(i, p) == classOf(picture, p) && classOf(i, q) != classOf(picture, q)) {
        return false;
      }
    }
    return true;
  };
  constexpr std::array<std::array<int32_t, 3>, 5> kNeighbours = {{
      {0, 1, kCarryRight},
      {0, -1, kCarryLeft},
      {1, 0, kCarryBelow},
      {1, 1, kCarryBelowRight},
      {1, -1, kCarryBelowLeft},
  }};
  CarryRule rule(cells, 0);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < columns; ++c) {
      uint8_t bits = 0;
      for (const auto& [down, across, bit] : kNeighbours) {
        const int32_t row = r + down;
        const int32_t column = c + across;
        if (row >= rows || column < 0 || column >= columns ||
            mayCarry(r * columns + c, row * columns + column)) {
          bits = static_cast<uint8_t>(bits | bit);
        }
      }
      rule[static_cast<size_t>(r * columns + c)] = bits;
    }
  }
  return rule;
}

SharedCells ReduceShared(std::span<const Picture> pictures, Reduction reduction,
                         const ResultLayout& layout, std::optional<int32_t> budget,
                         std::optional<ColourCode> colourZero) {
  const HardwareColours hardware = LoadHardwareColours();
  const Picture stack = Stack(pictures);
  const std::vector<int32_t> classes = SameCellClasses(pictures);
  PictureRows stackRows(stack);
  const auto [choice, exact] =
      ChoosePalettes(stackRows, reduction, layout.paletteCount, hardware, colourZero);
  // Pictures that the palettes hold exactly show their own colours in every mode.
  const Reduction mapping = exact ? Reduction::kQuality : reduction;
  CellIndices indices = MapShared(pictures, stackRows, choice, mapping, classes);
  const CompactPalettes compact = Compact(choice, indices);
  if (budget) {
    // Each cell takes its nearest kept tile: an error carried from cell to cell would make a
    // cell's tile depend on the cells before it.
    KeepTilesWithinBudget(stack, {compact.palettes, compact.sizes}, choice.groups, hardware,
                          Reduction::kQuality, *budget, layout.blankTile, indices);
  }
  SharedCells shared;
  shared.background = choice.palettes.shared;
  shared.backgroundCount = std::count(indices.begin(), indices.end(), 0);
  shared.palettes = compact.palettes;
  shared.sizes = compact.sizes;
  const auto cells = static_cast<size_t>(stack.Size().Cells());
  shared.cellPalette.assign(choice.groups.begin(),
                            choice.groups.begin() + static_cast<std::ptrdiff_t>(cells));
  shared.entries = std::move(indices);
  return shared;
}

}  // namespace pcebg::quality
