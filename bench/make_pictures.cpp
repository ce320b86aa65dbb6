// pcebg_bench_pictures DIR: writes the benchmark pictures busy.bmp, flat.bmp and tiles.bmp.
#include <cstdio>
#include <string>

#include "bench_pictures.h"

// Builds all four pictures in memory, then writes each to DIR under its own name; the first file
// that cannot be opened, fully written or closed ends the run with status 1, and a wrong argument
// count with 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  for (const pcebg::bench::NamedPicture& picture : pcebg::bench::MakeAllPictures()) {
    const std::string path = std::string(argv[1]) + "/" + picture.name + ".bmp";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr ||
        std::fwrite(picture.bytes.data(), 1, picture.bytes.size(), file) != picture.bytes.size() ||
        std::fclose(file) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
