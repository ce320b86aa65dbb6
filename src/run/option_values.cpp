// The values that options take: numbers, pairs of numbers and colours.
#include "run/option_values.h"

#include <charconv>

namespace pcebg {

// A number in decimal or, after "0x", in hexadecimal, from 0 to most.
bool ParseNumber(std::string_view text, int32_t most, int32_t& number) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > most) {
    return false;
  }
  number = static_cast<int32_t>(value);
  return true;
}

// Two numbers joined by the separator, such as "0-11" or "256x224".
bool ParsePair(std::string_view text, char separator, int32_t most, int32_t& first,
               int32_t& second) {
  const size_t at = text.find(separator);
  return at != std::string_view::npos && ParseNumber(text.substr(0, at), most, first) &&
         ParseNumber(text.substr(at + 1), most, second);
}

// A colour as six hexadecimal digits, RRGGBB, as the hardware colour nearest it (and as it is).
bool ParseColour(std::string_view text, ColourCode& colour, uint32_t* rgb) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.size() != 6 || error != std::errc() || end != text.data() + text.size()) return false;
  if (rgb != nullptr) *rgb = value;
  colour = MakeColourCode(NearestLevel(static_cast<int32_t>(value >> 16)),
                          NearestLevel(static_cast<int32_t>((value >> 8) & 0xFF)),
                          NearestLevel(static_cast<int32_t>(value & 0xFF)));
  return true;
}

}  // namespace pcebg
