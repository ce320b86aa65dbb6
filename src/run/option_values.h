// The values that options take: numbers, pairs of numbers and colours, each refused unless it is
// whole and in range.
#pragma once

#include <cstdint>
#include <string_view>

#include "reduction/conversion_types.h"

namespace pcebg {

// A number in decimal or, after "0x", in hexadecimal, from 0 to most.
bool ParseNumber(std::string_view text, int32_t most, int32_t& number);

// Two numbers joined by the separator, such as "0-11" or "256x224".
bool ParsePair(std::string_view text, char separator, int32_t most, int32_t& first,
               int32_t& second);

// A colour as six hexadecimal digits, RRGGBB, as the hardware colour nearest it (and, with rgb,
// as it is).
bool ParseColour(std::string_view text, ColourCode& colour, uint32_t* rgb = nullptr);

}  // namespace pcebg
