// The rendered results: the picture that the console shows from the three result files, written
// as a PNG through a temporary file that is put in place with the results (--render), or from
// the files already in a directory (--reverse).
#pragma once

#include <span>
#include <string>

#include "readers/picture_file.h"
#include "results/result_layout.h"

namespace pcebg {

class ResultSet;

// The checks before a run with --render writes anything: the encoder is there, the PNG's
// directory exists, nothing but a file or a link stands at its name, and the PNG is neither the
// picture nor one of the run's own files (its five, the commit record, a temporary name). The PNG
// then joins the run's results, as the fourth.
[[nodiscard]] RunFailure CheckRenderTarget(const std::string& pngPath, const std::string& directory,
                                           const Picture& picture, ResultSet& results);

// After the passes, before the results are put in place: the results as they were stored,
// decoded with the run's layout and stored as the PNG.
[[nodiscard]] RunFailure RenderPendingResults(const std::string& directory,
                                              const std::string& pngPath,
                                              const ResultLayout& layout, ResultSet& results);

// --reverse: the three result files of a directory decoded with the layout that the options make
// for the picture size of --size, and stored as the PNG, the only result of the set; nothing is
// converted.
[[nodiscard]] RunFailure RenderResultDirectory(const std::string& directory,
                                               const std::string& pngPath,
                                               const LayoutOptions& options, ResultSet& results);

}  // namespace pcebg
