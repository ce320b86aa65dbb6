// The result window of a build without SDL2 headers: there is never a window.
#include <cstdio>

#include "preview/result_window.h"
#include "run/messages.h"

namespace pcebg {

void ShowRunResult(const std::string& /*title*/, const std::string& /*directory*/,
                   const Picture& /*picture*/, const ResultLayout& /*layout*/) {
  std::fputs(NoteLine(Note::kShowNotBuilt).c_str(), stderr);
}

}  // namespace pcebg
