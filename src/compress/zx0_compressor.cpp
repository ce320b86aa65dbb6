// The "classic" ZX0 stream, as this program writes it.
//
// The stream mixes whole bytes (literals, and the low part of each new offset) with single bits
// taken from flag bytes: when a bit is wanted and the current flag byte is used up, the next
// byte of the stream becomes the flag byte, read from bit 7 down. So a flag byte sits in the
// stream where its first bit is needed, before the bytes that follow that bit.
//
// Numbers (1 and up) are interlaced Elias gamma codes: after the leading 1, which is not sent,
// each further bit of the number, high to low, comes as a 0 flag and the bit; a 1 flag closes
// the number. So 1 is "1", 2 is "0 0 1", 3 is "0 1 1", 4 is "0 0 0 0 1": 2n+1 bits for a number
// of n+1 bits.
//
// There are three commands, and the decoder starts with a run of literals and a last offset of 1:
// - literals: the count, then that many bytes to copy out; then a flag: 0 for a copy from the
//   last offset, 1 for a copy from a new offset;
// - copy from the last offset: the length; then a flag: 0 for literals, 1 for a new offset;
// - copy from a new offset: the offset's high part, (offset - 1) / 128 + 1, as a number; a high
//   part of 256 ends the stream. Then a byte of 127 - (offset - 1) % 128 in bits 1-7 whose bit 0
//   is the first flag of the length less one as a number, the rest of it following in the flag
//   bytes; lengths count from 2. Then a flag as after the last offset.
// This is the first version of the format. The second differs only in the offset's high part:
// it sends that number's bits inverted (its flags are not), which saves its Z80 decoder a few
// instructions; a stream of one version does not decode as the other.
//
// The end: the flag for a new offset and a high part of 256, 18 bits.
#include "compress/zx0_compressor.h"

#include <algorithm>
#include <bit>

#include "compress/zx0_parse.h"

namespace pcebg {
namespace {

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}

  void Byte(uint8_t value) { out_.push_back(value); }

  // The next bit goes into bit 0 of the byte just written rather than into a flag byte.
  void NextBitInLastByte() { inLastByte_ = true; }

  void Bit(bool bit) {
    if (inLastByte_) {
      inLastByte_ = false;
      if (bit) out_.back() |= 1;
      return;
    }
    if (mask_ == 0) {
      mask_ = 0x80;
      flagByte_ = out_.size();
      out_.push_back(0);
    }
    if (bit) out_[flagByte_] |= mask_;
    mask_ >>= 1;
  }

  void Gamma(uint32_t value) {
    const auto width = std::bit_width(value);
    for (int shift = width - 2; shift >= 0; --shift) {
      Bit(false);
      Bit(((value >> shift) & 1) != 0);
    }
    Bit(true);
  }

 private:
  std::vector<uint8_t>& out_;
  size_t flagByte_ = 0;
  uint8_t mask_ = 0;
  bool inLastByte_ = false;
};

}  // namespace

std::vector<uint8_t> CompressZx0(std::span<const uint8_t> data, int32_t maxOffset) {
  std::vector<uint8_t> out;
  if (data.empty()) return out;
  const auto limit = static_cast<uint32_t>(std::clamp(maxOffset, 1, kZx0MaxOffset));
  const std::vector<Zx0Command> commands = ParseZx0(data, limit);
  out.reserve(data.size() / 2 + 16);
  BitWriter writer(out);
  size_t position = 0;
  bool first = true;
  for (const Zx0Command& command : commands) {
    switch (command.kind) {
      case Zx0Command::Kind::kLiterals:
        if (!first) writer.Bit(false);
        writer.Gamma(command.length);
        for (uint32_t i = 0; i < command.length; ++i) writer.Byte(data[position + i]);
        break;
      case Zx0Command::Kind::kLastOffset:
        writer.Bit(false);
        writer.Gamma(command.length);
        break;
      case Zx0Command::Kind::kNewOffset:
        writer.Bit(true);
        writer.Gamma(((command.offset - 1) >> 7) + 1);
        writer.Byte(static_cast<uint8_t>((127 - ((command.offset - 1) & 127)) << 1));
        writer.NextBitInLastByte();
        writer.Gamma(command.length - 1);
        break;
    }
    position += command.length;
    first = false;
  }
  writer.Bit(true);
  writer.Gamma(256);
  return out;
}

}  // namespace pcebg
