// The looks of cells and tiles for the tile budget of --max-tiles (tile_budget.h), and the
// tiles that each cell may take.
//
//   look    how a cell looks: its pixels in the working space, blurred by a Gaussian of sigma 1
//           pixel and taken at 4 x 4 points (the centres of its 2 x 2 blocks), close to what the
//           eye sees of a dither at viewing distance
//   tile    a distinct tile of the full result, or one made for some cells: its 64 entries,
//           which any cell may take in its own palette
//   choice  a tile that a cell may take, and how far its look in the cell's palette lies from
//           the cell's
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quality/float_lanes.h"
#include "quality/quality_stages.h"

namespace pcebg::quality {

// The compacted palettes of the run and the size of each, as the results show them.
struct ShownPalettes {
  std::span<const RegionPalette> palettes;
  std::span<const int32_t> sizes;
};

constexpr int32_t kBlock = 2;
constexpr int32_t kBlocksPerRow = kTileSize / kBlock;
constexpr int32_t kLookPoints = kBlocksPerRow * kBlocksPerRow;  // 16
constexpr int32_t kLookFloats = 3 * kLookPoints;                // l, then a, then b
constexpr int32_t kLookLanes = kLookFloats / kLanes;
// The tiles that each cell is measured against while tiles are dropped: those nearest it by mean
// colour, then the nearest of them by look.
constexpr int32_t kByMean = 48;
constexpr int32_t kChoices = 24;

// Threads that run the parts of the tile budget's work that do not depend on each other, made
// once for a run. Each piece of work is cut into kParts parts by tile or by cell; each part
// writes apart from the others and gives what it gives on any thread, so that the results are
// the same on every machine and for any number of threads. Where a thread cannot be made, the
// calling thread runs its parts. A part that throws (an allocation that fails) is rethrown on the
// calling thread, once every part has ended.
constexpr int32_t kParts = 8;
class Workers {
 public:
  Workers() {
    const auto threads = static_cast<int32_t>(std::thread::hardware_concurrency());
    for (int32_t j = 1; j < std::min(threads, kParts); ++j) {
      try {
        threads_.emplace_back([this] { Serve(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~Workers() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs part(k) for every k below kParts, and returns once all have run.
  void ForEachPart(const std::function<void(int32_t)>& part) {
    {
      const std::lock_guard lock(mutex_);
      job_ = &part;
      next_ = 0;
      running_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
    RunParts();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void Serve() {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      lock.unlock();
      RunParts();
      lock.lock();
      if (--running_ == 0) done_.notify_one();
    }
  }
  void RunParts() {
    for (int32_t k = next_.fetch_add(1); k < kParts; k = next_.fetch_add(1)) {
      try {
        (*job_)(k);
      } catch (...) {
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int32_t)>* job_ = nullptr;
  std::atomic<int32_t> next_{0};  // the next part to run
  uint64_t round_ = 0;            // counts the pieces of work handed out
  size_t running_ = 0;            // the threads still at the present piece
  bool stop_ = false;
  std::exception_ptr failure_;  // the first part's exception of the present piece
};

// Where part `part` of n things starts (and, for the next part, ends).
inline size_t PartStart(size_t n, int32_t part) { return n * static_cast<size_t>(part) / kParts; }

// Look{} is zero; a look made by default (Look x;) is not set, to be written before it is read.
struct Look {
  std::array<FloatLanes, kLookLanes> lanes;
};

// The sum over the points of the distances between two looks: like the mean difference that
// the eye sees, it weighs many small differences as much as a few large ones.
inline float Distance(const Look& x, const Look& y) {
  constexpr size_t kPointLanes = kLookPoints / kLanes;
  FloatLanes sum{};
  for (size_t i = 0; i < kPointLanes; ++i) {
    const FloatLanes dl = x.lanes[i] - y.lanes[i];
    const FloatLanes da = x.lanes[kPointLanes + i] - y.lanes[kPointLanes + i];
    const FloatLanes db = x.lanes[2 * kPointLanes + i] - y.lanes[2 * kPointLanes + i];
    const FloatLanes squared = dl * dl + da * da + db * db;
    FloatLanes root{};
    for (int32_t k = 0; k < kLanes; ++k) root[k] = std::sqrt(squared[k]);
    sum += root;
  }
  return sum[0] + sum[1] + sum[2] + sum[3];
}

// Coordinate i of a look: points 0-15 of l, then of a, then of b.
inline float& At(Look& look, int32_t i) {
  return reinterpret_cast<float*>(look.lanes.data())[i];  // NOLINT: lanes of floats
}

// The look of 64 colours, in rows of 8.
Look LookOf(const float* l, const float* a, const float* b);

// The mean colour of a look: the distance of two looks' means, times the points, is never more
// than the looks' distance.
inline Colour MeanOf(const Look& look) {
  Colour mean;
  Look copy = look;
  for (int32_t p = 0; p < kLookPoints; ++p) {
    mean.l += At(copy, p);
    mean.a += At(copy, kLookPoints + p);
    mean.b += At(copy, 2 * kLookPoints + p);
  }
  const float scale = 1.0f / kLookPoints;
  return {scale * mean.l, scale * mean.a, scale * mean.b};
}

// The points times the squared distance of two means, never more than the square of the looks'
// distance.
inline float SquaredMeanBound(const Colour& x, const Colour& y) {
  return kLookPoints * kLookPoints * SquaredDistance(x.l, x.a, x.b, y);
}

// The distinct tiles of the full result, and those made for groups of cells: the entries of
// each, and the tile of every cell of the full result.
struct Tiles {
  std::vector<std::array<uint8_t, kCellPixels>> patterns;
  std::vector<int32_t> tileOf;
  bool hasBlank = false;  // a tile of index 0 only
  int32_t Count() const { return static_cast<int32_t>(patterns.size()); }
};

// The distinct tiles of the cells' indices, in the order of their entries.
Tiles FindTiles(const uint8_t* indices, int32_t cellCount);

// The look and mean colour of every tile in every palette that a cell may take.
struct TileLooks {
  std::array<bool, kPalettes> taken{};
  std::array<std::array<Colour, kEntries>, kPalettes> entries{};
  std::array<int32_t, kPalettes> sizes{};
  int32_t count = 0;
  std::array<std::vector<Look, UnclearedAllocator<Look>>, kPalettes>
      looks;  // palette by palette, tile by tile
  std::array<std::vector<Colour>, kPalettes> means;
  int32_t Count() const { return count; }
  const Look& Of(uint8_t palette, int32_t tile) const {
    return looks[palette][static_cast<size_t>(tile)];
  }
  const Colour& MeanIn(uint8_t palette, int32_t tile) const {
    return means[palette][static_cast<size_t>(tile)];
  }
  // Takes back the last tile added.
  void RemoveLast() {
    --count;
    for (size_t p = 0; p < kPalettes; ++p) {
      if (!taken[p]) continue;
      looks[p].resize(static_cast<size_t>(count));
      means[p].resize(static_cast<size_t>(count));
    }
  }
  // Adds a tile: its look in every palette taken.
  void Add(const std::array<uint8_t, kCellPixels>& pattern);
  // The looks of a pattern in the palettes wanted (a count above 0), as Add would keep them.
  std::array<Look, kPalettes> LooksIn(const std::array<uint8_t, kCellPixels>& pattern,
                                      const std::array<int32_t, kPalettes>& wanted) const;
  // Looks at tile t again, now that its pattern is this one.
  void Replace(int32_t tile, const std::array<uint8_t, kCellPixels>& pattern);
  // Looks at the tiles given again (all of them where none is given), now that their patterns
  // are these, in parts on threads of their own.
  void ReplaceAll(const std::vector<std::array<uint8_t, kCellPixels>>& patterns,
                  std::span<const int32_t> tiles, Workers& workers);
  // Keeps only the looks of the tiles given, in rising order: they are numbered again from 0.
  void Keep(std::span<const int32_t> tiles);
};

// The looks of the tiles in every palette that a cell takes, with room for `room` tiles more.
TileLooks LookAtTiles(const Tiles& tiles, const ShownPalettes& shown, const CellGroups& groups,
                      int32_t cellCount, const HardwareColours& hardware, int32_t room,
                      Workers& workers);

// A tile that shows the mean of some cells' pixels in a palette: its entries diffused from
// pixel to pixel (Floyd and Steinberg's weights, in turn from left and from right) in the
// working space.
std::array<uint8_t, kCellPixels> MakeTile(const Planes<kCellPixels>& mean, const TileLooks& looks,
                                          uint8_t palette);

// Every cell's choices, nearest first: kChoices a cell.
struct Choices {
  std::vector<int32_t> tile;
  std::vector<float> cost;
  std::vector<int32_t> users;  // the cells that have each tile among their choices, tile by tile
  std::vector<int32_t> usersFrom;  // where each tile's users start, and the end
};

// The kChoices nearest tiles of every cell: the kByMean nearest by mean colour, then the
// nearest of those by look.
Choices FindChoices(const std::vector<Look>& cellLooks, const CellGroups& groups,
                    const TileLooks& looks, Workers& workers);

}  // namespace pcebg::quality
