// The picture fuzzer: any bytes as a picture file, through the header check and the whole
// conversion in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "convert/console.h"
#include "convert/run_driver.h"

namespace {

// The palette reduction to fuzz, from PCEBG_FUZZ_REDUCTION ("quality", "dither" or "indexed";
// else the default one). The slower reductions get their own runs, so they do not slow down the
// others.
pcebg::Reduction ReductionToFuzz() {
  const char* name = std::getenv("PCEBG_FUZZ_REDUCTION");
  const std::string_view chosen = name == nullptr ? "" : name;
  if (chosen == "quality") return pcebg::Reduction::kQuality;
  if (chosen == "dither") return pcebg::Reduction::kDither;
  if (chosen == "indexed") return pcebg::Reduction::kIndexed;
  return pcebg::Reduction::kDefault;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pcebg::Reduction reduction = ReductionToFuzz();
  const pcebg::MemoryRun run = pcebg::ConvertInMemory(data, size, reduction);
  // The console lines of every input would pile up in memory otherwise.
  (void)pcebg::TakeConsoleText();
  (void)run;
  return 0;
}
