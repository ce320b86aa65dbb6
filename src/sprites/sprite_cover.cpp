// The metasprite cover. Terms:
//   part     a 16 x 16 square of a grid laid over the frame's opaque bounding box
//   origin   where that grid starts: at the box's left or right and top or bottom edge
//   cost     kSpriteWeight for each sprite, and one for each pattern it takes in VRAM
// On each grid the cover is a greedy set cover: it takes, again and again, the sprite that shows
// the most parts not yet shown for its cost. Each part is shown by the first sprite over it; a
// sprite then shrinks to the smallest size that holds the pixels it shows. The cheapest grid wins.
#include "sprites/sprite_cover.h"

#include <algorithm>
#include <limits>

namespace pcebg {
namespace {

// A sprite costs as much as two patterns: the 64 sprites of the attribute table and the 16 of a
// scan line run out sooner than VRAM.
constexpr int32_t kSpriteWeight = 2;
constexpr int32_t kEmptyPart = -1;
constexpr int32_t kMixedPart = -2;

struct Box {
  int32_t left = std::numeric_limits<int32_t>::max();
  int32_t top = std::numeric_limits<int32_t>::max();
  int32_t right = std::numeric_limits<int32_t>::min();  // inclusive
  int32_t bottom = std::numeric_limits<int32_t>::min();
  bool Empty() const { return right < left; }
  void Add(int32_t x, int32_t y) {
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x);
    bottom = std::max(bottom, y);
  }
};

// The grid of parts from one origin, and the class of each part.
struct Grid {
  int32_t left = 0;
  int32_t top = 0;
  int32_t columns = 0;
  int32_t rows = 0;
  std::vector<int32_t> parts;  // kEmptyPart, kMixedPart or the class of its pixels
  std::vector<Box> boxes;      // the box of each part's pixels
  MixedPart mixed;             // the first part of two classes
};

Grid MakeGrid(std::span<const int16_t> classes, FrameSize size, const Box& box, bool fromRight,
              bool fromBottom) {
  Grid grid;
  grid.columns = (box.right - box.left) / kPatternSide + 1;
  grid.rows = (box.bottom - box.top) / kPatternSide + 1;
  grid.left = fromRight ? box.right + 1 - kPatternSide * grid.columns : box.left;
  grid.top = fromBottom ? box.bottom + 1 - kPatternSide * grid.rows : box.top;
  grid.parts.assign(static_cast<size_t>(grid.columns * grid.rows), kEmptyPart);
  grid.boxes.assign(grid.parts.size(), Box{});
  bool mixedFound = false;
  for (int32_t y = box.top; y <= box.bottom; ++y) {
    for (int32_t x = box.left; x <= box.right; ++x) {
      const int32_t c = classes[static_cast<size_t>(y * size.width + x)];
      if (c == kNoClass) continue;
      const int32_t part =
          (y - grid.top) / kPatternSide * grid.columns + (x - grid.left) / kPatternSide;
      grid.boxes[static_cast<size_t>(part)].Add(x, y);
      int32_t& held = grid.parts[static_cast<size_t>(part)];
      if (held == kEmptyPart) {
        held = c;
      } else if (held != c && held != kMixedPart) {
        if (!mixedFound) {
          grid.mixed = {grid.left + (x - grid.left) / kPatternSide * kPatternSide,
                        grid.top + (y - grid.top) / kPatternSide * kPatternSide, held, c};
          mixedFound = true;
        }
        held = kMixedPart;
      }
    }
  }
  return grid;
}

bool HasMixedPart(const Grid& grid) {
  return std::find(grid.parts.begin(), grid.parts.end(), kMixedPart) != grid.parts.end();
}

struct Candidate {
  int32_t column = 0;
  int32_t row = 0;
  SpriteShape shape;
  int32_t fresh = 0;  // the parts it would show first
};

// The parts not yet shown that a sprite at (column, row) would show, or 0 when they need two
// classes.
int32_t FreshParts(const Grid& grid, const std::vector<int16_t>& partOwner, int32_t column,
                   int32_t row, SpriteShape shape) {
  const int32_t lastColumn = std::min(grid.columns, column + shape.width / kPatternSide);
  const int32_t lastRow = std::min(grid.rows, row + shape.height / kPatternSide);
  int32_t fresh = 0;
  int32_t shownClass = kEmptyPart;
  for (int32_t r = row; r < lastRow; ++r) {
    for (int32_t c = column; c < lastColumn; ++c) {
      const size_t part = static_cast<size_t>(r * grid.columns + c);
      if (grid.parts[part] == kEmptyPart || partOwner[part] >= 0) continue;
      if (shownClass != kEmptyPart && shownClass != grid.parts[part]) return 0;
      shownClass = grid.parts[part];
      ++fresh;
    }
  }
  return fresh;
}

// True when a shows more for its cost than b; on a tie, when it shows more.
bool Better(const Candidate& a, const Candidate& b) {
  const int32_t costA = kSpriteWeight + a.shape.Patterns();
  const int32_t costB = kSpriteWeight + b.shape.Patterns();
  if (a.fresh * costB != b.fresh * costA) return a.fresh * costB > b.fresh * costA;
  return a.fresh > b.fresh;
}

// The smallest hardware sprite that holds a box, placed inside `within` (which holds the box).
SpritePlace ShrinkTo(const Box& box, const SpritePlace& within) {
  SpritePlace place = within;
  for (const SpriteShape shape : kSpriteShapes) {  // fewest patterns first
    if (shape.width > box.right - box.left && shape.height > box.bottom - box.top) {
      place.width = shape.width;
      place.height = shape.height;
      break;
    }
  }
  place.x = std::min(box.left, within.x + within.width - place.width);
  place.y = std::min(box.top, within.y + within.height - place.height);
  return place;
}

// The cover on one grid.
FrameCover CoverGrid(const Grid& grid, std::span<const int16_t> classes, FrameSize size) {
  FrameCover cover;
  std::vector<int16_t> partOwner(grid.parts.size(), -1);
  int32_t unshown = static_cast<int32_t>(
      std::count_if(grid.parts.begin(), grid.parts.end(), [](int32_t p) { return p >= 0; }));
  while (unshown > 0) {
    Candidate best;
    for (int32_t row = 0; row < grid.rows; ++row) {
      for (int32_t column = 0; column < grid.columns; ++column) {
        for (const SpriteShape shape : kSpriteShapes) {
          const Candidate candidate = {column, row, shape,
                                       FreshParts(grid, partOwner, column, row, shape)};
          if (candidate.fresh > 0 && (best.fresh == 0 || Better(candidate, best))) {
            best = candidate;
          }
        }
      }
    }
    const int16_t sprite = static_cast<int16_t>(cover.sprites.size());
    const int32_t lastColumn =
        std::min(grid.columns, best.column + best.shape.width / kPatternSide);
    const int32_t lastRow = std::min(grid.rows, best.row + best.shape.height / kPatternSide);
    for (int32_t r = best.row; r < lastRow; ++r) {
      for (int32_t c = best.column; c < lastColumn; ++c) {
        const size_t part = static_cast<size_t>(r * grid.columns + c);
        if (grid.parts[part] == kEmptyPart || partOwner[part] >= 0) continue;
        partOwner[part] = sprite;
        --unshown;
      }
    }
    cover.sprites.push_back({grid.left + kPatternSide * best.column,
                             grid.top + kPatternSide * best.row, best.shape.width,
                             best.shape.height});
  }
  // Each pixel is shown by the sprite of its part; each sprite then takes the least room.
  cover.owner.assign(static_cast<size_t>(size.Pixels()), -1);
  std::vector<Box> boxes(cover.sprites.size());
  for (int32_t row = 0; row < grid.rows; ++row) {
    for (int32_t column = 0; column < grid.columns; ++column) {
      const size_t part = static_cast<size_t>(row * grid.columns + column);
      const int16_t sprite = partOwner[part];
      if (sprite < 0) continue;
      const Box& box = grid.boxes[part];
      Box& into = boxes[static_cast<size_t>(sprite)];
      into.Add(box.left, box.top);
      into.Add(box.right, box.bottom);
      for (int32_t y = box.top; y <= box.bottom; ++y) {
        for (int32_t x = box.left; x <= box.right; ++x) {
          const size_t at = static_cast<size_t>(y * size.width + x);
          if (classes[at] != kNoClass) cover.owner[at] = sprite;
        }
      }
    }
  }
  for (size_t s = 0; s < cover.sprites.size(); ++s) {
    cover.sprites[s] = ShrinkTo(boxes[s], cover.sprites[s]);
  }
  return cover;
}

int32_t CostOf(const FrameCover& cover) {
  return kSpriteWeight * static_cast<int32_t>(cover.sprites.size()) + PatternsOf(cover.sprites);
}

}  // namespace

