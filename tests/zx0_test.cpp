// The ZX0 compressor and decoder: round trips on the hard cases of the format, the offset limit
// of the VRAM ring buffer, a stream made by hand, and damaged streams refused.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "compress/zx0_compressor.h"
#include "compress/zx0_decoder.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// `before` random bytes, then `length` bytes copied from `offset` back (offset <= before).
Bytes RepeatAt(size_t before, size_t length, size_t offset) {
  Bytes bytes = RandomBytes(before, static_cast<uint32_t>(before + 7 * length + 13 * offset));
  for (size_t i = 0; i < length; ++i) bytes.push_back(bytes[bytes.size() - offset]);
  return bytes;
}

// Like a tile set: 32-byte records, many of them variants of a few, with runs of zeros.
Bytes TileLike(size_t tiles) {
  std::mt19937 random(5);
  const Bytes shapes = RandomBytes(8 * 32, 9);
  Bytes bytes;
  for (size_t t = 0; t < tiles; ++t) {
    const size_t shape = random() % 8;
    for (size_t i = 0; i < 32; ++i) {
      const bool blank = random() % 5 == 0;
      bytes.push_back(blank ? 0 : shapes[32 * shape + i] ^ static_cast<uint8_t>(random() % 7 == 0));
    }
  }
  return bytes;
}

struct RoundTrip {
  const char* name;
  std::function<Bytes()> data;
  int32_t maxOffset;
  int32_t largestOffset;  // The farthest copy that the stream must use; -1 for any in the limit.
  // The stream is at most this long (for random data, one run of literals and a copy); 0 for no
  // bound but the data's.
  size_t largestStream;
};

const RoundTrip kRoundTrips[] = {
    {"empty", [] { return Bytes{}; }, kZx0MaxOffset, 0, 0},
    {"one_byte", [] { return Bytes{0x5A}; }, kZx0MaxOffset, 0, 4},
    {"two_bytes_alike",
     [] {
       return Bytes{7, 7};
     },
     kZx0MaxOffset, 1, 5},
    {"all_equal", [] { return Bytes(40000, 0xAA); }, kZx0MaxOffset, 1, 24},
    {"all_equal_vram", [] { return Bytes(40000, 0); }, kZx0VramOffset, 1, 24},
    {"random", [] { return RandomBytes(20000, 1); }, kZx0MaxOffset, -1, 20006},
    {"random_vram", [] { return RandomBytes(20000, 2); }, kZx0VramOffset, -1, 20006},
    {"tile_like", [] { return TileLike(1200); }, kZx0MaxOffset, -1, 0},
    {"tile_like_vram", [] { return TileLike(1200); }, kZx0VramOffset, -1, 0},
    {"longest_offset", [] { return RepeatAt(32640, 400, 32640); }, kZx0MaxOffset, 32640, 32652},
    {"vram_offset", [] { return RepeatAt(2048, 400, 2048); }, kZx0VramOffset, 2048, 2060},
    {"beyond_vram_offset", [] { return RepeatAt(2049, 400, 2049); }, kZx0VramOffset, -1, 0},
    // Offsets where the high part or its gamma code grows, and lengths where the codes of
    // literal runs and copies grow.
    {"offset_128", [] { return RepeatAt(300, 40, 128); }, kZx0MaxOffset, 128, 0},
    {"offset_129", [] { return RepeatAt(300, 40, 129); }, kZx0MaxOffset, 129, 0},
    {"offset_256", [] { return RepeatAt(300, 40, 256); }, kZx0MaxOffset, 256, 0},
    {"offset_257", [] { return RepeatAt(300, 40, 257); }, kZx0MaxOffset, 257, 0},
    {"offset_16384", [] { return RepeatAt(16400, 40, 16384); }, kZx0MaxOffset, 16384, 0},
    {"offset_16385", [] { return RepeatAt(16400, 40, 16385); }, kZx0MaxOffset, 16385, 0},
    {"copy_2", [] { return RepeatAt(64, 2, 3); }, kZx0MaxOffset, -1, 0},
    {"copy_3", [] { return RepeatAt(64, 3, 3); }, kZx0MaxOffset, -1, 0},
    {"copy_255", [] { return RepeatAt(600, 255, 300); }, kZx0MaxOffset, 300, 0},
    {"copy_256", [] { return RepeatAt(600, 256, 300); }, kZx0MaxOffset, 300, 0},
    {"copy_257", [] { return RepeatAt(600, 257, 300); }, kZx0MaxOffset, 300, 0},
    {"copy_65535", [] { return RepeatAt(100, 65535, 1); }, kZx0MaxOffset, -1, 110},
    {"copy_65536", [] { return RepeatAt(100, 65536, 1); }, kZx0MaxOffset, -1, 0},
    {"copy_70000_vram", [] { return RepeatAt(3000, 70000, 2048); }, kZx0VramOffset, 2048, 0},
    {"literals_255", [] { return RandomBytes(255, 3); }, kZx0MaxOffset, -1, 260},
    {"literals_256", [] { return RandomBytes(256, 4); }, kZx0MaxOffset, -1, 261},
    {"literals_65536", [] { return RandomBytes(65536, 6); }, kZx0MaxOffset, -1, 65543},
};

