// The decoder walks the stream as the PC Engine routines do (see zx0_compressor.cpp for the
// format), with a check before every byte it takes and every byte it writes.
#include "compress/zx0_decoder.h"

#include <optional>

namespace pcebg {
namespace {

// No length or offset part of a sound stream decoded by this program comes near this; a larger
// value can only come from damage.
constexpr uint32_t kLargestGamma = uint32_t{1} << 26;
// The value of the offset's high part that ends the stream.
constexpr uint32_t kEndMarker = 256;

class StreamReader {
 public:
  explicit StreamReader(std::span<const uint8_t> stream) : stream_(stream) {}

  std::optional<uint8_t> Byte() {
    if (next_ >= stream_.size()) return std::nullopt;
    return stream_[next_++];
  }

  // Bits come from a byte fetched when the previous one is used up, high bit first.
  std::optional<bool> Bit() {
    if (mask_ == 0) {
      const auto byte = Byte();
      if (!byte) return std::nullopt;
      bits_ = *byte;
      mask_ = 0x80;
    }
    const bool bit = (bits_ & mask_) != 0;
    mask_ >>= 1;
    return bit;
  }

  // An interlaced Elias gamma number whose leading 1 is `value`, its first flag already read as
  // `firstFlag` (the bit that closes the number when set), or read here when absent.
  std::optional<uint32_t> Gamma(std::optional<bool> firstFlag = std::nullopt,
                                uint32_t limit = kLargestGamma) {
    uint32_t value = 1;
    std::optional<bool> flag = firstFlag ? firstFlag : Bit();
    while (flag && !*flag) {
      const auto bit = Bit();
      if (!bit) return std::nullopt;
      value = value << 1 | (*bit ? 1 : 0);
      if (value > limit) return std::nullopt;
      flag = Bit();
    }
    if (!flag) return std::nullopt;
    return value;
  }

  bool AtEnd() const { return next_ == stream_.size(); }

 private:
  std::span<const uint8_t> stream_;
  size_t next_ = 0;
  uint8_t bits_ = 0;
  uint8_t mask_ = 0;
};

}  // namespace

bool DecodeZx0(std::span<const uint8_t> stream, std::vector<uint8_t>& data, Zx0StreamFacts* facts,
               size_t maxSize) {
  data.clear();
  Zx0StreamFacts found;
  if (facts) *facts = found;
  if (stream.empty()) return true;
  StreamReader reader(stream);
  size_t offset = 1;
  // The stream opens with literals; after literals comes a copy, after a copy literals or a copy
  // from a new offset, as the flag bits say.
  bool literalsNext = true;
  while (true) {
    bool newOffset = false;
    if (literalsNext) {
      const auto count = reader.Gamma();
      if (!count || *count > maxSize - data.size()) return false;
      for (uint32_t i = 0; i < *count; ++i) {
        const auto byte = reader.Byte();
        if (!byte) return false;
        data.push_back(*byte);
      }
      const auto flag = reader.Bit();
      if (!flag) return false;
      newOffset = *flag;
    } else {
      newOffset = true;
    }
    uint32_t length = 0;
    if (newOffset) {
      const auto high = reader.Gamma(std::nullopt, kEndMarker);
      if (!high) return false;
      if (*high == kEndMarker) break;
      const auto low = reader.Byte();
      if (!low) return false;
      offset = size_t{*high} * 128 - (*low >> 1);
      // The low byte's bit 0 is the first flag of the length, which counts from 2.
      const auto lengthLess1 = reader.Gamma((*low & 1) != 0);
      if (!lengthLess1) return false;
      length = *lengthLess1 + 1;
    } else {
      const auto count = reader.Gamma();
      if (!count) return false;
      length = *count;
    }
    if (offset > data.size() || length > maxSize - data.size()) return false;
    if (static_cast<int32_t>(offset) > found.largestOffset) {
      found.largestOffset = static_cast<int32_t>(offset);
    }
    const size_t from = data.size() - offset;
    for (uint32_t i = 0; i < length; ++i) data.push_back(data[from + i]);
    const auto flag = reader.Bit();
    if (!flag) return false;
    literalsNext = !*flag;
  }
  if (!reader.AtEnd()) return false;
  if (facts) *facts = found;
  return true;
}

}  // namespace pcebg
