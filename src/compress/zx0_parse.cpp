// The parse goes forward over the positions. Each position keeps a few arrivals: the cheapest
// ways found to have written the data before it, sorted by their cost in bits, each with its own
// last offset (the state that makes a later copy from the same offset cheap) and whether it ends
// with a literal (only then may a copy from the last offset follow). From each arrival it tries
// one more literal and, after literals, the copies from the last offset; from the cheapest, the
// copy lengths from new offsets that the match finder gives, but those that the position before
// already offered for as few bits. The end position's cheapest arrival, followed back, is the
// parse; a last pass turns the copies that cost more than literals would into literals.
#include "compress/zx0_parse.h"

#include <algorithm>
#include <memory>

#include "compress/zx0_matches.h"

namespace pcebg {
namespace {

// How many arrivals one position keeps.
constexpr int32_t kArrivals = 6;
// A copy at least kLongCopy + kLongTail long is taken from its start at once, the positions it
// covers not weighed but for those of its last kLongTail bytes, where the next command may better
// start; on long runs this bounds the time, and costs almost nothing.
constexpr uint32_t kLongCopy = 256;
constexpr uint32_t kLongTail = 32;
// The longest copy; the PC Engine routines count lengths in 16 bits.
constexpr uint32_t kMaxLength = 65535;

enum class Step : uint8_t { kStart, kLiteral, kLastOffset, kNewOffset };

// Bit 15 of an arrival's key: it ends with a literal. An offset takes 15 bits.
constexpr uint16_t kAfterLiteral = 0x8000;

struct Arrival {
  int32_t cost;      // Bits so far.
  uint32_t link;     // For kLiteral the length of the run so far, else where the copy starts.
  uint16_t key;      // The last offset, and kAfterLiteral.
  uint8_t fromSlot;  // The previous arrival's slot at its position.
  Step step;         // The step that came here.

  static Arrival Literal(int32_t cost, uint32_t literals, uint32_t offset, int32_t fromSlot) {
    return {cost, literals, static_cast<uint16_t>(offset | kAfterLiteral),
            static_cast<uint8_t>(fromSlot), Step::kLiteral};
  }
  static Arrival Copy(Step step, int32_t cost, uint32_t from, uint32_t offset, int32_t fromSlot) {
    return {cost, from, static_cast<uint16_t>(offset), static_cast<uint8_t>(fromSlot), step};
  }
  uint32_t Offset() const { return key & ~kAfterLiteral & 0xFFFFu; }
  uint32_t From(uint32_t at) const { return step == Step::kLiteral ? at - 1 : link; }
};

class Arrivals {
 public:
  // The slots are filled before they are read: only the counts start at zero.
  explicit Arrivals(size_t positions)
      : slots_(new Arrival[positions * kArrivals]), counts_(positions, 0) {}

  int32_t Count(uint32_t position) const { return counts_[position]; }
  const Arrival& At(uint32_t position, int32_t slot) const {
    return slots_[size_t{position} * kArrivals + static_cast<size_t>(slot)];
  }

  // Keeps `arrival` at `position` when it is cheaper than the one there with the same last
  // offset, or, with none, than the dearest when all slots are taken.
  void Offer(uint32_t position, const Arrival& arrival) {
    Arrival* slots = &slots_[size_t{position} * kArrivals];
    int32_t count = counts_[position];
    if (count == kArrivals && slots[count - 1].cost <= arrival.cost) return;
    int32_t end = count;
    for (int32_t s = 0; s < count; ++s) {
      if (slots[s].key == arrival.key) {
        if (slots[s].cost <= arrival.cost) return;
        end = s;
        break;
      }
    }
    if (end == count) {
      if (count == kArrivals) {
        end = count - 1;
      } else {
        counts_[position] = static_cast<uint8_t>(++count);
      }
    }
    // Slot `end` is free: those before it that cost more move up one.
    int32_t s = end;
    while (s > 0 && slots[s - 1].cost > arrival.cost) {
      slots[s] = slots[s - 1];
      --s;
    }
    slots[s] = arrival;
  }