bool CoverFrame(std::span<const int16_t> classes, FrameSize size, FrameCover& cover,
                MixedPart& mixed) {
  Box box;
  for (int32_t y = 0; y < size.height; ++y) {
    for (int32_t x = 0; x < size.width; ++x) {
      if (classes[static_cast<size_t>(y * size.width + x)] != kNoClass) box.Add(x, y);
    }
  }
  cover.sprites.clear();
  cover.owner.assign(static_cast<size_t>(size.Pixels()), -1);
  if (box.Empty()) return true;  // a frame of no sprites
  bool covered = false;
  for (int32_t origin = 0; origin < 4; ++origin) {
    const bool fromRight = (origin & 1) != 0;
    const bool fromBottom = (origin & 2) != 0;
    // A box of whole parts has one grid only.
    if (fromRight && (box.right - box.left + 1) % kPatternSide == 0) continue;
    if (fromBottom && (box.bottom - box.top + 1) % kPatternSide == 0) continue;
    const Grid grid = MakeGrid(classes, size, box, fromRight, fromBottom);
    if (HasMixedPart(grid)) {
      if (origin == 0) mixed = grid.mixed;
      continue;
    }
    FrameCover tried = CoverGrid(grid, classes, size);
    if (covered) {
      const int32_t cost = CostOf(tried);
      const int32_t bestCost = CostOf(cover);
      if (cost > bestCost) continue;
      if (cost == bestCost &&
          MostSpritesOnALine(tried.sprites) >= MostSpritesOnALine(cover.sprites)) {
        continue;
      }
    }
    cover = std::move(tried);
    covered = true;
    // One sprite, as small as its pixels allow, is the cheapest cover there is.
    if (cover.sprites.size() == 1) break;
  }
  return covered;
}

int32_t MostSpritesOnALine(std::span<const SpritePlace> sprites) {
  if (sprites.empty()) return 0;
  int32_t top = std::numeric_limits<int32_t>::max();
  int32_t bottom = std::numeric_limits<int32_t>::min();
  for (const SpritePlace& s : sprites) {
    top = std::min(top, s.y);
    bottom = std::max(bottom, s.y + s.height);
  }
  std::vector<int32_t> starts(static_cast<size_t>(bottom - top + 1), 0);
  for (const SpritePlace& s : sprites) {
    ++starts[static_cast<size_t>(s.y - top)];
    --starts[static_cast<size_t>(s.y + s.height - top)];
  }
  int32_t most = 0;
  int32_t on = 0;
  for (const int32_t change : starts) {
    on += change;
    most = std::max(most, on);
  }
  return most;
}

int32_t PatternsOf(std::span<const SpritePlace> sprites) {
  int32_t patterns = 0;
  for (const SpritePlace& s : sprites)
    patterns += (s.width / kPatternSide) * (s.height / kPatternSide);
  return patterns;
}

}  // namespace pcebg
