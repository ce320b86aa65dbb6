// The result window of a build without SDL2 headers: there is never a window.
#include <cstdio>

#include "preview/result_window.h"

namespace pcebg {

void ShowRunResult(const std::string& /*title*/, const std::string& /*directory*/,
                   const Picture& /*picture*/, const ResultLayout& /*layout*/) {
  std::fputs("pcebg: --show: this pcebg was built without SDL2 and shows no window\n", stderr);
}

}  // namespace pcebg
