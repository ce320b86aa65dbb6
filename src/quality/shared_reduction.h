// The reduction of --shared: several pictures of one size reduced together to one set of
// palettes, every cell of every picture shown in one of them, as --quality, --dither or
// --dither=ordered would reduce a picture alone.
//
// A cell whose pixels are the same in two pictures (at the same place) ends up with the same
// palette and the same entries in both: the palettes are fitted to the cells of all the pictures
// at once, and a cell's palette and entries depend on nothing but its own pixels, except for the
// error that --dither carries into it, which may only come from cells that are the same in every
// picture in which it is the same.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quality/quality_stages.h"
#include "readers/picture_file.h"
#include "reduction/conversion_types.h"
#include "results/result_layout.h"

namespace pcebg::quality {

// What the reduction of the pictures gives.
struct SharedCells {
  ColourCode background = 0;    // colour 0
  int64_t backgroundCount = 0;  // the pixels of index 0, in all the pictures
  std::array<RegionPalette, kPalettes> palettes{};
  std::array<int32_t, kPalettes> sizes{};  // the entries that each palette has
  // Every cell's 64 entries, the first picture's cells in map order, then the next picture's.
  std::vector<uint8_t> entries;
  std::vector<uint8_t> cellPalette;  // the palette of each of those cells, from 0
};

// For each picture and cell (in map order, picture after picture): the first picture whose cell
// there has the same pixels.
std::vector<int32_t> SameCellClasses(std::span<const Picture> pictures);

// The carry rule of picture `picture`: the error of cell q may go into cell p when every picture
// whose cell p is the same as this one's also has the same cell q.
CarryRule SharedCarryRule(const std::vector<int32_t>& classes, int32_t pictures, int32_t picture,
                          PictureSize size);

// The pictures, all of one size, reduced together in the mode (kQuality, kDither or
// kOrderedDither) to the layout's palettes; with a budget, the cells of all of them take at most
// that many distinct tiles (each cell its nearest kept tile), with colourZero that colour 0.
SharedCells ReduceShared(std::span<const Picture> pictures, Reduction reduction,
                         const ResultLayout& layout, std::optional<int32_t> budget,
                         std::optional<ColourCode> colourZero);

}  // namespace pcebg::quality
