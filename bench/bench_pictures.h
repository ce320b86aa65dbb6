// The benchmark pictures, made the same way on every machine, as 24-bit BMP file bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcebg::bench {

// A many-coloured, photograph-like picture: every Region holds hundreds of ColourCodes.
std::vector<uint8_t> MakeBusyPicture();

// Every pixel an independent random 24-bit colour.
std::vector<uint8_t> MakeNoisePicture();

// A flat picture of a few colours whose tiles repeat many times.
std::vector<uint8_t> MakeFlatPicture();

// A picture whose 1232 tiles all differ: each tile shows its number in binary, white on black.
std::vector<uint8_t> MakeDistinctTilesPicture();

// The pictures by the names the benchmark uses: "noise", "busy", "flat", "tiles".
struct NamedPicture {
  std::string name;
  std::vector<uint8_t> bytes;
};
std::vector<NamedPicture> MakeAllPictures();

}  // namespace pcebg::bench
