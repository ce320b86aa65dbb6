// The rendered results: the picture that the console shows from the three result files, written
// as a PNG through a temporary file that is put in place with the results (--render), or from
// the files already in a directory (--reverse).
#pragma once

#include <span>
#include <string>

#include "readers/picture_file.h"
#include "results/result_layout.h"

namespace pcebg {

// The checks before a run with --render writes anything: the encoder is there, the PNG's
// directory exists, and the PNG is neither the picture nor one of the run's five files.
[[nodiscard]] RunFailure CheckRenderTarget(const std::string& pngPath, const std::string& directory,
                                           const Picture& picture);

// After the passes, before the results are put in place: the results as they were stored,
// decoded with the run's layout and stored as the PNG, the run's fourth result.
[[nodiscard]] RunFailure RenderPendingResults(const std::string& directory,
                                              const std::string& pngPath,
                                              const ResultLayout& layout);

// --reverse: the three result files of a directory decoded with the layout that the options make
// for the picture size of --size, and stored as the PNG, the only result; nothing is converted.
[[nodiscard]] RunFailure RenderResultDirectory(const std::string& directory,
                                               const std::string& pngPath,
                                               const LayoutOptions& options);

}  // namespace pcebg
