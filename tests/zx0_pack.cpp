// zx0_pack MAX_OFFSET IN OUT: IN compressed with CompressZx0, its copies reaching back at most
// MAX_OFFSET bytes, into OUT; for the emulator test of the PC Engine decompressors.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "compress/zx0_compressor.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zx0_pack MAX_OFFSET IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  if (!in.eof() && in.fail()) {
    std::fprintf(stderr, "zx0_pack: cannot read %s\n", argv[2]);
    return 1;
  }
  const std::vector<uint8_t> stream = pcebg::CompressZx0(data, std::atoi(argv[1]));
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(stream.data()),
            static_cast<std::streamsize>(stream.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "zx0_pack: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