 private:
  std::unique_ptr<Arrival[]> slots_;
  std::vector<uint8_t> counts_;
};

// The bits of a copy of `length` from the new `offset`, its flag included: the high part of the
// offset as a gamma number, the low part in a byte whose bit 0 is the first bit of the length.
int32_t NewOffsetBits(uint32_t offset, uint32_t length) {
  return 1 + GammaBits(((offset - 1) >> 7) + 1) + 7 + GammaBits(length - 1);
}

// The lengths [first, last] that the nearest copies in `matches` offered at `offset`; an empty
// span when they have none there.
struct Span {
  uint32_t first;
  uint32_t last;
};
Span OfferedBefore(const std::vector<Zx0Match>& matches, uint32_t offset) {
  uint32_t from = 2;
  for (const Zx0Match& match : matches) {
    if (match.offset == offset) return {from, match.length};
    from = match.length + 1;
  }
  return {0, 0};
}

// The bits of `command` but for its flag.
int32_t CommandBits(const Zx0Command& command) {
  switch (command.kind) {
    case Zx0Command::Kind::kLiterals:
      return GammaBits(command.length) + 8 * static_cast<int32_t>(command.length);
    case Zx0Command::Kind::kLastOffset:
      return GammaBits(command.length);
    case Zx0Command::Kind::kNewOffset:
      return NewOffsetBits(command.offset, command.length) - 1;
  }
  return 0;
}

// Turns the copies that do not pay for the runs of literals they split into literals, with the
// runs on either side: the arrivals weigh a run's length bit by bit as it grows, and may keep a
// fresh run whose code will grow faster over one that would have cost less in the end. Up to
// kMergeSpan copies in a row are weighed together, each with the run after it. Copies stay
// where the copy after the run they would join uses an offset that only they set. Returns
// whether any copy went.
bool MergeIntoLiterals(std::vector<Zx0Command>& commands) {
  constexpr int32_t kMergeSpan = 4;
  using Kind = Zx0Command::Kind;
  std::vector<Zx0Command> merged;
  merged.reserve(commands.size());
  uint32_t offset = 1;  // The last offset after `merged`.
  bool changed = false;
  const size_t size = commands.size();
  for (size_t i = 0; i < size; ++i) {
    const Zx0Command& command = commands[i];
    if (command.kind == Kind::kLiterals || merged.empty()) {
      merged.push_back(command);
      continue;
    }
    // The commands merged, from the run before on: their bits, count and length.
    const bool literalsBefore = merged.back().kind == Kind::kLiterals;
    int32_t bits = literalsBefore ? CommandBits(merged.back()) : 0;
    int32_t count = literalsBefore ? 1 : 0;
    uint32_t length = literalsBefore ? merged.back().length : 0;
    int32_t bestSaving = 0;
    size_t bestEnd = i;
    uint32_t bestLength = 0;
    size_t end = i;
    for (int32_t copies = 0; copies < kMergeSpan && end < size; ++copies) {
      for (int32_t part = 0; part < 2 && end < size; ++part) {
        if (part == 1 && commands[end].kind != Kind::kLiterals) break;
        bits += CommandBits(commands[end]);
        length += commands[end].length;
        ++count;
        ++end;
      }
      if (end < size && commands[end].kind == Kind::kLastOffset && commands[end].offset != offset) {
        continue;
      }
      // Each command but the first has a flag: the merge saves those of the commands it removes.
      const int32_t saving = bits + count - 1 - CommandBits({Kind::kLiterals, length, 0});
      if (saving > bestSaving) {
        bestSaving = saving;
        bestEnd = end;
        bestLength = length;
      }
    }
    if (bestSaving > 0) {
      if (literalsBefore) merged.pop_back();
      merged.push_back({Kind::kLiterals, bestLength, 0});
      i = bestEnd - 1;
      changed = true;
      continue;
    }
    merged.push_back(command);
    offset = command.offset;
  }
  commands.swap(merged);
  return changed;
}

}  // namespace

std::vector<Zx0Command> ParseZx0(std::span<const uint8_t> data, uint32_t maxOffset) {
  const auto size = static_cast<uint32_t>(data.size());
  Arrivals arrivals(size_t{size} + 1);
  arrivals.Offer(0, Arrival::Copy(Step::kStart, 0, 0, 1, 0));
  Zx0MatchFinder finder(data, maxOffset, kMaxLength);
  std::vector<Zx0Match> matches;
  std::vector<Zx0Match> others;
  std::vector<Zx0Match> previous;  // The matches at the position before.
  int32_t previousCost = 0;        // The cost of the best arrival there.
  uint32_t position = 0;
  while (position < size) {
    finder.Find(position, matches, others);
    const Arrival& best = arrivals.At(position, 0);
    const int32_t count = arrivals.Count(position);
    // The lengths of a copy that are weighed: all below kLongCopy, and the last kLongTail.
    const auto offerLengths = [&](uint32_t from, uint32_t longest, auto&& offerLength) {
      const uint32_t last = std::min(longest, kLongCopy - 1);
      for (uint32_t length = from; length <= last; ++length) offerLength(length);
      const uint32_t tail = std::max({from, last + 1, longest - std::min(longest, kLongTail)});
      for (uint32_t length = tail; length <= longest; ++length) offerLength(length);
    };
    for (int32_t slot = 0; slot < count; ++slot) {
      const Arrival& here = arrivals.At(position, slot);
      const uint32_t offset = here.Offset();
      if (here.step == Step::kLiteral) {
        const uint32_t literals = here.link;
        const int32_t extra = 8 + GammaBits(literals + 1) - GammaBits(literals);
        arrivals.Offer(position + 1,
                       Arrival::Literal(here.cost + extra, literals + 1, offset, slot));
        // A copy from the last offset that could have started a byte before is dearer than
        // that one (after two literals or more) or than the copy before the literal, made
        // longer (after one).
        const bool couldStartBefore =
            offset < position && data[position - 1] == data[position - 1 - offset];
        if (offset <= position && !couldStartBefore) {
          const uint32_t longest = CommonLength(&data[position - offset], &data[position],
                                                std::min(kMaxLength, size - position));
          offerLengths(1, longest, [&](uint32_t length) {
            arrivals.Offer(position + length,
                           Arrival::Copy(Step::kLastOffset, here.cost + 1 + GammaBits(length),
                                         position, offset, slot));
          });
        }
      } else {
        // A run of literals opens with its flag (none at the start) and its length, 1.
        const int32_t extra = here.step == Step::kStart ? 9 : 10;
        arrivals.Offer(position + 1, Arrival::Literal(here.cost + extra, 1, offset, slot));
      }
    }
    // The stream opens with literals: no copy from the start.
    if (best.step != Step::kStart && !matches.empty()) {
      const Zx0Match longestMatch = matches.back();
      uint32_t from = 2;
      for (const Zx0Match& match : matches) {
        // The lengths this offset was offered at from the position before, shorter by one here.
        const Span before =
            best.cost >= previousCost ? OfferedBefore(previous, match.offset) : Span{0, 0};
        offerLengths(from, match.length, [&](uint32_t length) {
          // Those end where the copy from the position before ended, from a cheaper or equal
          // arrival and for no fewer bits, but where the length here is a power of two.
          if (length + 1 >= before.first && length + 1 <= before.last &&
              (length & (length - 1)) != 0) {
            return false;
          }
          arrivals.Offer(
              position + length,
              Arrival::Copy(Step::kNewOffset, best.cost + NewOffsetBits(match.offset, length),
                            position, match.offset, 0));
          return true;
        });
        from = match.length + 1;
      }
      // A farther copy, at its whole length only, for the last offset that it leaves.
      for (const Zx0Match& match : others) {
        arrivals.Offer(
            position + match.length,
            Arrival::Copy(Step::kNewOffset, best.cost + NewOffsetBits(match.offset, match.length),
                          position, match.offset, 0));
      }
      if (longestMatch.length >= kLongCopy + kLongTail) {
        // The long copy is taken; the parse goes on where its last kLongTail bytes start.
        const uint32_t resume = position + longestMatch.length - kLongTail;
        while (++position < resume) finder.Skip(position);
        previous.clear();
        continue;
      }
    }
    previous.swap(matches);
    previousCost = best.cost;
    ++position;
  }

  // Followed back from the end, the steps of the cheapest arrival there.
  std::vector<Zx0Command> commands;
  uint32_t at = size;
  int32_t slot = 0;
  while (arrivals.At(at, slot).step != Step::kStart) {
    const Arrival& arrival = arrivals.At(at, slot);
    const uint32_t from = arrival.From(at);
    const uint32_t length = at - from;
    if (arrival.step == Step::kLiteral) {
      if (!commands.empty() && commands.back().kind == Zx0Command::Kind::kLiterals) {
        commands.back().length += length;
      } else {
        commands.push_back({Zx0Command::Kind::kLiterals, length, 0});
      }
    } else {
      const auto kind = arrival.step == Step::kLastOffset ? Zx0Command::Kind::kLastOffset
                                                          : Zx0Command::Kind::kNewOffset;
      commands.push_back({kind, length, arrival.Offset()});
    }
    at = from;
    slot = arrival.fromSlot;
  }
  std::reverse(commands.begin(), commands.end());
  while (MergeIntoLiterals(commands)) {
  }
  return commands;
}

}  // namespace pcebg