class Zx0RoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(Zx0RoundTrip, decodes_to_the_data_within_the_offset_limit) {
  const RoundTrip& trip = GetParam();
  const Bytes data = trip.data();
  const Bytes stream = CompressZx0(data, trip.maxOffset);
  EXPECT_EQ(CompressZx0(data, trip.maxOffset), stream);
  EXPECT_LE(stream.size(), trip.largestStream ? trip.largestStream : data.size() + 16);
  Bytes decoded;
  Zx0StreamFacts facts;
  ASSERT_TRUE(DecodeZx0(stream, decoded, &facts));
  EXPECT_TRUE(decoded == data);
  EXPECT_LE(facts.largestOffset, trip.maxOffset);
  if (trip.largestOffset >= 0) {
    EXPECT_EQ(facts.largestOffset, trip.largestOffset);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Zx0RoundTrip, testing::ValuesIn(kRoundTrips), CaseName());

// "A", then a copy of 2 from offset 1 and the end, written out bit by bit: the flag byte 0xF0
// holds the literal count 1, the flag for a new offset, the high part 1 and the flag after the
// copy; 0xFF is the offset's low part 127 - 0 and the length's closing bit; then the end's 16
// zeros and 1.
const Bytes kThreeAs = {0xF0, 0x41, 0xFF, 0x00, 0x08};

TEST(Zx0Test, decodes_a_stream_written_by_hand) {
  Bytes decoded;
  Zx0StreamFacts facts;
  ASSERT_TRUE(DecodeZx0(kThreeAs, decoded, &facts));
  EXPECT_EQ(decoded, (Bytes{'A', 'A', 'A'}));
  EXPECT_EQ(facts.largestOffset, 1);
  // The same with offset 2, from before the start.
  Bytes fromBefore = kThreeAs;
  fromBefore[2] = 0xFD;
  EXPECT_FALSE(DecodeZx0(fromBefore, decoded));
  // Decoding to more than the size allowed.
  EXPECT_FALSE(DecodeZx0(kThreeAs, decoded, nullptr, 2));
}

TEST(Zx0Test, refuses_cut_and_lengthened_streams) {
  const Bytes data = TileLike(40);
  const Bytes stream = CompressZx0(data);
  Bytes decoded;
  for (size_t size = 1; size < stream.size(); ++size) {
    EXPECT_FALSE(DecodeZx0(std::span(stream).first(size), decoded)) << size;
  }
  Bytes longer = stream;
  longer.push_back(0);
  EXPECT_FALSE(DecodeZx0(longer, decoded));
}

TEST(Zx0Test, damaged_streams_stay_in_bounds) {
  const Bytes data = TileLike(20);
  const Bytes stream = CompressZx0(data);
  Bytes decoded;
  int32_t refused = 0;
  for (size_t bit = 0; bit < 8 * stream.size(); ++bit) {
    Bytes damaged = stream;
    damaged[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
    Zx0StreamFacts facts;
    if (!DecodeZx0(damaged, decoded, &facts, 4096)) {
      ++refused;
    } else {
      EXPECT_LE(decoded.size(), 4096u);
      EXPECT_LE(static_cast<size_t>(facts.largestOffset), decoded.size());
    }
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace pcebg::test
